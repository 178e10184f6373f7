/*
 * Cuts a compressed stream, pushed in as chunks of varying size, into one window of bytes per
 * block. Bytes go from feed through the queue to absorb, which keeps or drops them as the stage,
 * the budget and the patch byte dictate; take_block then hands the window out and moves on to the
 * next block. The order is read_header, a budget, then take_block whenever block_ready holds.
 * Bytes that come too early wait in the queue, and feed, finish, the budget setters and take_block
 * call absorb to move them on. Stream_Pull drives this walk from a read function.
 */
#include "decoder/stream_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/codec_error.h"
#include "core/numeric.h"
#include "core/pipeline.h"
#include "core/stream_format.h"
#include "decoder/arithmetic_decoder.h"

namespace swell {

int64_t fetch_bound(int64_t budget)
{
    // The header is fetched before the first budget check, so a tiny budget still costs that much.
    // One whole step may follow the last check that passed: a budget of 1000 gives 1000 + 148 =
    // 1148.
    return std::max(budget, HEADER_FETCH_BYTES) + MAX_STEP_BYTES;
}

void Stream_Walker::feed(const uint8_t* data, size_t size)
{
    if (size == 0) return;
    // The bytes taken in go once they are at least half the queue, so a steady backlog
    // never makes the queue hold everything that was fed.
    if (queue_start_ > 0 && queue_start_ >= queue_.size() - queue_start_) {
        // With 100 bytes queued and 60 taken in, 60 >= 40 and the 40 left move down; with 40 taken
        // in nothing moves. An erase thus never moves more bytes than were consumed since the last
        // one.
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_start_));
        queue_start_ = 0;
    }
    queue_.insert(queue_.end(), data, data + size);
    received_ += static_cast<int64_t>(size);
    absorb();
}

void Stream_Walker::finish()
{
    ended_ = true;
    absorb();
}

void Stream_Walker::skipped(int64_t count)
{
    // Skipped bytes never pass through the queue, so both counts are advanced here as absorb and
    // feed would have done; block_ready relies on dropped_ to see the block's end.
    dropped_ += count;
    received_ += count;
}

int32_t Stream_Walker::current_patch() const
{
    // A patch byte past the end of the stream reads as the end-of-file value, -1.
    return window_.empty() ? -1 - PATCH_BIAS : overshoot_of_patch(window_[0]);
}

int64_t Stream_Walker::current_length() const
{
    // Means something only once the patch byte is in the window. With a stored budget of 1000, a
    // patch of -8 gives a block of 992 bytes.
    return info_.gop_budget + current_patch();
}

int64_t Stream_Walker::current_window() const
{
    return index_ == info_.gop_count ? TAIL_FETCH_BYTES : fetch_bound(budget_of(index_));
}

int64_t Stream_Walker::budget_of(int32_t index) const
{
    // The list is sorted by first block, so the last entry not past index wins. With a base of 500
    // and entries (3, 800) and (7, 200), block 2 gets 500, block 5 gets 800 and block 7 gets 200.
    int64_t budget = window_budget_;
    for (const auto& [first, later] : later_budgets_) {
        if (first > index) break;
        budget = later;
    }
    return budget;
}

// Moves queued bytes into the window, or past it, as far as the block being gathered
// takes them.
void Stream_Walker::absorb()
{
    // Each pass moves one run and then looks again, since the patch byte just taken in can change
    // where the next bytes go. A room of 0 leaves the rest queued: the window is complete, no
    // budget is set yet, or the walk is done.
    for (;;) {
        const size_t available = queue_.size() - queue_start_;
        if (available == 0) return;
        int64_t room = 0;
        bool drop = false;
        if (stage_ == Stage::header) {
            room = STREAM_HEADER_BYTES - static_cast<int64_t>(window_.size());
        } else if (stage_ == Stage::blocks && budget_set_) {
            const int64_t window = current_window();
            if (window_.empty()) {
                room = 1;  // the patch byte first: it tells how long the block is
            } else if (static_cast<int64_t>(window_.size()) < window) {
                room = window - static_cast<int64_t>(window_.size());
            } else if (index_ < info_.gop_count && current_length() > window &&
                       dropped_ < current_length() - window) {
                room = current_length() - window - dropped_;
                drop = true;
            }
        }
        if (room <= 0) return;
        // From here on set_budget refuses a different value, because bytes were already sorted
        // under this one.
        if (stage_ == Stage::blocks) budget_used_ = true;
        const size_t n = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(available)));
        const uint8_t* from = queue_.data() + queue_start_;
        if (drop) {
            dropped_ += static_cast<int64_t>(n);
        } else {
            window_.insert(window_.end(), from, from + n);
        }
        queue_start_ += n;
    }
}

