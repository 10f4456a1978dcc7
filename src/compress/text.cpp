// The rendered text of a result: a header, then the failures (one line each,
// or grouped by file and rule for lint tools) or the fallback tail.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "compress/internal.hpp"

namespace kov::compress {

// A failure without a test name is known by its file and message together.
std::string Key(const Failure& failure) {
    if (!failure.Test.empty()) return failure.Test;
    return failure.File + ": " + failure.Msg;
}

std::string failureLine(const Failure& f) {
    std::vector<std::string> words;
    if (!f.Test.empty() && f.Test != f.File) words.push_back(f.Test);
    if (!f.File.empty()) {
        std::string loc = f.File;
        if (f.Line > 0) loc += fmt::format(":{}", f.Line);
        loc += ":";
        words.push_back(std::move(loc));
    }
    if (!f.Msg.empty()) words.push_back(f.Msg);
    return base::join(words, " ");
}

std::vector<std::string> groupedLines(const std::vector<Failure>& failures) {
    struct Group {
        const Failure* first;
        std::vector<int> lines;
    };
    std::vector<Group> groups;
    // Lint failures are grouped by file and rule, and Test holds the rule; the views point into
    // failures, which outlive the map.
    std::map<std::pair<std::string_view, std::string_view>, size_t> index;
    for (const auto& f : failures) {
        auto [it, fresh] = index.emplace(std::pair<std::string_view, std::string_view>(f.File, f.Test), groups.size());
        if (fresh) groups.push_back({&f, {}});
        groups[it->second].lines.push_back(f.Line);
    }
    std::vector<std::string> out;
    out.reserve(groups.size());
    for (auto& g : groups) {
        std::sort(g.lines.begin(), g.lines.end());
        if (g.lines.size() == 1) {
            out.push_back(fmt::format("{}:{}: {} — {}", g.first->File, g.lines[0], g.first->Test, g.first->Msg));
        } else {
            out.push_back(fmt::format("{}: {} ×{} — {}; lines {}", g.first->File, g.first->Test, g.lines.size(),
                                      g.first->Msg, fmt::join(g.lines, " ")));
        }
    }
    return out;
}

std::vector<const Failure*> Shown(const std::vector<Failure>& failures) {
    std::set<std::string_view> tests;
    for (const auto& f : failures) {
        if (!f.Test.empty()) tests.insert(f.Test);
    }
    std::vector<const Failure*> out;
    out.reserve(failures.size());
    for (const auto& f : failures) {
        // A bare test, with no file or message, is dropped when a sub-test of it also failed,
        // since the sub-test says more.
        if (f.File.empty() && f.Msg.empty() && !f.Test.empty()) {
            std::string prefix = f.Test + "/";
            // In the sorted set the first name not below "TestA/" is a sub-test exactly when it
            // starts with that prefix.
            auto it = tests.lower_bound(prefix);
            if (it != tests.end() && it->starts_with(prefix)) continue;
        }
        out.push_back(&f);
    }
    return out;
}

std::string Text(const Result& r) {
    std::string out = r.Runner.empty() ? "output" : r.Runner;
    if (r.BuildFailed) out += " [build failed]";
    if (!r.Summary.empty()) out += ": " + r.Summary;
    out += "\n";
    // A failed build already shows in the header, so its stop reason is not repeated.
    if (!r.Complete && !r.BuildFailed) out += "stopped early: " + r.Stopped + "\n";
    // Unparsed output shows only its tail, with no failures or warning count.
    if (!r.Parsed) {
        for (const auto& line : r.Tail) out += line + "\n";
        return out;
    }
    if (r.Grouped) {
        for (const auto& line : groupedLines(r.Failures)) out += line + "\n";
    } else {
        for (const Failure* f : Shown(r.Failures)) {
            out += failureLine(*f) + "\n";
            for (const auto& frame : f->Stack) out += "  " + frame + "\n";
        }
    }
    if (r.Warnings > 0) out += fmt::format("warnings: {}\n", r.Warnings);
    return out;
}

}  // namespace kov::compress
