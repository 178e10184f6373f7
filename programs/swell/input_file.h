// An input file or standard input, read through one buffer: the Y4M parser, the frame
// reader and the stream reader all take their bytes from it, so whatever one of them
// looked at and left stays available to the next, pipes included.
#pragma once
#include "support/page_buffer.h"
#include "programs/swell/program_error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace swell {

class Input_File {
public:
    Input_File() = default;
    ~Input_File();
    Input_File(const Input_File&) = delete;
    Input_File& operator=(const Input_File&) = delete;

    // "-" reads standard input. Throws "cannot open NAME: reason".
    void open(const std::string& path);
    // The path as given, or "standard input": the name error messages use.
    const std::string& name() const { return name_; }

    // A regular file can seek and knows its size; anything else is read front to back.
    bool is_regular() const { return regular_; }
    int64_t size() const { return size_; }          // bytes from where reading started; -1 if not regular
    int64_t position() const { return position_; }  // bytes consumed so far

    // Up to `size` bytes, fewer only at the end of the input.
    size_t read(uint8_t* data, size_t size);
    int read_byte();  // -1 at the end
    // The next bytes without consuming them: up to `size`, fewer only at the end.
    size_t peek(uint8_t* data, size_t size);
    // Moves over up to `count` bytes, by seeking where it can; returns how many it passed.
    int64_t skip(int64_t count);
    // Regular files only: where the next read starts, and reads that leave the
    // position alone (for a scan ahead that does not disturb the buffer).
    void seek(int64_t position);
    size_t read_at(int64_t position, uint8_t* data, size_t size);

private:
    size_t fill();  // reads more into the buffer; 0 at the end

    std::string name_;
    int descriptor_ = -1;
    bool owned_ = false;
    bool regular_ = false;
    int64_t origin_ = 0;  // file offset of position 0
    int64_t size_ = -1;
    int64_t position_ = 0;
    Page_Buffer buffer_;
    size_t buffer_start_ = 0, buffer_end_ = 0;
};

}  // namespace swell