int64_t Stream_Walker::bytes_wanted() const
{
    if (ended_ || stage_ == Stage::done) return 0;
    if (queue_.size() != queue_start_) return 0;  // what is queued waits for the next step
    if (stage_ == Stage::header) return std::max<int64_t>(0, STREAM_HEADER_BYTES - static_cast<int64_t>(window_.size()));
    if (!budget_set_) return 0;
    const int64_t window = current_window();
    // Asks for the whole window at once, though absorb takes the patch byte by itself. If the
    // block proves shorter, the surplus becomes the start of the next one.
    if (window_.empty()) return window;
    if (static_cast<int64_t>(window_.size()) < window) return window - static_cast<int64_t>(window_.size());
    return bytes_droppable();
}

int64_t Stream_Walker::bytes_droppable() const
{
    if (stage_ != Stage::blocks || !budget_set_ || window_.empty() || index_ >= info_.gop_count) return 0;
    const int64_t window = current_window();
    if (static_cast<int64_t>(window_.size()) < window || current_length() <= window) return 0;
    return std::max<int64_t>(0, current_length() - window - dropped_);
}

bool Stream_Walker::header_available() const
{
    return stage_ != Stage::header || static_cast<int64_t>(window_.size()) >= STREAM_HEADER_BYTES || input_ended();
}

bool Stream_Walker::read_header()
{
    if (stage_ != Stage::header) return true;
    if (static_cast<int64_t>(window_.size()) < STREAM_HEADER_BYTES && !input_ended()) return false;
    const int64_t raw_bytes = raw_block_bytes(true);
    if (static_cast<int64_t>(window_.size()) < raw_bytes) fail(Error_Code::compressed_file_too_short);

    info_.rate = read_rate_bytes(window_.data() + PATCH_BYTES);
    Arithmetic_Decoder decoder;
    start_window(decoder, window_.data(), static_cast<int64_t>(window_.size()), input_ended(), raw_bytes);
    start_decoder(decoder);
    const Stream_Fields fields = read_stream_fields([&](int32_t bits) { return decode_bits(decoder, bits); });
    info_.height = fields.height;
    info_.width = fields.width;
    info_.gop_count = fields.gop_count;
    // The encoder writes only finite positive rates whose budget is an int32.
    const float rate = info_.rate;
    // Written as a negation so that NaN, which fails every comparison, is rejected too. The budget
    // is computed only after this check.
    if (!(rate > 0.0f) || !std::isfinite(rate) || !budget_fits_int32(info_.height, info_.width, rate))
        fail(Error_Code::invalid_encoded_rate);
    info_.gop_budget = gop_budget_for(info_.height, info_.width, rate);
    // The header bytes stay in window_, because they are also the first bytes of block 0 and go
    // out again with it.
    stage_ = Stage::blocks;
    index_ = 0;
    block_offset_ = 0;
    return true;
}

void Stream_Walker::set_budget(int64_t budget)
{
    if (budget_used_ && budget != window_budget_) fail(Error_Code::invalid_argument);
    window_budget_ = budget;
    budget_set_ = true;
    absorb();
}

bool Stream_Walker::set_budget_from(int32_t index, int64_t budget)
{
    if (!budget_set_) {
        if (index != 0) return false;
        set_budget(budget);
        return true;
    }
    if (index < index_ || stage_ == Stage::done) return false;
    // The block being gathered may still take another window if nothing of it was
    // dropped and what it holds fits the new one.
    if (index == index_ && index_ < info_.gop_count &&
        (dropped_ > 0 || static_cast<int64_t>(window_.size()) > fetch_bound(budget)))
        return false;
    while (!later_budgets_.empty() && later_budgets_.back().first >= index) later_budgets_.pop_back();
    // Entries at or after index were popped, which keeps the list sorted and lets the newest call
    // win: (5, 600) turns (3, 800), (7, 200) into (3, 800), (5, 600).
    later_budgets_.emplace_back(index, budget);
    absorb();
    return true;
}

void Stream_Walker::restart_at(int32_t index, int64_t offset)
{
    // An index equal to gop_count is allowed and restarts at the tail. Budgets already set stay in
    // force.
    if (stage_ == Stage::header || index < 0 || index > info_.gop_count) fail(Error_Code::invalid_argument);
    stage_ = Stage::blocks;
    index_ = index;
    block_offset_ = offset;
    window_.clear();
    dropped_ = 0;
    queue_.clear();
    queue_start_ = 0;
    received_ = offset;
    ended_ = false;
    while (!blocks_.empty() && blocks_.back().gop_index >= index) blocks_.pop_back();
}

bool Stream_Walker::block_ready() const
{
    if (stage_ != Stage::blocks || !budget_set_) return false;
    // With no more input to come, even a partial block is ready; take_block decides whether it is
    // a problem.
    if (input_ended()) return true;
    const int64_t window = current_window();
    if (static_cast<int64_t>(window_.size()) < window) return false;
    if (index_ == info_.gop_count) return true;
    const int64_t length = current_length();
    // A block that is too short to hold anything needs no more than its window.
    const int64_t shortest = index_ == 0 ? MIN_FIRST_BLOCK_LENGTH : MIN_BLOCK_LENGTH;
    if (length < shortest || length <= window) return true;
    return dropped_ >= length - window;
}

