#!/usr/bin/env bash
# End-to-end tests of the web page: builds zelvo-backend (in build-e2e/ unless ZELVO_BACKEND names
# a binary) and the page, then runs the tests in headless Chromium against the backend and a fake
# model service, all on loopback. Screenshots and logs go to tests/artifacts/e2e/.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v /usr/bin/chromium >/dev/null 2>&1 || [ ! -d node_modules/playwright-core ]; then
  bash scripts/setup.sh
fi

node web/build.mjs --check

if [ -z "${ZELVO_BACKEND:-}" ]; then
  cmake -S . -B build-e2e -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_DESKTOP=OFF >/dev/null
  cmake --build build-e2e -j "${E2E_JOBS:-4}" --target zelvo-backend
  export ZELVO_BACKEND="$PWD/build-e2e/backend/src/main/zelvo-backend"
fi

# Each test has its own limit, and the whole run one more, so a hang cannot outlive the run.
timeout --kill-after=10 600 node --test --test-concurrency=1 tests/e2e/page.test.mjs
