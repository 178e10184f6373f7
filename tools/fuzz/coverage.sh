#!/usr/bin/env bash
# Line and branch coverage of the codec's sources reached by the fuzz corpora that
# tools/fuzz/fuzz.sh left in build/fuzz-corpus (run that first).
# Usage: tools/fuzz/coverage.sh [target ...]   (default: all three)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_decoder fuzz_stream_reader fuzz_encoder)
llvm_version=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p')
profdata=$(command -v llvm-profdata || command -v "llvm-profdata-$llvm_version")
cov=$(command -v llvm-cov || command -v "llvm-cov-$llvm_version")

build=$root/build/fuzz-coverage
CXX=${FUZZ_CXX:-clang++} cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSWELL_BUILD_FUZZERS=ON \
    -DSWELL_FUZZ_COVERAGE=ON -DSWELL_BUILD_TESTS=OFF -DSWELL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

for target in "${targets[@]}"; do
    corpus=$root/build/fuzz-corpus/$target
    [ -d "$corpus" ] || { echo "no corpus for $target: run tools/fuzz/fuzz.sh first"; exit 1; }
    rm -f "$build"/*.profraw
    # -runs=0 only replays the corpus; every input must pass.
    LLVM_PROFILE_FILE="$build/$target.%p.profraw" "$build/tools/fuzz/$target" -runs=0 -close_fd_mask=1 \
        "$corpus" >"$build/$target.log" 2>&1
    "$profdata" merge -sparse "$build"/"$target".*.profraw -o "$build/$target.profdata"
    echo "== $target ($(find "$corpus" -type f | wc -l) corpus inputs)"
    "$cov" report "$build/tools/fuzz/$target" -instr-profile="$build/$target.profdata" \
        "$root/core" "$root/decoder" "$root/encoder" | sed "s|$root/||"
done
