#include "cli/tabwriter.hpp"

#include <vector>

#include "base/strings.hpp"

namespace kov::cli {

namespace {

// Width in characters: UTF-8 continuation bytes do not count.
size_t width(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

bool TabWriter::flush() {
    std::vector<std::vector<std::string_view>> lines;
    for (auto line : base::split(buf_, '\n')) lines.push_back(base::split(line, '\t'));
    const bool endsWithNewline = !buf_.empty() && buf_.back() == '\n';
    if (endsWithNewline) lines.pop_back();

    // A column block is a run of consecutive lines that all have a cell in
    // that column; every block gets its own width.
    std::vector<std::vector<size_t>> widths(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) widths[i].resize(lines[i].size() ? lines[i].size() - 1 : 0);
    for (size_t i = 0; i < lines.size(); ++i) {
        for (size_t col = 0; col < widths[i].size(); ++col) {
            if (widths[i][col] != 0) continue;
            size_t end = i;
            size_t w = minWidth_;
            while (end < lines.size() && col < widths[end].size()) {
                w = std::max(w, width(lines[end][col]) + padding_);
                ++end;
            }
            for (size_t k = i; k < end; ++k) widths[k][col] = w;
        }
    }

    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& cells = lines[i];
        for (size_t col = 0; col < cells.size(); ++col) {
            out += cells[col];
            if (col + 1 < cells.size()) out.append(widths[i][col] - width(cells[col]), padChar_);
        }
        if (i + 1 < lines.size() || endsWithNewline) out += '\n';
    }
    buf_.clear();
    out_ << out;
    out_.flush();
    return static_cast<bool>(out_);
}

}  // namespace kov::cli
