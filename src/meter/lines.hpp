// A line reader for large JSON-lines logs: the file is streamed through one
// buffer that starts small and grows only as far as the longest line needs,
// so memory does not depend on the size of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

namespace kov::meter {

// Bytes readable after every line handed out, for parsers that read ahead in
// whole vector words.
inline constexpr size_t kLinePadding = 64;

class LineReader {
public:
    LineReader(base::UniqueFd fd, size_t firstBuffer, size_t maxLine);

    enum class Status { Line, TooLong, End };
    // The next line without its "\n" (and without a "\r" before it). A line
    // longer than maxLine is passed over up to its end and reported as
    // TooLong, once; reading goes on after it. A read error ends the file.
    Status next(std::string_view& line);

    // Physical lines handed out or passed over so far.
    size_t lineNumber() const { return lines_; }

private:
    bool fill();  // reads more into the buffer; false at the end or on error
    size_t capacity() const;

    base::UniqueFd fd_;
    size_t maxLine_;
    std::vector<char> buf_;  // data plus kLinePadding
    size_t begin_ = 0;        // start of the unread data
    size_t end_ = 0;          // end of the data read
    size_t scanned_ = 0;      // bytes from begin_ already known to hold no "\n"
    bool eof_ = false;
    size_t lines_ = 0;
};

// Streams the lines of the file at path to fn(line, physical line number),
// which returns true for a line that mattered and could not be read. Returns
// how many lines were such or too long; a file that cannot be opened has
// none.
template <class Fn>
int64_t forEachLine(const std::string& path, size_t firstBuffer, size_t maxLine, Fn&& fn);

}  // namespace kov::meter

#include <fcntl.h>

namespace kov::meter {

template <class Fn>
int64_t forEachLine(const std::string& path, size_t firstBuffer, size_t maxLine, Fn&& fn) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    LineReader reader(std::move(fd), firstBuffer, maxLine);
    int64_t skipped = 0;
    std::string_view line;
    for (auto st = reader.next(line); st != LineReader::Status::End; st = reader.next(line)) {
        if (st == LineReader::Status::TooLong || fn(line, reader.lineNumber())) ++skipped;
    }
    return skipped;
}

}  // namespace kov::meter