Block_Window Stream_Walker::take_block()
{
    if (!block_ready()) fail(Error_Code::internal_fault);
    budget_used_ = true;
    Block_Window out;
    const int64_t window = current_window();
    const int64_t have = static_cast<int64_t>(window_.size());
    out.is_tail = index_ == info_.gop_count;
    out.gop_patch = current_patch();
    out.block.gop_index = index_;
    out.block.offset = block_offset_;
    out.block.length = info_.gop_budget + out.gop_patch;
    out.block.overshoot = out.gop_patch;
    out.ends_stream = input_ended() && have <= window && dropped_ == 0;
    // The window can hold more than this block's share: bytes left over from the last block may
    // exceed the few the tail needs.
    const int64_t keep = std::min(have, window);
    out.bytes.assign(window_.begin(), window_.begin() + keep);

    if (out.is_tail) {
        stage_ = Stage::done;
        window_.clear();
        return out;
    }
    const int64_t length = out.block.length;
    const int64_t shortest = index_ == 0 ? MIN_FIRST_BLOCK_LENGTH : MIN_BLOCK_LENGTH;
    // The end of the block lies inside what arrived, or among the bytes passed.
    const bool inside = length <= have || (have >= window && dropped_ >= length - window);
    if (length < 1) {
        out.problem = Error_Code::block_shorter_than_one_byte;
    } else if (length < shortest) {
        out.problem = Error_Code::block_shorter_than_header;
    } else if (!inside) {
        out.problem = Error_Code::block_outside_file;
    }
    if (out.problem) {
        // Without a valid length the start of the next block is unknown, so the walk ends here.
        stage_ = Stage::done;
        return out;
    }
    blocks_.push_back(out.block);
    // The next block starts where this one ends, wherever a decoder stopped inside it.
    if (length <= have) {
        // With 1148 bytes held and a length of 992, the last 156 already belong to the next block
        // and stay, its patch byte first.
        window_.erase(window_.begin(), window_.begin() + length);
    } else {
        window_.clear();
    }
    block_offset_ += length;
    dropped_ = 0;
    index_ += 1;
    // Runs after index_ and dropped_ have moved on, so queued bytes are sorted for the new block.
    absorb();
    return out;
}

std::vector<uint8_t> Stream_Walker::bytes_after_blocks() const
{
    // Must be called before the tail is taken, since taking it clears the window and ends the
    // stage.
    if (stage_ != Stage::blocks || index_ != info_.gop_count) fail(Error_Code::internal_fault);
    std::vector<uint8_t> bytes = window_;
    bytes.insert(bytes.end(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_start_), queue_.end());
    return bytes;
}

void Stream_Pull::step(Stream_Walker& walker)
{
    const int64_t drop = walker.bytes_droppable();
    if (drop > 0 && skip && can_skip) {
        const int64_t passed = skip(drop);
        if (passed > drop) fail(Error_Code::invalid_argument);
        // A negative result means the source cannot skip: can_skip goes false and the bytes are
        // read instead, now and later. A short skip means the source ended.
        if (passed >= 0) {
            walker.skipped(passed);
            if (passed < drop) walker.finish();
            return;
        }
        can_skip = false;
    }
    constexpr int64_t CHUNK = int64_t{1} << 20;
    // At least one byte is requested even when none is wanted, because a read of 0 bytes is taken
    // as the end of the input.
    const int64_t want = std::clamp<int64_t>(walker.bytes_wanted(), 1, CHUNK);
    buffer.resize(static_cast<size_t>(want));
    const size_t got = read_some(read, buffer.data(), buffer.size());
    if (got == 0) {
        walker.finish();
    } else {
        walker.feed(buffer.data(), got);
    }
}

Stream_Fields start_block_code(Arithmetic_Decoder& decoder, const Block_Window& window, bool ends_stream)
{
    // In a stream of no blocks the tail has index 0 too, but carries no rate or size fields, hence
    // the second test.
    const bool first = window.block.gop_index == 0 && !window.is_tail;
    start_window(decoder, window.bytes.data(), static_cast<int64_t>(window.bytes.size()), ends_stream,
                 raw_block_bytes(first));
    start_decoder(decoder);
    if (!first) return {};
    return read_stream_fields([&](int32_t bits) { return decode_bits(decoder, bits); });
}

Gop_Header read_gop_header(const Block_Window& window)
{
    Arithmetic_Decoder decoder;
    decoder.past_end_limit = INT32_MAX;
    // Block 0's stream fields are decoded and discarded here, which leaves the decoder at the GOP
    // fields. The decoder is local, so the window can be decoded again from its start.
    start_block_code(decoder, window, true);
    return read_gop_fields([&](int32_t bits) { return decode_bits(decoder, bits); });
}

}  // namespace swell
