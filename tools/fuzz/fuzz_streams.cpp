/*
 * Backs stdio streams with anonymous memory files, so code that wants a FILE runs without the
 * disk. A Memory_File owns one descriptor, and each stream opened on it gets a duplicate that
 * shares the same file offset. A failed create, write, dup or read ends the run through
 * broken_property, so callers get no error to check.
 */
#include "tools/fuzz/fuzz_streams.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "core/gop_volume.h"

Memory_File make_memory_file(const uint8_t* data, size_t size)
{
    Memory_File file;
    file.fd = memfd_create("fuzz_file", 0);
    if (file.fd < 0) broken_property("memfd_create failed");
    size_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(file.fd, data + done, size - done);
        if (wrote <= 0) broken_property("memory file write failed");
        done += static_cast<size_t>(wrote);
    }
    return file;
}

std::FILE* open_memory_file(const Memory_File& file, const char* mode)
{
    // Closing the stream closes only this duplicate. The offset is shared and stands at the end
    // after make_memory_file, hence the rewind.
    const int fd = dup(file.fd);
    if (fd < 0) broken_property("dup failed");
    lseek(fd, 0, SEEK_SET);
    std::FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) broken_property("fdopen failed");
    return stream;
}

std::vector<uint8_t> memory_file_bytes(const Memory_File& file)
{
    const off_t length = lseek(file.fd, 0, SEEK_END);
    std::vector<uint8_t> bytes(length > 0 ? static_cast<size_t>(length) : 0);
    // pread sees only what streams have flushed; bytes still in a stdio buffer are missing.
    if (!bytes.empty() && pread(file.fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        broken_property("memory file read failed");
    return bytes;
}

void release_memory_file(Memory_File& file)
{
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
}

static ssize_t count_write(void* cookie, const char*, size_t size)
{
    *static_cast<int64_t*>(cookie) += static_cast<int64_t>(size);
    return static_cast<ssize_t>(size);
}

std::FILE* open_counting_sink(int64_t* count)
{
    // The counter must outlive the stream, and is complete only after a flush or fclose.
    const cookie_io_functions_t functions{nullptr, count_write, nullptr, nullptr};
    std::FILE* stream = fopencookie(count, "wb", functions);
    if (stream == nullptr) broken_property("fopencookie failed");
    return stream;
}

int64_t decoded_bytes(int32_t rows, int32_t cols, int32_t gop_count)
{
    const int64_t luma = static_cast<int64_t>(rows) * cols;
    const int64_t chroma = static_cast<int64_t>(chroma_rows_for(rows)) * chroma_cols_for(cols);
    return (luma + 2 * chroma) * FRAMES_PER_GOP * gop_count;
}

void broken_property(const char* what)
{
    std::fprintf(stderr, "broken property: %s\n", what);
    std::abort();
}
