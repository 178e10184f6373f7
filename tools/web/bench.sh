#!/usr/bin/env bash
# Speed of the WebAssembly decoder beside the native one, on one stream (a benchmark,
# never run by the tests): native one-thread decode fps; WebAssembly fps under Node in
# one instance, with SIMD128's own kernels (the build the player uses), with the plain
# kernels vectorised by the compiler and without SIMD128, and with four instances in
# worker threads; then in headless chromium against nginx, one worker and four, with
# both SIMD128 builds, and the player itself at 25 fps with four workers: does 720p
# 4:2:0 play at 25 fps?
#   CLIP=WxH FRAMES=N RATE=R WORKERS=4 ROUNDS=3 BROWSER=0 bash tools/web/bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
size=${CLIP:-1280x720} frames=${FRAMES:-256} rate=${RATE:-0.5} workers=${WORKERS:-4} rounds=${ROUNDS:-3}
width=${size%x*} height=${size#*x}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${SWELL_TEST_JOBS:-${CODEC_TEST_JOBS:-6}}" --target make_sample enc420 dec420 >/dev/null
bash "$root/tools/web/build.sh" 2>/dev/null
KERNELS=plain OUT="$root/build/web-plain" bash "$root/tools/web/build.sh" 2>/dev/null
SIMD=0 OUT="$root/build/web-scalar" bash "$root/tools/web/build.sh" 2>/dev/null

work=$root/build/web-bench
mkdir -p "$work"
"$build/tools/make_sample" "$work/clip.yuv" "$height" "$width" "$frames" 420 >/dev/null
"$build/enc420" "$work/clip.yuv" "$work/clip.bin" "$height" "$width" $(((frames + 15) / 16)) "$rate" >/dev/null
rm -f "$work/clip.yuv"
coded=$(((frames + 15) / 16 * 16))

best=
for _ in 1 2 3; do
    start=$(date +%s.%N)
    "$build/dec420" --threads 1 "$work/clip.bin" /dev/null "$rate" >/dev/null
    seconds=$(echo "$(date +%s.%N) - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$seconds < $best" | bc -l)" = 1 ]; then best=$seconds; fi
done
native=$(echo "$coded / $best" | bc -l)
echo "clip: ${width}x${height} 4:2:0, $coded frames at $rate bit/pixel; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'native dec420, one thread (fastest of 3 runs): %.1f fps\n' "$native"
echo "Node $(node --version), the fastest of $rounds rounds over every GOP:"
simd=$(node "$root/tools/web/bench_wasm.mjs" "$work/clip.bin" 420 "$root/build/web" "$workers" "$rounds")
echo "$simd" | sed 's/^/  SIMD128 kernels, /'
node "$root/tools/web/bench_wasm.mjs" "$work/clip.bin" 420 "$root/build/web-plain" 1 "$rounds" | grep "one instance" |
    sed 's/^/  plain kernels vectorised by the compiler, /'
node "$root/tools/web/bench_wasm.mjs" "$work/clip.bin" 420 "$root/build/web-scalar" 1 "$rounds" | grep "one instance" |
    sed 's/^/  plain kernels without SIMD128, /'
one=$(echo "$simd" | awk '/one instance/ {print $3}')
many=$(echo "$simd" | awk '/workers/ {print $3}')
printf 'WebAssembly / native, one thread: %.2f\n' "$(echo "$one / $native" | bc -l)"
echo "decodes ${width}x${height} at 25 fps with $workers workers under Node: $( [ "$(echo "$many >= 25" | bc -l)" = 1 ] && echo yes || echo no) ($many fps)"
if [ "${BROWSER:-1}" = 1 ]; then
    [ -d "$root/tests/web/node_modules/puppeteer-core" ] ||
        (cd "$root/tests/web" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund >/dev/null)
    echo "$(chromium --version 2>/dev/null | head -1), headless, through nginx:"
    node "$root/tools/web/bench_browser.mjs" "$work" clip.bin 420 25 "$workers" "$rounds" \
        "SIMD128 kernels=$root/build/web" "plain kernels=$root/build/web-plain" | sed 's/^/  /'
fi
