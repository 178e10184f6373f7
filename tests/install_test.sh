#!/usr/bin/env bash
# Installs the library from a build tree into a scratch prefix, builds examples/ against
# it as a separate project (which sets no C++ standard: the package asks for its own),
# and checks that its files equal those of the installed programs for both layouts, that
# the installed swell reads them, that pkg-config finds the library, and that the
# installed library neither prints nor ends the process. Then swell added to another
# project with add_subdirectory() gives the library alone, and leaves the build type be.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR MAKE_SAMPLE
set -euo pipefail
build=$1 source=$(cd "$2" && pwd) make_sample=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/example" >/dev/null
example=$work/example/encode_decode

for layout in 420 422; do
    # 3 GOPs of 48x64, the last one cut short so that its missing samples code as -1.
    "$make_sample" "$work/in.yuv" 48 64 40 $layout 11 >/dev/null
    "$example" $layout 64 48 3 0.7 0.3 "$work/in.yuv" "$work/example.bin" "$work/example.yuv" >/dev/null
    "$work/prefix/bin/enc$layout" "$work/in.yuv" "$work/program.bin" 48 64 3 0.7 >/dev/null
    "$work/prefix/bin/dec$layout" "$work/program.bin" "$work/program.yuv" 0.3 >/dev/null
    cmp "$work/example.bin" "$work/program.bin"
    cmp "$work/example.yuv" "$work/program.yuv"
    "$work/prefix/bin/swell" decode "$work/program.bin" "$work/swell.yuv" --raw --rate 0.3 --layout $layout --quiet
    cmp "$work/example.yuv" "$work/swell.yuv"
done

if command -v pkg-config >/dev/null; then
    PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig pkg-config --exists swell
    PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig pkg-config --static --libs swell | grep -q -- -lswell
fi

# No symbol of the library's own code refers to the process-ending or printing calls.
library=$(find "$work/prefix" -name 'libswell.*' | head -1)
if nm -C "$library" | grep -E ' U ' | grep -E -w '(std::)?(exit|_Exit|quick_exit|abort|printf|fprintf|puts|fputs|vprintf|std::cout|std::cerr)' ; then
    echo "the installed library refers to a call that prints or ends the process" >&2
    exit 1
fi

# A project that adds swell's tree: the library target and none of the programs, tests,
# benchmarks or fuzzers, and no build type forced on it.
mkdir -p "$work/outer"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(outer LANGUAGES C CXX)\nadd_subdirectory("%s" swell)\n' \
    "$source" >"$work/outer/CMakeLists.txt"
cmake -S "$work/outer" -B "$work/outer/build" >/dev/null
targets=$(cmake --build "$work/outer/build" --target help)
grep -q -w swell <<<"$targets"
for target in enc420 dec422 swell_command swell_tests codec_bench fuzz_decoder make_sample; do
    if grep -q -w "$target" <<<"$targets"; then
        echo "the subproject build has the target $target" >&2
        exit 1
    fi
done
grep -q '^CMAKE_BUILD_TYPE:STRING=$' "$work/outer/build/CMakeCache.txt"

echo "install, example and programs agree for 4:2:0 and 4:2:2; a subproject builds the library alone"
