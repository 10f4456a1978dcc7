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

TEST(Strings, Utf8LengthTakesOnlyStrictSequences) {
    const struct {
        std::string text;
        size_t at;
        size_t want;
    } cases[] = {
        {"a", 0, 1},
        {"\x7f", 0, 1},
        {"\xc3\xa9", 0, 2},
        {"x\xe2\x82\xac", 1, 3},
        {"\xf0\x9f\x98\x80", 0, 4},
        {"\xf4\x8f\xbf\xbf", 0, 4},         // U+10FFFF, the last code point
        {"\xed\x9f\xbf", 0, 3},              // U+D7FF, just below the surrogates
        {"\x80", 0, 0},                       // a continuation byte alone
        {"\xc3\xa9", 1, 0},                   // inside a character
        {"\xc3", 0, 0},                       // cut short
        {"\xe2\x82", 0, 0},
        {"\xf0\x9f\x98", 0, 0},
        {"\xc3(", 0, 0},                      // not followed by a continuation byte
        {"\xc0\xaf", 0, 0},                   // overlong "/"
        {"\xe0\x80\xaf", 0, 0},
        {"\xf0\x80\x80\xaf", 0, 0},
        {"\xed\xa0\x80", 0, 0},               // a UTF-16 surrogate
        {"\xf4\x90\x80\x80", 0, 0},           // past U+10FFFF
        {"\xf5\x80\x80\x80", 0, 0},
        {"\xff", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8Length(c.text, c.at), c.want) << testing::PrintToString(c.text) << " at " << c.at;
    }
}

}  // namespace
}  // namespace kov::base
