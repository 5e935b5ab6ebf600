#!/usr/bin/env bash
# Sets up the machine, builds the system and runs it in run/ (a working directory holding dist/).
# With a display, zelvo-desktop opens its window and starts the backend; without one, the backend
# runs alone on 127.0.0.1:8145 and prints where it listens.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

with_desktop=""
[ -n "${DISPLAY:-}" ] && [ -f desktop/CMakeLists.txt ] && with_desktop=zelvo-desktop
# The same build/ as the test command's release preset; only what runs is configured here, so
# neither GoogleTest nor (without a display) WebKitGTK is needed.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_TESTS=OFF \
  -DZELVO_BUILD_DESKTOP="$([ -n "$with_desktop" ] && echo ON || echo OFF)" >/dev/null
cmake --build build -j "$(nproc)" --target zelvo-backend $with_desktop

# The page: the committed dist/ (built from web/ by `node web/build.mjs`); a placeholder page
# when there is none.
mkdir -p run
rm -rf run/dist
if [ -d dist ]; then
  cp -r dist run/dist
else
  mkdir -p run/dist
  echo '<!doctype html><meta charset="utf-8"><title>Zelvo</title><p>The page has not been built.</p>' >run/dist/index.html
  : >run/dist/alpine.js
  : >run/dist/tailwind.js
fi

desktop_binary=$(find build/desktop -maxdepth 3 -type f -name zelvo-desktop -perm -u+x 2>/dev/null | head -n 1)
if [ -n "$with_desktop" ] && [ -n "$desktop_binary" ]; then
  echo "Display found: starting zelvo-desktop (it starts the backend)"
  cp build/backend/src/main/zelvo-backend "$(dirname "$desktop_binary")/"
  cd run && ZELVO_BASE_DIR="$PWD" exec "../$desktop_binary"
fi
echo "No display: starting zelvo-backend alone in run/; open http://127.0.0.1:8145/ in a browser"
cd run && exec ../build/backend/src/main/zelvo-backend
