#!/usr/bin/env bash
# The web tests: the WebAssembly decoder against the native one under Node, then the
# player in headless chromium against nginx. Needs the release build (the native
# decoder and the sample tools), emscripten, chromium, nginx and the npm packages of
# tests/web (installed here from its lock file when missing).
#   SWELL_BUILD=DIR  the native build to compare with (default build/release)
#   SWELL_TEST_JOBS=N (or CODEC_TEST_JOBS=N) build jobs, one per core by default
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export SWELL_BUILD=${SWELL_BUILD:-$root/build/release}
for tool in em++ node npm chromium nginx; do
    command -v "$tool" >/dev/null || { echo "web tests: $tool is missing (.ci/run installs it)" >&2; exit 1; }
done
jobs=${SWELL_TEST_JOBS:-${CODEC_TEST_JOBS:-$(nproc)}}  # as tools/run_tests.sh reads them
cmake --build "$SWELL_BUILD" -j"$jobs" --target reference_decode make_sample swell_command enc420 enc422 dec420 dec422 \
    >/dev/null
bash "$root/tools/web/build.sh"
if [ ! -d "$root/tests/web/node_modules/puppeteer-core" ]; then
    (cd "$root/tests/web" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
node --test "$root/tests/web/wasm_test.mjs"
node --test "$root/tests/web/browser_test.mjs"
