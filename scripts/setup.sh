#!/usr/bin/env bash
# Takes a fresh Debian 12 machine to one that builds and tests the project.
# Idempotent: it installs only what is missing, so a warm run takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config ccache git ca-certificates curl
  libboost1.81-dev libsqlite3-dev sqlite3 libarchive-dev libpoppler-cpp-dev poppler-utils
  libcrypt-dev uuid-dev libcurl4-openssl-dev nlohmann-json3-dev libnghttp2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth imagemagick x11-utils
  fonts-dejavu-core fonts-noto-cjk ghostscript zstd bzip2 zip python3
  clang libclang-rt-14-dev clang-format
  wrk nginx-light
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node 20 and npm come with the machine; Debian's nodejs would conflict with them.
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: npm is required (Node 20 with npm); it is not installed" >&2
  exit 1
fi
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --ignore-scripts --no-audit --no-fund
fi
