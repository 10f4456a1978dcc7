/*
 * Streams a file's lines through one growable buffer. next searches only the bytes not yet scanned
 * for "\n". When it finds none, it calls fill, which slides a partial line to the front or doubles
 * the buffer up to one byte past maxLine, then reads more. A line that outgrows that limit is
 * discarded as it streams, and the reader resumes at the line after it.
 */
#include "meter/lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kov::meter {

LineReader::LineReader(base::UniqueFd fd, size_t firstBuffer, size_t maxLine)
    : fd_(std::move(fd)), maxLine_(maxLine), buf_(std::min(firstBuffer, maxLine) + kLinePadding) {}

size_t LineReader::capacity() const { return buf_.size() - kLinePadding; }

bool LineReader::fill() {
    if (eof_) return false;
    // Sliding happens only when the buffer is full. Otherwise the read goes into the free tail.
    if (begin_ > 0 && end_ == capacity()) {
        // Slide the partial line to the front before growing.
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity()) {
        // Growth is capped at maxLine_ + 1, so a line one byte too long still fits in the buffer
        // and can be detected. With capacity 4096 and maxLine 10000, the sizes go 4096, 8192,
        // 10001.
        const size_t grown = std::min(capacity() * 2, maxLine_ + 1);
        if (grown <= capacity()) return false;
        buf_.resize(grown + kLinePadding);
    }
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf_.data() + end_, capacity() - end_);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        // A return of zero, or any error other than EINTR, ends the file.
        eof_ = true;
        return false;
    }
}

LineReader::Status LineReader::next(std::string_view& line) {
    bool tooLong = false;
    for (;;) {
        const char* start = buf_.data() + begin_;
        const size_t have = end_ - begin_;
        const void* nl = scanned_ < have ? std::memchr(start + scanned_, '\n', have - scanned_) : nullptr;
        if (nl) {
            const size_t len = static_cast<const char*>(nl) - start;
            begin_ += len + 1;
            scanned_ = 0;
            ++lines_;
            if (tooLong) return Status::TooLong;
            line = std::string_view(start, len);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            return Status::Line;
        }
        scanned_ = have;
        // The buffered bytes of the long line are dropped and the search goes on in fresh data
        // until a "\n". The line is counted once and reported once as TooLong.
        if (have > maxLine_) {
            // Pass over the rest of this line without keeping it.
            tooLong = true;
            begin_ = end_ = scanned_ = 0;
        }
        if (!fill()) {
            // A trailing long line with no "\n" is still reported once as TooLong.
            if (eof_ && (end_ > begin_ || tooLong)) {
                // The last line has no "\n".
                line = std::string_view(buf_.data() + begin_, end_ - begin_);
                begin_ = end_;
                scanned_ = 0;
                ++lines_;
                if (tooLong) return Status::TooLong;
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                return Status::Line;
            }
            return Status::End;
        }
    }
}

}  // namespace kov::meter
