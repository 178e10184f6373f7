// Streams for the fuzz targets: files held in memory that the codec's seeks and
// position queries work on, and an output that only counts what it is given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// The picture area (luma samples times GOPs) the targets decode or encode; larger
// claims are skipped so that every input stays fast.
inline constexpr int64_t MAX_FUZZ_LUMA_SAMPLES = 128 * 128 * 2;

// An in-memory file holding bytes, open for reading and writing at offset 0.
struct Memory_File {
    int fd = -1;
};
Memory_File make_memory_file(const uint8_t* data, size_t size);
std::FILE* open_memory_file(const Memory_File& file, const char* mode);  // a new stream on its own descriptor
std::vector<uint8_t> memory_file_bytes(const Memory_File& file);
void release_memory_file(Memory_File& file);

// A write-only stream that adds the byte count of every write to *count.
std::FILE* open_counting_sink(int64_t* count);

// Bytes of the decoder's output for the whole file: 16 frames per GOP.
int64_t decoded_bytes(int32_t rows, int32_t cols, int32_t gop_count);

// Ends the fuzz run with a crash report: a property of the codec was broken.
[[noreturn]] void broken_property(const char* what);
