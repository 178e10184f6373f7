#!/usr/bin/env bash
# The browser player on the default sample's picture (352x288 4:2:0, 160 frames here
# so that there is time to watch the rate move): builds the native programs and the
# WebAssembly decoder, encodes the sample at 1.0 bit/pixel with swell (its trailer
# tells the page the layout, frame rate, frame count and GOP index), and serves the
# player with nginx on 127.0.0.1 in the foreground (an interrupt or TERM stops it).
# Prints the player's URL on a line of its own.
#   PORT=8080 FRAMES=160 bash tools/web/demo.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
port=${PORT:-8080} frames=${FRAMES:-160}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${SWELL_TEST_JOBS:-${CODEC_TEST_JOBS:-$(nproc)}}" --target make_sample swell_command >/dev/null
bash "$root/tools/web/build.sh" >/dev/null

work=$root/build/web-demo
mkdir -p "$work/media"
"$build/tools/make_sample" "$work/sample.yuv" 288 352 "$frames" 420 >/dev/null
"$build/swell" encode "$work/sample.yuv" "$work/media/sample.bin" --size 352x288 --layout 420 --rate 1.0 --quiet
rm -f "$work/sample.yuv"
echo "sample: 352x288 4:2:0, $frames frames at 1.0 bit/pixel, $(stat -c %s "$work/media/sample.bin") bytes" >&2
echo "serving on 127.0.0.1:$port (Ctrl-C stops it); open:" >&2
echo "http://127.0.0.1:$port/index.html?src=media/sample.bin"
exec bash "$root/tools/web/serve.sh" "$port" "$work/media" "$work/run"
