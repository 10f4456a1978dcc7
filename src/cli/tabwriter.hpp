// Aligns tab-separated cells into columns: each column as wide as its widest
// cell plus the padding; the text after a line's last tab is not aligned.
#pragma once

#include <ostream>
#include <string>

namespace kov::cli {

class TabWriter {
public:
    TabWriter(std::ostream& out, size_t minWidth, size_t padding, char padChar)
        : out_(out), minWidth_(minWidth), padding_(padding), padChar_(padChar) {}

    void write(const std::string& text) { buf_ += text; }
    // Writes the aligned text; false when the stream failed.
    bool flush();

private:
    std::ostream& out_;
    size_t minWidth_;
    size_t padding_;
    char padChar_;
    std::string buf_;
};

}  // namespace kov::cli
