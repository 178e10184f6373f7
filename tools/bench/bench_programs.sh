#!/usr/bin/env bash
# Whole-program benchmark: encode and decode generated sequences with both chroma
# variants' programs and print frames per second and peak memory, beside the size of
# one GOP volume (the floats of one GOP at the padded size), which both programs hold.
# Usage: tools/bench/bench_programs.sh [build-dir]   (default: build/release, built if missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
if [ ! -x "$build/enc420" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j"$(nproc)" --target enc420 dec420 enc422 dec422 make_sample time_program >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=32

timed() {  # prints "seconds peak_kb" of one run
    "$build/tools/bench/time_program" "$@" 2>"$work/time" >/dev/null
    awk '{print $2, $4}' "$work/time"
}

printf '%-8s %-9s %5s %8s %10s | %9s %9s | %9s %9s\n' variant size rate "bytes" "volume MiB" "enc fps" "enc MiB" \
    "dec fps" "dec MiB"
for variant in 420 422; do
    for size in 288x352 720x1280; do
        height=${size%x*}
        width=${size#*x}
        raw="$work/sample_${variant}_${size}.yuv"
        "$build/tools/make_sample" "$raw" "$height" "$width" "$frames" "$variant" >/dev/null
        for rate in 0.25 1.0 8.0; do
            stream="$work/stream.bin"
            read -r enc_s enc_kb < <(timed "$build/enc$variant" "$raw" "$stream" "$height" "$width" $((frames / 16)) "$rate")
            read -r dec_s dec_kb < <(timed "$build/dec$variant" "$stream" "$work/decoded.yuv" "$rate")
            bytes=$(stat -c %s "$stream")
            awk -v v="$variant" -v s="${width}x${height}" -v r="$rate" -v b="$bytes" -v f="$frames" \
                -v es="$enc_s" -v ek="$enc_kb" -v ds="$dec_s" -v dk="$dec_kb" -v h="$height" -v w="$width" \
                'function pad(n) { return int((n + 15) / 16) * 16 }
                 BEGIN {
                     ch = v == 420 ? h / 2 : h
                     volume = (pad(h) * pad(w) + 2 * pad(ch) * pad(w / 2)) * 16 * 4 / 1048576
                     printf "%-8s %-9s %5s %8d %10.1f | %9.1f %9.1f | %9.1f %9.1f\n", v, s, r, b, volume,
                            f / es, ek / 1024, f / ds, dk / 1024
                 }'
        done
    done
done
