#!/usr/bin/env bash
# Speed of the WebAssembly decoder beside the native one, on one stream (a benchmark,
# never run by the tests): native one-thread decode fps, WebAssembly fps in one
# instance (with SIMD128 and without), and WebAssembly fps with four instances in
# worker threads, as the player's workers decode: does 720p 4:2:0 play at 25 fps?
#   CLIP=WxH FRAMES=N RATE=R WORKERS=4 bash tools/web/bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
size=${CLIP:-1280x720} frames=${FRAMES:-64} rate=${RATE:-0.5} workers=${WORKERS:-4}
width=${size%x*} height=${size#*x}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${CODEC_TEST_JOBS:-6}" --target make_sample enc420 dec420 >/dev/null
bash "$root/tools/web/build.sh" 2>/dev/null
SIMD=0 OUT="$root/build/web-scalar" bash "$root/tools/web/build.sh" 2>/dev/null

work=$root/build/web-bench
mkdir -p "$work"
"$build/tools/make_sample" "$work/clip.yuv" "$height" "$width" "$frames" 420 >/dev/null
"$build/enc420" "$work/clip.yuv" "$work/clip.bin" "$height" "$width" $(((frames + 15) / 16)) "$rate" >/dev/null
rm -f "$work/clip.yuv"

best=
for _ in 1 2 3; do
    start=$(date +%s.%N)
    "$build/dec420" --threads 1 "$work/clip.bin" /dev/null "$rate" >/dev/null
    seconds=$(echo "$(date +%s.%N) - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$seconds < $best" | bc -l)" = 1 ]; then best=$seconds; fi
done
native=$(echo "$(((frames + 15) / 16 * 16)) / $best" | bc -l)
echo "clip: ${width}x${height} 4:2:0, $(((frames + 15) / 16 * 16)) frames at $rate bit/pixel"
printf 'native dec420, one thread: %.1f fps\n' "$native"
echo "WebAssembly, SIMD128 (plain kernels, vectorised by the compiler):"
simd=$(node "$root/tools/web/bench_wasm.mjs" "$work/clip.bin" 420 "$root/build/web" "$workers")
echo "$simd"
echo "WebAssembly, scalar:"
node "$root/tools/web/bench_wasm.mjs" "$work/clip.bin" 420 "$root/build/web-scalar" 1 1 | grep "one instance"
one=$(echo "$simd" | awk '/one instance/ {print $3}')
many=$(echo "$simd" | awk '/workers/ {print $3}')
printf 'WebAssembly / native, one thread: %.2f\n' "$(echo "$one / $native" | bc -l)"
echo "plays ${width}x${height} at 25 fps with $workers workers: $( [ "$(echo "$many >= 25" | bc -l)" = 1 ] && echo yes || echo no) ($many fps)"
