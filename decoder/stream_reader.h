// Reads a compressed stream front to back without decoding any picture: the stream
// header (the raw patch byte and rate, and the three coded size fields), then the
// chain of GOP blocks that the stored rate and the patch bytes alone describe. Bytes
// are pushed in as they arrive; each block comes out as a window holding every byte
// a decoder at the chosen budget can fetch of it, so a block can be decoded by
// itself, on any thread, exactly as if it were read from the whole stream.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/page_buffer.h"
#include "core/stream_format.h"
#include "decoder/arithmetic_decoder.h"
#include "swell/swell.hpp"

namespace swell {

// What a decoder fetches of a block, from its patch byte on. Its budget is checked
// after every step of the plane loop and it stops at the first check that finds
// bytes_read >= budget, so before the step that ends it bytes_read was below the
// budget, or the step was the first (after the raw bytes, the 16 code bits and the
// header fields). One decision renormalises at most 16 times: every slice of the
// interval is at least 1 wide (the code range exceeds every model total), and 16
// doublings take it past 32768, where it fits in no half. The longest step is a
// descendant step: the all-insignificant flag and the set symbol, then per child
// group its members' symbol and up to 8 sign bits.
inline constexpr int64_t MAX_SHIFTS_PER_DECISION = 16;
inline constexpr int64_t MAX_STEP_DECISIONS = 2 + 8 * (1 + 8);
inline constexpr int64_t MAX_STEP_BYTES = MAX_STEP_DECISIONS * MAX_SHIFTS_PER_DECISION / 8;
// Patch byte and rate, 16 code bits, 3 size fields and 7 GOP header fields.
inline constexpr int64_t HEADER_FETCH_BYTES = PATCH_BYTES + RATE_BYTES + 2 + 10 * MAX_SHIFTS_PER_DECISION / 8;

// Bytes from a block's start that a decoder stopping at `budget` may fetch.
int64_t fetch_bound(int64_t budget);

// The shortest block any encoder writes: its patch byte, the coded GOP header and
// the flush (block 0 also holds the raw rate and the coded stream header).
inline constexpr int64_t MIN_FIRST_BLOCK_LENGTH = 17;
inline constexpr int64_t MIN_BLOCK_LENGTH = 8;
// Bytes the stream header needs, which are also within block 0's first fetches.
inline constexpr int64_t STREAM_HEADER_BYTES = 16;
// After the last block, a decoder restarting there reads a patch byte and 16 code bits.
inline constexpr int64_t TAIL_FETCH_BYTES = PATCH_BYTES + 2;

// One block as the walk hands it out.
struct Block_Window {
    Gop_Block block;
    int32_t gop_patch = 0;                // the patch byte minus 128 (-129 past the end of the stream)
    std::optional<Error_Code> problem;    // found when the block is reached: too short, or outside the stream
    std::vector<uint8_t> bytes;           // from the patch byte on, up to the fetch bound or the end of the stream
    bool ends_stream = false;             // the stream ends where `bytes` ends
    bool is_tail = false;                 // the restart after the last block
};

class Stream_Walker {
public:
    // Input, as it arrives.
    void feed(const uint8_t* data, size_t size);
    void finish();
    bool finished() const { return ended_; }
    // How many more bytes the next step needs (0 once it can go on), and how many of
    // those are dropped unread, which a caller that can seek may pass with skipped().
    int64_t bytes_wanted() const;
    int64_t bytes_droppable() const;
    void skipped(int64_t count);

    // The header, once 16 bytes or the whole stream have arrived: false before.
    bool header_available() const;
    bool read_header();
    const Stream_Info& info() const { return info_; }
    // Sets how much of each block goes out with it: what a decoder at `budget` fetches.
    // Once a budget has been used (bytes of a block taken in or passed under it), a
    // different one is an invalid_argument.
    void set_budget(int64_t budget);
    bool budget_used() const { return budget_used_; }
    // The same for one block and those after it: false once the walk has begun to
    // drop that block's bytes, or has gone past it.
    bool set_budget_from(int32_t index, int64_t budget);
    bool budget_chosen() const { return budget_set_; }
    int64_t budget_of(int32_t index) const;
    // Starts again at block `index`, whose patch byte is at `offset`, once the header
    // is read: the bytes fed next are that block's and those after it.
    void restart_at(int32_t index, int64_t offset);

    // Block 0, 1, ... then the tail, each once it is complete.
    bool block_ready() const;
    Block_Window take_block();
    bool done() const { return stage_ == Stage::done; }
    int32_t next_index() const { return index_; }
    const std::vector<Gop_Block>& blocks() const { return blocks_; }
    int64_t bytes_received() const { return received_; }
    // Once every block has been taken: the bytes that arrived after the last one, the
    // tail first, which the walk holds without reading them.
    std::vector<uint8_t> bytes_after_blocks() const;
    // The input bytes held: what waits to be taken in, and the window. At most twice
    // what waits plus the window, however long the walk.
    int64_t bytes_held() const { return static_cast<int64_t>(queue_.size() + window_.size()); }

private:
    enum class Stage { header, blocks, done };
    void absorb();
    bool patch_known() const { return !window_.empty() || input_ended(); }
    bool input_ended() const { return ended_ && queue_.size() == queue_start_; }
    int32_t current_patch() const;
    int64_t current_length() const;
    int64_t current_window() const;

    Stage stage_ = Stage::header;
    Stream_Info info_;
    bool budget_set_ = false;
    bool budget_used_ = false;
    int64_t window_budget_ = 0;
    std::vector<std::pair<int32_t, int64_t>> later_budgets_;  // (first block, budget), by block
    int32_t index_ = 0;          // the block being gathered; gop_count is the tail
    int64_t block_offset_ = 0;   // its patch byte in the stream
    std::vector<uint8_t> window_;
    int64_t dropped_ = 0;        // bytes of the block passed beyond its window
    std::vector<uint8_t> queue_; // arrived, not yet absorbed
    size_t queue_start_ = 0;
    int64_t received_ = 0;
    bool ended_ = false;
    std::vector<Gop_Block> blocks_;
};

// Pulls bytes from a source into a walker, as few as each step needs, passing over
// the bytes the walker drops with the source's skip where it can.
struct Stream_Pull {
    Stream_Pull(const Read_Function& read_function, const Skip_Function& skip_function)
        : read(read_function), skip(skip_function)
    {
    }
    const Read_Function& read;
    const Skip_Function& skip;
    bool can_skip = true;
    Page_Buffer buffer;

    template <class Ready>
    void until(Stream_Walker& walker, Ready&& ready)
    {
        while (!ready() && !walker.finished()) step(walker);
    }
    void step(Stream_Walker& walker);
};

// Starts a decoder on a window's code: past the raw bytes, the 16 code bits, then in
// block 0 the stream header's fields, which it returns. The tail starts as a block
// without a rate.
Stream_Fields start_block_code(Arithmetic_Decoder& decoder, const Block_Window& window, bool ends_stream);

// The GOP header at the start of a block's code, read from a window (block 0's with
// the stream header's fields first).
Gop_Header read_gop_header(const Block_Window& window);

}  // namespace swell
