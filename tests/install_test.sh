#!/usr/bin/env bash
# Installs the library from a build tree into a scratch prefix, builds examples/ against
# it as a separate project (which sets no C++ standard: the package asks for its own),
# and the C example again with plain pkg-config flags, and checks that their files equal
# those of the installed programs for both layouts, that the installed swell reads them,
# that the installed programs run on the shared library, that the shared library is
# libswell.so.MAJOR exporting only swell_* names, and that the installed libraries
# neither print nor end the process. Then swell added to another project with
# add_subdirectory() gives the library alone, and leaves the build type be.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR MAKE_SAMPLE
set -euo pipefail
build=$1 source=$(cd "$2" && pwd) make_sample=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'echo "install test: line $LINENO failed: $BASH_COMMAND" >&2' ERR

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/example" >/dev/null
example=$work/example/encode_decode
pc=(env PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config)
if command -v pkg-config >/dev/null; then
    # Plain flags: the shared library, which needs nothing else named.
    cc -std=c99 -o "$work/decode_pc" "$source/examples/decode.c" $("${pc[@]}" --cflags --libs swell)
fi

for layout in 420 422; do
    # 3 GOPs of 48x64, the last one cut short so that its missing samples code as -1.
    "$make_sample" "$work/in.yuv" 48 64 40 $layout 11 >/dev/null
    "$example" $layout 64 48 3 0.7 0.3 "$work/in.yuv" "$work/example.bin" "$work/example.yuv" >/dev/null
    "$work/prefix/bin/enc$layout" "$work/in.yuv" "$work/program.bin" 48 64 3 0.7 >/dev/null
    "$work/prefix/bin/dec$layout" "$work/program.bin" "$work/program.yuv" 0.3 >/dev/null
    cmp "$work/example.bin" "$work/program.bin"
    cmp "$work/example.yuv" "$work/program.yuv"
    "$work/example/decode" "$work/program.bin" "$work/decode.yuv" $layout 0.3 2>/dev/null
    cmp "$work/decode.yuv" "$work/program.yuv"
    if [ -x "$work/decode_pc" ]; then
        LD_LIBRARY_PATH=$work/prefix/lib "$work/decode_pc" "$work/program.bin" "$work/decode_pc.yuv" $layout 0.3 2>/dev/null
        cmp "$work/decode_pc.yuv" "$work/program.yuv"
    fi
    "$work/prefix/bin/swell" decode "$work/program.bin" "$work/swell.yuv" --raw --rate 0.3 --layout $layout --quiet
    cmp "$work/example.yuv" "$work/swell.yuv"
done

# The installed programs run on the shared library: each needs libswell.so.MAJOR, finds
# it in the prefix without help, and holds none of the library's code.
for program in enc420 enc422 dec420 dec422 swell; do
    binary=$work/prefix/bin/$program
    # As below, each grep reads all of its pipe.
    readelf -d "$binary" | grep 'NEEDED.*\[libswell\.so\.[0-9][0-9]*\]' >/dev/null
    env -u LD_LIBRARY_PATH ldd "$binary" | grep "libswell\.so\.[0-9]* => $work/prefix/" >/dev/null
    if nm --defined-only "$binary" | grep ' [Tt] swell_' >/dev/null; then
        echo "the installed $program holds the library's code instead of linking libswell.so" >&2
        exit 1
    fi
done

if command -v pkg-config >/dev/null; then
    "${pc[@]}" --exists swell
    "${pc[@]}" --static --libs swell | grep -q -- -lswell
    # The private dependencies show only for a static link.
    ! "${pc[@]}" --libs swell | grep -q -- -lhwy
fi

shared=$(find "$work/prefix" -name 'libswell.so.*' -type f | head -1)
# The greps of a pipe read all of it (no -q): a writer left writing to a closed pipe
# would fail the pipeline.
objdump -p "$shared" | grep 'SONAME *libswell\.so\.[0-9][0-9]*$' >/dev/null
exported=$(nm -D --defined-only "$shared" | awk '{print $3}')
if [ -z "$exported" ] || echo "$exported" | grep -v '^swell_'; then
    echo "the shared library exports names outside the C interface (above), or none" >&2
    exit 1
fi

# No symbol of the library's own code refers to the process-ending or printing calls.
for library in "$work/prefix"/lib/libswell.a "$shared"; do
    if nm -C "$library" | grep -E ' U ' | grep -E -w '(std::)?(exit|_Exit|quick_exit|abort|printf|fprintf|puts|fputs|vprintf|std::cout|std::cerr)' ; then
        echo "the installed library $library refers to a call that prints or ends the process" >&2
        exit 1
    fi
done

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
