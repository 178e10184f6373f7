#!/usr/bin/env bash
# Builds the library's decoder for WebAssembly with Emscripten: the plain kernels
# (the compiler vectorises them with SIMD128), no oneTBB and no threads inside an
# instance, and the web entry points. Two links of the same objects: one for Node
# (the tests and the benchmark), one for the browser's page and workers.
#   build/web/node/swell_decoder.js     -sENVIRONMENT=node
#   build/web/browser/swell_decoder.js  -sENVIRONMENT=web,worker
# SIMD=0 builds without -msimd128 (for the benchmark's comparison); OUT=DIR puts
# everything in DIR instead of build/web.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${OUT:-$root/build/web}
simd=${SIMD:-1}
jobs=${CODEC_TEST_JOBS:-6}
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}  # where Debian's emcc finds acorn
command -v em++ >/dev/null || { echo "build.sh: em++ not found (Debian package emscripten)" >&2; exit 1; }

# The codec's float arithmetic is its format: nothing fused, nothing reassociated.
flags=(-std=c++20 -O3 -ffp-contract=off -fno-fast-math -fwasm-exceptions -DSWELL_EXECUTOR_INLINE
       -I"$root" -I"$root/include" -Wall -Wextra)
[ "$simd" = 1 ] && flags+=(-msimd128)

# The version header CMake generates, from the project's version.
version=$(sed -n 's/^project(swell VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
IFS=. read -r major minor patch <<<"$version"
mkdir -p "$out/include/swell"
sed -e "s/@PROJECT_VERSION_MAJOR@/$major/g" -e "s/@PROJECT_VERSION_MINOR@/$minor/g" \
    -e "s/@PROJECT_VERSION_PATCH@/$patch/g" "$root/include/swell/swell_version.h.in" >"$out/include/swell/swell_version.h"
flags+=(-I"$out/include")

sources=()
for source in "$root"/core/*.cpp "$root"/core/dsp/*.cpp "$root"/decoder/*.cpp \
    "$root"/tools/web/swell_web.cpp "$root"/tools/web/no_vector_kernels.cpp; do
    case "$source" in */vector_kernels.cpp) continue ;; esac  # Highway has no WebAssembly build here
    sources+=("$source")
done

mkdir -p "$out/obj" "$out/node"
printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} sh -c \
    'out=$1 source=$2 root=$3; shift 3; em++ "$@" -c "$source" -o "$out/obj/$(echo "$source" | sed "s|^$root/||; s|/|_|g").o"' \
    sh "$out" {} "$root" "${flags[@]}" 2>&1 | sed 's/^/  /' >&2
objects=()
for source in "${sources[@]}"; do objects+=("$out/obj/$(echo "$source" | sed "s|^$root/||; s|/|_|g").o"); done

link=(-O3 -fwasm-exceptions -sALLOW_MEMORY_GROWTH=1 -sMODULARIZE=1 -sEXPORT_NAME=SwellDecoderModule
      -sEXPORTED_FUNCTIONS=_malloc,_free,_swell_web_open,_swell_web_close,_swell_web_error_message,_swell_web_stream_info,_swell_web_bytes_for_budget,_swell_web_decode_gop
      -sEXPORTED_RUNTIME_METHODS=UTF8ToString)
em++ "${objects[@]}" "${link[@]}" -sENVIRONMENT=node -o "$out/node/swell_decoder.js"
web_out=$out/browser; mkdir -p "$web_out"
em++ "${objects[@]}" "${link[@]}" -sENVIRONMENT=web,worker -o "$web_out/swell_decoder.js"
echo "built $out/node/swell_decoder.js and $web_out/swell_decoder.js" >&2
