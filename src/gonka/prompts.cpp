/*
 * Builds the two prompt texts that ask a yes/no question about a change. TruncateLines cuts long
 * text at a line boundary using a running token count. ReadinessQuestion lays out the task, a diff
 * limited to 6000 tokens, any withheld files and the check result. RoutingQuestion lists the files
 * with their line counts, followed by their contents limited to 4000 tokens.
 */
#include "gonka/prompts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "tokens/tokens.hpp"

namespace kov::gonka {
namespace {

constexpr size_t kDiffBudget = 6000;
constexpr size_t kRoutingBodyBudget = 4000;

}  // namespace

std::string TruncateLines(std::string_view text, size_t limit) {
    while (text.ends_with('\n')) text.remove_suffix(1);
    const auto lines = base::split(text, '\n');
    size_t sum = 0;
    std::string line;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Counted one line at a time, so a long input is not encoded past the cut.
        line.assign(lines[i]);
        line += '\n';
        sum += tokens::Count(line);
        if (sum > limit) {
            std::string kept(text.substr(0, static_cast<size_t>(lines[i].data() - text.data())));
            if (!kept.empty()) kept.pop_back();  // the newline before the cut line
            return kept + fmt::format("\n… {} more lines truncated", lines.size() - i);
        }
    }
    return std::string(text);
}

std::string ReadinessQuestion(std::string_view task, std::string_view diff, std::string_view check, bool passed,
                              std::string_view detail, const std::vector<std::string>& withheld) {
    std::string status = passed ? "passed" : "failed";
    // detail, when given, follows the verdict in brackets, as in "failed (exit 1)".
    if (!detail.empty()) status += " (" + std::string(detail) + ")";
    std::string p;
    p += "TASK:\n";
    p += base::trimSpace(task);
    p += "\n\n";
    p += "PROPOSED CHANGE (unified diff):\n```diff\n";
    p += TruncateLines(diff, kDiffBudget);
    p += "\n```\n";
    if (!withheld.empty()) {
        p += "WITHHELD: the changes to " + base::join(withheld, ", ") +
             " are not shown (secret files never leave this machine).\n";
    }
    p += "\n";
    p += "CHECK `";
    p += check;
    p += "`: ";
    p += status;
    p += ".\n\n";
    p += "QUESTION: Does this change correctly and completely accomplish the task, including edge cases, without "
         "breaking existing behaviour? Answer Yes or No.";
    return p;
}

std::string RoutingQuestion(std::string_view task, const std::vector<RoutingFile>& files) {
    std::vector<std::string> list;
    std::string body;
    for (const auto& f : files) {
        if (f.Exists) {
            // Lines are counted as newlines plus one, so one line of text without a newline counts
            // as 1.
            const auto lines = std::count(f.Content.begin(), f.Content.end(), '\n') + 1;
            list.push_back(fmt::format("{} ({} lines)", f.Path, lines));
            body += "=== " + f.Path + " ===\n" + f.Content + "\n";
        } else {
            // A file that does not exist yet is listed as new and adds no body.
            list.push_back(f.Path + " (new)");
        }
    }
    std::string p;
    p += "TASK: ";
    p += base::trimSpace(task);
    p += "\n";
    p += "FILES: ";
    p += base::join(list, ", ");
    p += "\n";
    // All file contents are cut together against one budget, so the files listed last are the
    // first to be dropped.
    p += TruncateLines(body, kRoutingBodyBudget);
    p += "\n";
    p += "QUESTION: Can this change be made correctly in a single patch using only these files? Answer Yes or No.";
    return p;
}

}  // namespace kov::gonka
