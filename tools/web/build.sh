#!/usr/bin/env bash
# Builds the library's decoder for WebAssembly with Emscripten: SIMD128's own kernels
# for the inverse transform and the output bytes (core/dsp/simd128_kernels.cpp), no
# oneTBB and no threads inside an instance, and the web entry points. Two links of
# the same objects: one for Node (the tests and the benchmark), one for the browser's
# page and workers; and the kernels' check against the plain ones, for Node.
#   build/web/node/swell_decoder.js     -sENVIRONMENT=node
#   build/web/browser/swell_decoder.js  -sENVIRONMENT=web,worker
#   build/web/node/kernel_check.js      exits 0 when the kernels give the plain ones' bits
# SIMD=0 builds without -msimd128 and KERNELS=plain with the plain kernels alone, which
# the compiler vectorises (both for the benchmark's comparison, and without the check,
# which has no vector kernels to check there); OUT=DIR puts everything in DIR instead
# of build/web. SWELL_TEST_JOBS=N (or CODEC_TEST_JOBS=N) compiles N sources at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${OUT:-$root/build/web}
simd=${SIMD:-1}
jobs=${SWELL_TEST_JOBS:-${CODEC_TEST_JOBS:-6}}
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

# The kernel table's vector side: SIMD128's own kernels, or none without SIMD128
# (Highway has no WebAssembly build here).
vector_side=$root/core/dsp/simd128_kernels.cpp check=$root/tests/web/kernel_check.cpp
[ "$simd" = 1 ] && [ "${KERNELS:-simd128}" = simd128 ] || { vector_side=$root/tools/web/no_vector_kernels.cpp; check=; }
sources=()
for source in "$root"/core/*.cpp "$root"/core/dsp/kernels.cpp "$root"/decoder/*.cpp \
    "$root"/tools/web/swell_web.cpp "$vector_side"; do
    sources+=("$source")
done

mkdir -p "$out/obj" "$out/node"
printf '%s\n' "${sources[@]}" ${check:+"$check"} | xargs -P "$jobs" -I{} sh -c \
    'out=$1 source=$2 root=$3; shift 3; em++ "$@" -c "$source" -o "$out/obj/$(echo "$source" | sed "s|^$root/||; s|/|_|g").o"' \
    sh "$out" {} "$root" "${flags[@]}" 2>&1 | sed 's/^/  /' >&2
objects=()
for source in "${sources[@]}"; do objects+=("$out/obj/$(echo "$source" | sed "s|^$root/||; s|/|_|g").o"); done

link=(-O3 -fwasm-exceptions -sALLOW_MEMORY_GROWTH=1 -sMODULARIZE=1 -sEXPORT_NAME=SwellDecoderModule
      -sEXPORTED_FUNCTIONS=_malloc,_free,_swell_web_open,_swell_web_close,_swell_web_error_message,_swell_web_stream_info,_swell_web_bytes_for_budget,_swell_web_decode_gop
      -sEXPORTED_RUNTIME_METHODS=UTF8ToString)
em++ "${objects[@]}" "${link[@]}" -sENVIRONMENT=node -o "$out/node/swell_decoder.js"
if [ -n "$check" ]; then  # the vector kernels against the plain ones, for the tests
    kernel_objects=()
    for object in "${objects[@]}"; do case "$object" in *swell_web.cpp.o) ;; *) kernel_objects+=("$object") ;; esac; done
    em++ "${kernel_objects[@]}" "$out/obj/tests_web_kernel_check.cpp.o" -O3 -fwasm-exceptions -sALLOW_MEMORY_GROWTH=1 \
        -sSINGLE_FILE=1 -sENVIRONMENT=node -o "$out/node/kernel_check.js"  # one file: Node cannot fetch a path
fi
web_out=$out/browser; mkdir -p "$web_out"
em++ "${objects[@]}" "${link[@]}" -sENVIRONMENT=web,worker -o "$web_out/swell_decoder.js"
echo "built $out/node/swell_decoder.js${check:+, $out/node/kernel_check.js} and $web_out/swell_decoder.js" >&2
