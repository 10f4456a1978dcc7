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

}  // namespace kov::base
