// Checksums of a decode printed instead of, or beside, its output: "MD5=..." of every
// byte, and a table of one MD5 per frame in the layout ffmpeg's framemd5 prints, so
// that either can be compared with another decoder's.
#pragma once
#include "support/md5.h"
#include "programs/swell/y4m.h"

#include <cstdint>
#include <cstdio>
#include <span>

namespace swell {

class Frame_Digests {
public:
    // `frame_bytes`: of one raw frame of `size`; `rate` gives the time base.
    Frame_Digests(std::FILE* out, Picture_Size size, Frame_Rate rate, Frame_Rate aspect, int64_t frame_bytes);

    // Bytes of the whole output, for MD5=.
    void add_bytes(std::span<const uint8_t> bytes) { whole_.add(bytes); }
    // One frame's line, after the table's header for the first.
    void add_frame_line(std::span<const uint8_t> frame);
    // "MD5=<32 hex digits>".
    void print_whole();

private:
    void print(const std::string& text);

    std::FILE* out_;
    Picture_Size size_;
    Frame_Rate rate_, aspect_;
    int64_t frame_bytes_ = 0;
    int64_t frames_ = 0;
    Md5 whole_;
};

}  // namespace swell
