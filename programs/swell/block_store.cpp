/*
 * Keeps a growing sequence of bytes, in memory up to a limit and in a temporary file after that,
 * and hands it back in the order it was appended. append chooses the place, spill creates the file
 * when first needed, and write_to replays the memory part and then the file part. Replaying
 * changes neither part, so it can be repeated.
 */
#include "programs/swell/block_store.h"

#include "programs/swell/program_error.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace swell {

namespace {

// 4 MiB, the largest piece handed to the writer at once and the cap on the read buffer.
constexpr size_t COPY_CHUNK = size_t{4} << 20;

std::string temporary_directory()
{
    const char* directory = std::getenv("TMPDIR");
    return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

}  // namespace

Block_Store::Block_Store(int64_t memory_limit) : memory_limit_(memory_limit) {}

Block_Store::~Block_Store()
{
    if (spill_descriptor_ >= 0) ::close(spill_descriptor_);
}

void Block_Store::append(std::span<const uint8_t> bytes)
{
    // Once anything has spilled, the rest follows it there, so that the order holds.
    if (!spilled() && memory_bytes_ + static_cast<int64_t>(bytes.size()) <= memory_limit_) {
        // A block is never split between the two places. With a limit of 100 and 80 bytes held, a
        // block of 30 goes to the file, and a later block of 5 follows it although it would fit.
        memory_.insert(memory_.end(), bytes.begin(), bytes.end());
        memory_bytes_ += static_cast<int64_t>(bytes.size());
        return;
    }
    spill(bytes);
}

void Block_Store::spill(std::span<const uint8_t> bytes)
{
    if (!spilled()) {
        spill_directory_ = temporary_directory();
        std::string pattern = spill_directory_ + "/swell-blocks.XXXXXX";
        spill_descriptor_ = mkstemp(pattern.data());
        if (spill_descriptor_ < 0)
            fail_with_errno("cannot create a temporary file in " + spill_directory_ + " for the GOP blocks", errno);
        // Unnamed from the start: nothing is left behind, however the process ends.
        unlink(pattern.c_str());
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(spill_descriptor_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            fail_with_errno("cannot write the temporary file in " + spill_directory_ + " for the GOP blocks", errno);
        done += static_cast<size_t>(n);
    }
    spilled_bytes_ += static_cast<int64_t>(bytes.size());
}

void Block_Store::write_to(const Write_Function& write) const
{
    for (size_t offset = 0; offset < memory_.size(); offset += COPY_CHUNK)
        write(memory_.data() + offset, std::min(COPY_CHUNK, memory_.size() - offset));
    if (!spilled()) return;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(spilled_bytes_, COPY_CHUNK)));
    for (int64_t offset = 0; offset < spilled_bytes_;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(spilled_bytes_ - offset, COPY_CHUNK));
        // pread leaves the file offset alone, so a later append still writes at the end. It may
        // return less than want, so offset advances by n.
        const ssize_t n = pread(spill_descriptor_, buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            fail_with_errno("cannot read the temporary file in " + spill_directory_ + " for the GOP blocks", errno);
        // Without this check, a file shorter than spilled_bytes_ would keep the loop running
        // forever, since offset would stop advancing.
        if (n == 0)
            throw Program_Error("the temporary file in " + spill_directory_ + " for the GOP blocks ended early");
        write(buffer.data(), static_cast<size_t>(n));
        offset += n;
    }
}

}  // namespace swell
