#!/usr/bin/env bash
# Sets up the machine, builds the system and runs it in run/ (a working directory holding dist/).
# With a display, zelvo-desktop opens its window and starts the backend; without one, the backend
# runs alone on 127.0.0.1:8145.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target zelvo-backend $( [ -n "${DISPLAY:-}" ] && echo zelvo-desktop )
mkdir -p run
rm -rf run/dist && cp -r dist run/dist
if [ -n "${DISPLAY:-}" ] && [ -x build/desktop/zelvo-desktop ]; then
  echo "Display found: starting zelvo-desktop (it starts the backend)"
  cp build/backend/src/main/zelvo-backend build/desktop/ 2>/dev/null || true
  cd run && ZELVO_BASE_DIR="$PWD" exec ../build/desktop/zelvo-desktop
fi
echo "No display: starting zelvo-backend alone; open http://127.0.0.1:8145/ in a browser"
cd run && exec ../build/backend/src/main/zelvo-backend
