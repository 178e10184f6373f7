// What a decoder at the stored rate will see of an encode, measured while it runs:
// each GOP's block is decoded as soon as it is coded and compared with the frames it
// was coded from, over the real frames of the picture (not the padding, not the copies
// that complete the last GOP).
#pragma once
#include "support/yuv_quality.h"
#include "swell/swell.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace swell {

struct Encode_Quality_Settings {
    Plane_Size picture;  // the frames given
    Plane_Size coded;    // the size the stream records
    Chroma_Layout layout = Chroma_Layout::yuv420;
    float rate = 0.0f;   // the stored rate
    int32_t gop_count = 0;  // 0 while unknown
    int32_t threads = 1;    // 1: every decode on the caller's thread
};

// Per frame, in frame order: its GOP's block length and its errors.
struct Frame_Quality {
    int32_t gop_index = 0;
    int64_t gop_bytes = 0;
    std::array<Plane_Error, 3> error;  // Y, U, V
};

class Encode_Quality {
public:
    explicit Encode_Quality(const Encode_Quality_Settings& settings);
    // Waits for the decodes still running.
    ~Encode_Quality();
    Encode_Quality(const Encode_Quality&) = delete;
    Encode_Quality& operator=(const Encode_Quality&) = delete;

    // A real frame of the input, in order (frame_index from 0); on the input's thread.
    void add_source_frame(int64_t frame_index, std::span<const uint8_t> frame);
    // A GOP's whole block, once its frames are in; on the output's thread. Decodes it
    // here with one thread, else hands it to a decoding thread, waiting while
    // every one has a block queued.
    void add_block(int32_t gop_index, std::span<const uint8_t> block);

    // Once every block is in: the frames in order, and the totals. Throws the
    // first GOP's decoding error.
    const std::vector<Frame_Quality>& finish(Quality_Report& totals);

private:
    struct Gop_Work {
        int32_t gop_index = 0;
        std::vector<uint8_t> block;
        std::vector<uint8_t> source;  // its real frames, packed
        int32_t frames = 0;
    };
    struct Gop_Result {
        int64_t gop_bytes = 0;
        std::vector<std::array<Plane_Error, 3>> frames;
        std::exception_ptr error;
    };

    Gop_Result measure(Frame_Decoder& decoder, const Gop_Work& work) const;
    void run_worker();

    Encode_Quality_Settings settings_;
    swell_stream_info info_{};
    int64_t frame_bytes_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int32_t, Gop_Work> waiting_;  // frames in, block not yet
    std::deque<Gop_Work> queue_;
    std::map<int32_t, Gop_Result> results_;
    bool stopping_ = false;
    int64_t blocks_added_ = 0;
    std::unique_ptr<Frame_Decoder> inline_decoder_;
    std::vector<std::thread> workers_;
    std::vector<Frame_Quality> frames_;
};

// "PSNR Y 38.412 dB  U 43.100 dB  V 44.031 dB  all 39.876 dB", as swell psnr prints it.
std::string quality_line(const Quality_Report& totals);

// A header line "frame,gop,gop_bytes,psnr_y,psnr_u,psnr_v", then a line per frame.
std::string quality_csv(const std::vector<Frame_Quality>& frames);

}  // namespace swell
