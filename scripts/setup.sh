#!/usr/bin/env bash
# Takes a fresh Debian 12 machine to one that builds the project.
#   setup.sh run    what building and running need: the backend, and the desktop when a display is there
#   setup.sh        (or `setup.sh test`) everything: the tests, benchmarks, fuzz and reliability suites too
# Idempotent: it installs only what is missing, so a warm run takes seconds. As a user other than
# root it installs through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-test}
case "$mode" in run | test) ;; *) echo "usage: setup.sh [run|test]" >&2; exit 2 ;; esac

# Configuring and building the backend, and the libraries it links.
packages=(
  build-essential cmake pkg-config ccache git ca-certificates
  libboost1.81-dev libsqlite3-dev libarchive-dev libpoppler-cpp-dev
  libcrypt-dev uuid-dev libcurl4-openssl-dev nlohmann-json3-dev libnghttp2-dev
)
# zelvo-desktop: WebKitGTK, and fonts for the page's Latin and Chinese text.
desktop_packages=(libwebkit2gtk-4.1-dev libgtk-3-dev fonts-dejavu-core fonts-noto-cjk)
# The tests and their tools: GoogleTest; the archive and PDF fixtures' codecs; X under Xvfb for the
# window test (xdpyinfo, xwininfo, ImageMagick's import); ghostscript, zip, zstd, bzip2, sqlite3 and
# python3 called by tests; curl for HTTP/2 probes; Chromium for the page's end-to-end tests.
test_packages=(
  libgtest-dev libgmock-dev zlib1g-dev libbz2-dev libzstd-dev
  xvfb xauth x11-utils imagemagick ghostscript zstd bzip2 zip sqlite3 python3 curl
  chromium
)
# Benchmarks (Google Benchmark, pdftotext, wrk and nginx as floors) and the fuzz targets (clang).
bench_packages=(libbenchmark-dev poppler-utils wrk nginx-light clang libclang-rt-14-dev clang-format)

wanted=("${packages[@]}")
if [ "$mode" = test ]; then
  wanted+=("${desktop_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}")
elif [ -n "${DISPLAY:-}" ]; then
  wanted+=("${desktop_packages[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node 20 and npm come with the machine; Debian's nodejs would conflict with them.
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: npm is required (Node 20 with npm); it is not installed" >&2
  exit 1
fi
# Running needs only the vector index's headers (a dependency); the page's build and its browser
# tests need the rest (development dependencies). The stamp says which set was installed from
# which lock.
stamp=node_modules/.zelvo-setup-$mode
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  if [ "$mode" = run ] && [ -f node_modules/.zelvo-setup-test ] && [ ! package-lock.json -nt node_modules/.zelvo-setup-test ]; then
    : # the full set is there already
  else
    omit=()
    [ "$mode" = run ] && omit=(--omit=dev)
    npm ci --ignore-scripts --no-audit --no-fund "${omit[@]}"
    rm -f node_modules/.zelvo-setup-*
  fi
  touch "$stamp"
fi
