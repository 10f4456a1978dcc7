#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace kov::base {
namespace {

TEST(Strings, EscapeControlsShowsWhatATerminalWouldObey) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"plain title, café ✓", "plain title, café ✓"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"\x1b[2J\x1b]0;pwned\x07", "\\x1b[2J\\x1b]0;pwned\\x07"},  // clear screen, window title, BEL
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b" "31m", "csi \\u009b31m"},  // a C1 control, valid UTF-8
        {"bare \x9b byte, cut \xe2\x9c", "bare \\x9b byte, cut \\xe2\\x9c"},
        {"C:\\path\\n", "C:\\path\\n"},  // backslashes stay as they are
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace kov::base
