// The two yes/no questions put to the transistor, and the line-wise cut that
// keeps their long parts within a token budget.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kov::gonka {

// text without its trailing newlines, cut at a line boundary so that the kept
// lines (each counted with a newline) stay within limit tokens; a cut text
// ends "\n… N more lines truncated".
std::string TruncateLines(std::string_view text, size_t limit);

// Whether the diff correctly and completely accomplishes the task, given how
// the check went. withheld names the changed files left out of the diff
// because they are under the secret masks; the question says so.
std::string ReadinessQuestion(std::string_view task, std::string_view diff, std::string_view check, bool passed,
                              std::string_view detail, const std::vector<std::string>& withheld = {});

struct RoutingFile {
    std::string Path;     // relative to the repository root
    std::string Content;  // the file's text
    bool Exists = false;  // whether the file exists now
};

// Whether the task can be done in one patch from the listed files.
std::string RoutingQuestion(std::string_view task, const std::vector<RoutingFile>& files);

}  // namespace kov::gonka
