/*
 * Serves bytes from a file or standard input through one buffer, whose unread part runs from
 * buffer_start_ to buffer_end_. open must come first, since it sets the descriptor and sizes the
 * buffer. fill appends at buffer_end_, and the reading methods take from buffer_start_ and move
 * position_ by what they consume. The descriptor's own offset therefore runs ahead of position_ by
 * the unread bytes, so seek drops the buffer, while read_at leaves both alone.
 */
#include "programs/swell/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace swell {

namespace {

constexpr size_t BUFFER_BYTES = size_t{1} << 18;

}  // namespace

Input_File::~Input_File()
{
    // Standard input leaves owned_ false and so stays open after this object is gone.
    if (owned_ && descriptor_ >= 0) ::close(descriptor_);
}

void Input_File::open(const std::string& path)
{
    if (path == "-") {
        name_ = "standard input";
        descriptor_ = STDIN_FILENO;
    } else {
        name_ = path;
        do {
            descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (descriptor_ < 0 && errno == EINTR);
        if (descriptor_ < 0) fail_with_errno("cannot open " + name_, errno);
        owned_ = true;
    }
    struct stat info;
    if (fstat(descriptor_, &info) != 0) fail_with_errno("cannot open " + name_, errno);
    // Opening a directory with O_RDONLY succeeds, so it is refused here and not at the first read.
    if (S_ISDIR(info.st_mode)) fail_with_errno("cannot open " + name_, EISDIR);
    regular_ = S_ISREG(info.st_mode);
    if (regular_) {
        // Standard input may be a file some of which was read before this process began.
        const off_t start = lseek(descriptor_, 0, SEEK_CUR);
        origin_ = start < 0 ? 0 : start;
        // A file of 1000 bytes entered at offset 300 has size_ 700; an offset beyond the end gives
        // 0, not a negative size.
        size_ = std::max<int64_t>(0, int64_t{info.st_size} - origin_);
    }
    buffer_.resize(BUFFER_BYTES);
}

size_t Input_File::fill()
{
    // An empty buffer restarts at 0; unread bytes are moved down once the end is reached. A buffer
    // full of unread bytes would leave no room, and the 0 from read would look like the end of the
    // input, so callers must have space when they call.
    if (buffer_start_ == buffer_end_) {
        buffer_start_ = buffer_end_ = 0;
    } else if (buffer_end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + buffer_start_, buffer_end_ - buffer_start_);
        buffer_end_ -= buffer_start_;
        buffer_start_ = 0;
    }
    for (;;) {
        const ssize_t got = ::read(descriptor_, buffer_.data() + buffer_end_, buffer_.size() - buffer_end_);
        if (got >= 0) {
            buffer_end_ += static_cast<size_t>(got);
            return static_cast<size_t>(got);
        }
        if (errno != EINTR) fail_with_errno("cannot read " + name_, errno);
    }
}

size_t Input_File::read(uint8_t* data, size_t size)
{
    size_t done = std::min(size, buffer_end_ - buffer_start_);
    std::memcpy(data, buffer_.data() + buffer_start_, done);
    buffer_start_ += done;
    while (done < size) {
        // The buffer is empty here, as done < size means its bytes were all copied, so reading
        // past it keeps the order.
        if (size - done >= buffer_.size()) {
            // Large reads (whole frames) go straight to their destination.
            const ssize_t got = ::read(descriptor_, data + done, size - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail_with_errno("cannot read " + name_, errno);
            if (got == 0) break;
            done += static_cast<size_t>(got);
            continue;
        }
        if (fill() == 0) break;
        const size_t part = std::min(size - done, buffer_end_ - buffer_start_);
        std::memcpy(data + done, buffer_.data() + buffer_start_, part);
        buffer_start_ += part;
        done += part;
    }
    position_ += static_cast<int64_t>(done);
    return done;
}

int Input_File::read_byte()
{
    if (buffer_start_ == buffer_end_ && fill() == 0) return -1;
    ++position_;
    return buffer_[buffer_start_++];
}

size_t Input_File::peek(uint8_t* data, size_t size)
{
    // Whatever is peeked must fit in the buffer, so a request above 262144 bytes is cut to that.
    size = std::min(size, buffer_.size());
    while (buffer_end_ - buffer_start_ < size) {
        if (buffer_start_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + buffer_start_, buffer_end_ - buffer_start_);
            buffer_end_ -= buffer_start_;
            buffer_start_ = 0;
        }
        if (fill() == 0) break;
    }
    const size_t available = std::min(size, buffer_end_ - buffer_start_);
    std::memcpy(data, buffer_.data() + buffer_start_, available);
    return available;
}

int64_t Input_File::skip(int64_t count)
{
    if (count <= 0) return 0;
    const int64_t buffered = static_cast<int64_t>(buffer_end_ - buffer_start_);
    // At position 100 of 500, a skip of 1000 seeks to 500 and returns 400. A count within the
    // buffer needs no system call.
    if (regular_ && count > buffered) {
        const int64_t target = std::min(position_ + count, size_);
        const int64_t passed = target - position_;
        seek(target);
        return passed;
    }
    int64_t passed = 0;
    while (passed < count) {
        if (buffer_start_ == buffer_end_ && fill() == 0) break;
        const size_t part = static_cast<size_t>(std::min<int64_t>(count - passed, static_cast<int64_t>(buffer_end_ - buffer_start_)));
        buffer_start_ += part;
        passed += static_cast<int64_t>(part);
    }
    position_ += passed;
    return passed;
}

void Input_File::seek(int64_t position)
{
    if (!regular_ || lseek(descriptor_, static_cast<off_t>(origin_ + position), SEEK_SET) < 0)
        fail_with_errno("cannot seek in " + name_, regular_ ? errno : ESPIPE);
    // The buffered bytes belong to the old offset; kept, they would be read as if they stood at
    // the new position.
    buffer_start_ = buffer_end_ = 0;
    position_ = position;
}

size_t Input_File::read_at(int64_t position, uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // pread takes its own offset and leaves the descriptor's alone, so the next fill continues
        // where it would have.
        const ssize_t got = pread(descriptor_, data + done, size - done, static_cast<off_t>(origin_ + position) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail_with_errno("cannot read " + name_, errno);
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

}  // namespace swell
