#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: tools/fuzz/fuzz.sh [seconds] [target ...]
#   targets: fuzz_decoder fuzz_stream_reader fuzz_encoder (default: all)
#   The targets run side by side, each for the given time; FUZZ_FORKS=n gives each n
#   worker processes (libFuzzer's -fork) on a machine with cores to spare.
# Seeds are small valid files and inputs made by the release programs. Each target's
# corpus grows in build/fuzz-corpus/<target> and is kept for the next run; inputs
# that crash land in build/fuzz-findings/<target>. Inputs kept from earlier findings
# (tests/data/fuzz/<target>) are replayed first. Ends with status 1 on any finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_decoder fuzz_stream_reader fuzz_encoder)
jobs=$(nproc)

release=$root/build/release
cmake -S "$root" -B "$release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$release" -j"$jobs" --target enc420 enc422 make_sample swell_command >/dev/null
fuzz=$root/build/fuzz
CXX=${FUZZ_CXX:-clang++} cmake -S "$root" -B "$fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSWELL_BUILD_FUZZERS=ON \
    -DSWELL_BUILD_TESTS=OFF -DSWELL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$fuzz" -j"$jobs" --target "${targets[@]}" >/dev/null

byte() { printf "\\$(printf '%03o' "$1")"; }

seeds=$root/build/fuzz-seeds
rm -rf "$seeds"
mkdir -p "$seeds/raw" "$seeds/decoder" "$seeds/stream_reader" "$seeds/encoder"
# Decoder seeds: a rate selector byte (247: the stored rate, 123: about half of it), a
# layout and feed byte, then the stream. Stream reader seeds: a feed byte, then the
# stream. Encoder seeds: a selector and layout byte, the four numbers, then the frames.
for variant in 420 422; do
    layout_bit=$((variant == 422 ? 1 : 0))
    for size in 32x32 40x48; do
        height=${size%x*} width=${size#*x}
        raw=$seeds/raw/${variant}_$size.yuv
        "$release/tools/make_sample" "$raw" "$height" "$width" 32 $variant 7 >/dev/null
        for rate in 0.05 0.5 2; do
            stream=$seeds/raw/${variant}_${size}_$rate.bin
            "$release/enc$variant" "$raw" "$stream" "$height" "$width" 2 $rate >/dev/null
            for selector in 247 123; do
                { byte $selector; byte $((layout_bit + 2 * (selector % 64))); cat "$stream"; } \
                    >"$seeds/decoder/${variant}_${size}_${rate}_s$selector"
            done
            feed=3
            [ "$rate" = 2 ] && feed=131
            { byte $feed; cat "$stream"; } >"$seeds/stream_reader/${variant}_${size}_$rate"
            # The same stream with a trailer after its tail.
            "$release/swell" tag "$stream" "$stream.tagged" --layout $variant --fps 30000:1001 >/dev/null
            { byte $feed; cat "$stream.tagged"; } >"$seeds/stream_reader/${variant}_${size}_${rate}_trailer"
        done
        head -c $((height * width * (variant == 420 ? 24 : 32))) "$raw" >"$raw.gop"
        for rate in 0.05 0.5 2; do
            { byte $((60 + 128 * layout_bit)); printf '%s\n%s\n1\n%s\n' "$height" "$width" "$rate"; cat "$raw.gop"; } \
                >"$seeds/encoder/${variant}_${size}_$rate"
        done
    done
done
for vector in "$root"/tests/data/vectors/*.bin; do
    name=$(basename "$vector" .bin)
    for layout_bit in 0 1; do
        { byte 247; byte $layout_bit; cat "$vector"; } >"$seeds/decoder/vector_${name}_$layout_bit"
    done
    { byte 5; cat "$vector"; } >"$seeds/stream_reader/vector_$name"
done

pids=()
forks=()
[ "${FUZZ_FORKS:-1}" -gt 1 ] && forks=(-fork="$FUZZ_FORKS" -ignore_crashes=0)
for target in "${targets[@]}"; do
    kind=${target#fuzz_}  # decoder_420 ...
    corpus=$root/build/fuzz-corpus/$target
    findings=$root/build/fuzz-findings/$target
    kept=$root/tests/data/fuzz/$target
    mkdir -p "$corpus" "$findings"
    extra=()
    [ -d "$kept" ] && extra+=("$kept")
    "$fuzz/tools/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=40000 \
        -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$findings/" "${forks[@]}" \
        "$corpus" "${extra[@]}" "$seeds/$kind" >"$findings/log.txt" 2>&1 &
    pids+=($!)
done
echo "fuzzing ${targets[*]} for $seconds s"
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
for target in "${targets[@]}"; do
    log=$root/build/fuzz-findings/$target/log.txt
    echo "== $target"
    # The last progress line (executions, coverage, corpus), then anything found.
    grep -E '^#[0-9]+' "$log" | tail -1 || true
    grep -E '^SUMMARY|broken property|ERROR|crash-|timeout-|oom-' "$log" | grep -v '^INFO' | head -12 || true
done
[ $status -eq 0 ] || echo "a target found a crash: see build/fuzz-findings"
exit $status
