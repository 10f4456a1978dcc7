// Small text helpers used everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kov::base {

std::string_view trimSpace(std::string_view s);
std::string trim(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);
std::vector<std::string> splitLines(std::string_view s);  // on "\n", a final empty piece dropped
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string toLower(std::string_view s);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
bool contains(std::string_view s, std::string_view part);
// %q of the conventions: double quotes, backslash escapes for quotes,
// backslashes and control characters.
std::string quote(std::string_view s);
// Text as a terminal may show it. Control characters become visible escapes
// (\n, \r, \t, \x1b, and \u009b for the C1 controls) and bytes that are not
// UTF-8 become \xNN, so that text from outside cannot clear the screen, set
// the window title, break tab-aligned columns or forge a line. Everything
// else, backslashes included, is kept as it is.
std::string escapeControls(std::string_view s);
// The byte length of the UTF-8 character at s[at], or 0 when the bytes there
// are not one (a stray continuation byte, a sequence cut short, an overlong
// form, a surrogate, a value past U+10FFFF).
size_t utf8Length(std::string_view s, size_t at);
// The text in at most `bytes` bytes: whole when it fits, else cut before a
// character boundary and ended with an ellipsis (…), which counts in the
// bytes. For names and lines of outside text in replies.
std::string clipBytes(std::string_view s, size_t bytes);

}  // namespace kov::base
