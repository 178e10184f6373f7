#!/usr/bin/env bash
# Builds everything and runs every test twice: in the release build (with the Python
# package's tests), and in a build under AddressSanitizer and UndefinedBehaviorSanitizer.
# Then the tests of threaded code once more under ThreadSanitizer, with the executor's
# std::thread backend: the library's thread tests and the swell command's tests, whose
# runs are threaded. Last, the web tests: the WebAssembly decoder under Node, the browser
# player in headless chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${SWELL_TEST_JOBS:-${CODEC_TEST_JOBS:-$(nproc)}}  # SWELL_TEST_JOBS=N (or CODEC_TEST_JOBS=N) to share the machine

# The Python package's tests run in the release build where pybind11 and the Python
# headers are found; CI, which installs them, requires them.
python=()
[ "${CI:-}" = true ] && python=(-DSWELL_PYTHON=ON)
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release "${python[@]}"
cmake --build "$root/build/release" -j"$jobs"
ctest --test-dir "$root/build/release" -j"$jobs" --output-on-failure

cmake -S "$root" -B "$root/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSWELL_SANITIZE=ON \
    -DSWELL_BUILD_BENCHMARKS=OFF
cmake --build "$root/build/sanitize" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/sanitize" -j"$jobs" --output-on-failure

cmake -S "$root" -B "$root/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSWELL_TSAN=ON \
    -DSWELL_EXECUTOR=threads -DSWELL_BUILD_BENCHMARKS=OFF
cmake --build "$root/build/tsan" -j"$jobs" --target thread_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$root/build/tsan" -j"$jobs" --output-on-failure

# The WebAssembly decoder and the browser player, against the release build.
bash "$root/tools/web/test.sh"
