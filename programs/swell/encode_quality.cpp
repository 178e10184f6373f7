/*
 * Measures an encode's quality while it runs by decoding each coded GOP and comparing it with the
 * source frames it came from. Source frames gather in waiting_ until their GOP's block arrives,
 * which takes them out and pairs them with it. The pair is then decoded at once by the inline
 * decoder, or queued for worker threads that each own a decoder. Results land in a map keyed by
 * GOP index, and finish waits for them, then flattens them into per-frame records and totals. One
 * mutex guards the shared containers and one condition variable signals every change to them.
 */
#include "programs/swell/encode_quality.h"

#include <algorithm>

namespace swell {

namespace {

std::unique_ptr<Frame_Decoder> open_decoder(const Encode_Quality_Settings& settings)
{
    swell_decoder_settings decoder = default_decoder_settings();
    decoder.layout = settings.layout == Chroma_Layout::yuv420 ? SWELL_LAYOUT_420 : SWELL_LAYOUT_422;
    // Parallelism comes from running one decoder per worker, so each decoder keeps to a single
    // thread.
    decoder.threads = 1;
    decoder.picture_width = settings.picture.width;
    decoder.picture_height = settings.picture.height;
    return std::make_unique<Frame_Decoder>(decoder);
}

}  // namespace

Encode_Quality::Encode_Quality(const Encode_Quality_Settings& settings) : settings_(settings)
{
    info_.width = settings.coded.width;
    info_.height = settings.coded.height;
    // A block decodes alone the same whatever the count; while it is unknown any GOP
    // index must pass.
    info_.gop_count = settings.gop_count > 0 ? settings.gop_count : MAX_GOP_COUNT;
    info_.rate = settings.rate;
    info_.gop_budget = gop_budget_for(settings.coded.height, settings.coded.width, settings.rate);
    frame_bytes_ = frame_bytes(settings.layout, settings.picture.height, settings.picture.width);
    if (settings.threads <= 1) {
        // With an inline decoder workers_ stays empty; add_block tells the two modes apart by this
        // pointer.
        inline_decoder_ = open_decoder(settings);
        return;
    }
    // Workers start last because measure reads settings_, info_ and frame_bytes_ without the lock;
    // these must not change from here on.
    for (int32_t t = 0; t < settings.threads; ++t) workers_.emplace_back([this] { run_worker(); });
}

Encode_Quality::~Encode_Quality()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that a worker about to sleep cannot miss the wake-up. Blocks
        // already queued are still decoded before the workers exit.
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void Encode_Quality::add_source_frame(int64_t frame_index, std::span<const uint8_t> frame)
{
    const int32_t gop_index = static_cast<int32_t>(frame_index / FRAMES_PER_GOP);
    std::lock_guard<std::mutex> lock(mutex_);
    Gop_Work& work = waiting_[gop_index];
    work.gop_index = gop_index;
    if (work.source.empty()) work.source.reserve(static_cast<size_t>(frame_bytes_) * FRAMES_PER_GOP);
    // Frames are appended in order of arrival, and measure finds frame f by its offset alone, so a
    // GOP's frames must come in order.
    work.source.insert(work.source.end(), frame.begin(), frame.end());
    work.frames += 1;
}

// Each GOP index must come once: a repeat would raise blocks_added_ without adding a result, and
// finish would wait forever.
void Encode_Quality::add_block(int32_t gop_index, std::span<const uint8_t> block)
{
    Gop_Work work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_added_ += 1;
        const auto found = waiting_.find(gop_index);
        if (found != waiting_.end()) {
            work = std::move(found->second);
            waiting_.erase(found);
        }
    }
    work.gop_index = gop_index;
    // Copied because a worker may read the block after this call has returned and the caller's
    // span is gone.
    work.block.assign(block.begin(), block.end());
    if (inline_decoder_) {
        Gop_Result result = measure(*inline_decoder_, work);
        std::lock_guard<std::mutex> lock(mutex_);
        results_.emplace(gop_index, std::move(result));
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // At most one block waits per thread, so the frames held stay bounded.
    changed_.wait(lock, [&] { return queue_.size() < workers_.size(); });
    queue_.push_back(std::move(work));
    changed_.notify_all();
}

void Encode_Quality::run_worker()
{
    std::unique_ptr<Frame_Decoder> decoder;
    // An exception leaving a thread would end the process, so a failure to open is kept and given
    // to each block this worker takes. Every block still gets a result, and finish can report the
    // error.
    std::exception_ptr open_error;
    try {
        decoder = open_decoder(settings_);
    } catch (...) {
        open_error = std::current_exception();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // An empty queue here means stopping_ is set.
        if (queue_.empty()) return;
        Gop_Work work = std::move(queue_.front());
        queue_.pop_front();
        // Wakes an add_block that is waiting for room in the queue.
        changed_.notify_all();
        // Decoding runs unlocked so that other workers, the input and the output can go on
        // meanwhile.
        lock.unlock();
        Gop_Result result;
        if (decoder) {
            result = measure(*decoder, work);
        } else {
            result.error = open_error;
        }
        lock.lock();
        results_.emplace(work.gop_index, std::move(result));
        changed_.notify_all();
    }
}

Encode_Quality::Gop_Result Encode_Quality::measure(Frame_Decoder& decoder, const Gop_Work& work) const
{
    Gop_Result result;
    result.gop_bytes = static_cast<int64_t>(work.block.size());
    try {
        const size_t frame = static_cast<size_t>(frame_bytes_);
        std::vector<uint8_t> decoded(frame * FRAMES_PER_GOP);
        std::array<swell_picture, FRAMES_PER_GOP> pictures{};
        const Plane_Size& picture = settings_.picture;
        for (int32_t f = 0; f < FRAMES_PER_GOP; ++f) {
            uint8_t* at = decoded.data() + static_cast<size_t>(f) * frame;
            for (int32_t c = 0; c < 3; ++c) {
                const Plane_Size plane = plane_size(settings_.layout, picture.height, picture.width, c);
                // Planes are packed one after another with no row padding, since the comparison
                // takes each decoded frame as a single run of frame_bytes_ bytes.
                pictures[static_cast<size_t>(f)].data[c] = at;
                pictures[static_cast<size_t>(f)].stride[c] = plane.width;
                at += plane.samples();
            }
        }
        if (!decoder.decode_gop(info_, work.gop_index, work.block, info_.gop_budget, pictures))
            throw Codec_Error(Error_Code::internal_fault);
        // The whole GOP is decoded, but only the real frames are compared; a last GOP with 3 real
        // frames yields 3 entries.
        for (int32_t f = 0; f < work.frames; ++f) {
            // A fresh report per frame makes front() this frame's errors.
            Quality_Report report;
            add_frame(work.source.data() + static_cast<size_t>(f) * frame, decoded.data() + static_cast<size_t>(f) * frame,
                      picture.height, picture.width, settings_.layout, true, report);
            result.frames.push_back(report.per_frame.front());
        }
    } catch (...) {
        result.error = std::current_exception();
    }
    return result;
}

const std::vector<Frame_Quality>& Encode_Quality::finish(Quality_Report& totals)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counts failed blocks too, since each stores a result. All add_block calls must be over
        // by now, as results_ is read below without the lock.
        changed_.wait(lock, [&] { return static_cast<int64_t>(results_.size()) == blocks_added_; });
    }
    frames_.clear();
    totals = {};
    // The map iterates by GOP index, so frames come out in order whichever worker finished first,
    // and the error thrown is that of the lowest failing GOP.
    for (const auto& [gop_index, result] : results_) {
        if (result.error) std::rethrow_exception(result.error);
        for (const std::array<Plane_Error, 3>& error : result.frames) {
            frames_.push_back({gop_index, result.gop_bytes, error});
            Plane_Error* sums[3] = {&totals.y, &totals.u, &totals.v};
            for (int c = 0; c < 3; ++c) {
                // Squared errors and sample counts are summed, not decibels, so the overall PSNR
                // comes from the pooled error.
                sums[c]->squared_error += error[static_cast<size_t>(c)].squared_error;
                sums[c]->samples += error[static_cast<size_t>(c)].samples;
            }
            totals.frames += 1;
        }
    }
    return frames_;
}

std::string quality_line(const Quality_Report& totals)
{
    return "PSNR Y " + format_psnr(psnr_of(totals.y)) + " dB  U " + format_psnr(psnr_of(totals.u)) + " dB  V " +
           format_psnr(psnr_of(totals.v)) + " dB  all " + format_psnr(psnr_of(combined(totals))) + " dB";
}

std::string quality_csv(const std::vector<Frame_Quality>& frames)
{
    std::string text = "frame,gop,gop_bytes,psnr_y,psnr_u,psnr_v\n";
    for (size_t f = 0; f < frames.size(); ++f) {
        const Frame_Quality& frame = frames[f];
        // The frame number is the position in the vector; the first frame of GOP 0 with a
        // 5000-byte block starts "0,0,5000". Frames of one GOP repeat its whole block length, so
        // adding up that column overcounts the bytes.
        text += std::to_string(f) + "," + std::to_string(frame.gop_index) + "," + std::to_string(frame.gop_bytes);
        for (const Plane_Error& error : frame.error) text.append(",").append(format_psnr(psnr_of(error)));
        text += "\n";
    }
    return text;
}

}  // namespace swell
