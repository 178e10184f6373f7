/*
 * Hashes decoded bytes with MD5 and writes the digests to one stream. The per-frame table and the
 * whole-output digest are independent: a frame given for a table line does not enter the running
 * hash, which grows only through add_bytes and is finished by print_whole.
 */
#include "programs/swell/frame_digest.h"

#include "programs/swell/program_error.h"

#include <cerrno>
#include <string>

namespace swell {

Frame_Digests::Frame_Digests(std::FILE* out, Picture_Size size, Frame_Rate rate, Frame_Rate aspect, int64_t frame_bytes)
    : out_(out), size_(size), rate_(rate), aspect_(aspect), frame_bytes_(frame_bytes)
{
}

void Frame_Digests::print(const std::string& text)
{
    // Flushing after each piece makes a failed write show up at once, while errno still belongs to
    // it.
    if (std::fputs(text.c_str(), out_) < 0 || std::fflush(out_) != 0)
        fail_with_errno("cannot write standard output", errno);
}

void Frame_Digests::add_frame_line(std::span<const uint8_t> frame)
{
    std::string text;
    if (frames_ == 0) {
        // The time base is one frame: dts and pts count frames.
        text = "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: " + std::to_string(rate_.denominator) + "/" +
               std::to_string(rate_.numerator) + "\n#media_type 0: video\n#codec_id 0: rawvideo\n#dimensions 0: " +
               std::to_string(size_.width) + "x" + std::to_string(size_.height) + "\n#sar 0: " +
               std::to_string(aspect_.numerator) + "/" + std::to_string(aspect_.denominator) +
               "\n#stream#, dts,        pts, duration,     size, hash\n";
    }
    char line[128];
    // The size column shows frame_bytes_, not frame.size(), so the two must agree. Even
    // 20-character numbers keep the line under 80 characters.
    std::snprintf(line, sizeof line, "0, %10lld, %10lld, %8d, %8lld, ", static_cast<long long>(frames_),
                  static_cast<long long>(frames_), 1, static_cast<long long>(frame_bytes_));
    Md5 md5;
    md5.add(frame);
    print(text + line + hex_digest(md5.finish()) + "\n");
    frames_ += 1;
}

void Frame_Digests::print_whole()
{
    print("MD5=" + hex_digest(whole_.finish()) + "\n");
}

}  // namespace swell
