#!/usr/bin/env bash
# The main job: build, generate the default sample (352x288 4:2:0, 32 frames), encode
# it at 1.0 bit per luma pixel, then decode the one stream at 1.0, 0.5, 0.25 and 0.1,
# printing for each rate the stream bytes a decoder at it reads, the wall time and the PSNR; then,
# where Python has matplotlib, plot PSNR against rate for the stream through swell,
# with x264 beside it where ffmpeg has libx264.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target enc420 dec420 make_sample yuv_psnr time_program swell_command \
    >/dev/null

height=288 width=352 frames=32 gops=2 encoded_rate=1.0
work=$root/build/demo
mkdir -p "$work"
sample=$work/sample_352x288_420.yuv
stream=$work/sample.bin
"$build/tools/make_sample" "$sample" $height $width $frames 420 >/dev/null
echo "sample: ${sample#"$root"/} (${width}x${height} 4:2:0, $frames frames)"

timed() {  # runs a program quietly, prints its wall seconds
    "$build/tools/bench/time_program" "$@" 2>"$work/time" >/dev/null || { cat "$work/time"; exit 1; }
    awk '{print $2}' "$work/time"
}

seconds=$(timed "$build/enc420" "$sample" "$stream" $height $width $gops $encoded_rate)
size=$(stat -c %s "$stream")
echo "encoded at $encoded_rate bit/pixel: $size bytes in $seconds s -> ${stream#"$root"/}"
echo
printf '%6s  %14s  %8s  %s\n' rate "bytes decoded" seconds "PSNR (Y U V all, dB)"
for rate in 1.0 0.5 0.25 0.1; do
    decoded=$work/decoded_$rate.yuv
    seconds=$(timed "$build/dec420" "$stream" "$decoded" $rate)
    # What a decoder at this rate takes of the stream, measured: the stream cut to it
    # by the extractor, which keeps of every block the bytes that decoder fetches.
    "$build/swell" extract "$stream" "$work/extracted.bin" --rate $rate --quiet
    bytes=$(stat -c %s "$work/extracted.bin")
    psnr=$("$build/tools/yuv_psnr" "$sample" "$decoded" $height $width 420 | awk '/^PSNR/ {print $3, $6, $9, $12}')
    printf '%6s  %14s  %8s  %s\n' $rate "$bytes" "$seconds" "$psnr"
done

# The plot, by the first Python that has matplotlib and numpy.
plotter=
for python in /usr/bin/python3 python3; do
    if command -v "$python" >/dev/null && "$python" -c 'import matplotlib, numpy' 2>/dev/null; then
        plotter=$python
        break
    fi
done
echo
if [ -n "$plotter" ]; then
    plot=$work/rd.png
    "$plotter" "$root/tools/rd_curve.py" "$sample" "$stream" "$plot" --size ${width}x$height --points 6 --x264 \
        --swell "$build/swell" 2>"$work/rd.log" || { cat "$work/rd.log"; exit 1; }
    echo "PSNR against rate: ${plot#"$root"/} (the table in rd.csv beside it)"
else
    echo "no Python with matplotlib and numpy: no plot (tools/rd_curve.py draws it)"
fi
