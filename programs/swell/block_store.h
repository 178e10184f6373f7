// The blocks an encode of unknown length holds back: block 0, which carries the GOP
// count and goes first in the file, is coded only once the input has ended, so every
// later block waits here. Blocks stay in memory up to a limit and go to an unnamed
// temporary file beyond it.
#pragma once
#include "swell/swell.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace swell {

// What a long clip keeps in memory before it spills: 16 GOPs of 1080p at 4 bits per
// pixel stay in memory.
inline constexpr int64_t BLOCK_STORE_MEMORY = int64_t{256} << 20;

class Block_Store {
public:
    explicit Block_Store(int64_t memory_limit = BLOCK_STORE_MEMORY);
    ~Block_Store();
    Block_Store(const Block_Store&) = delete;
    Block_Store& operator=(const Block_Store&) = delete;

    // Keeps the bytes after those already kept. Throws Program_Error when the
    // temporary file cannot be made or written.
    void append(std::span<const uint8_t> bytes);
    int64_t size() const { return memory_bytes_ + spilled_bytes_; }
    bool spilled() const { return spill_descriptor_ >= 0; }

    // Everything kept, in order, in pieces of at most a few MiB.
    void write_to(const Write_Function& write) const;

private:
    void spill(std::span<const uint8_t> bytes);

    int64_t memory_limit_;
    std::vector<uint8_t> memory_;
    int64_t memory_bytes_ = 0;
    int spill_descriptor_ = -1;
    std::string spill_directory_;
    int64_t spilled_bytes_ = 0;
};

}  // namespace swell
