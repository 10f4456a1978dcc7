// Judging a candidate run of a check against the run on the unchanged tree.
//
// Failures are compared by key, not by exit code, so failures that already
// existed do not count against the change, and test names are understood
// well enough to accept the failures a test task declared as expected.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.hpp"
#include "compress/compress.hpp"

namespace kov::verdict {

// One run of a check as the engine passes it.
struct Run {
    compress::Result Res;
    int Exit = 0;  // -1 after a time-out
    bool TimedOut = false;

    bool Passed() const { return !TimedOut && Exit == 0; }
    // The failures can be trusted: the parser recognised the output, or
    // there was nothing to recognise.
    bool readable() const { return !TimedOut && (Res.Parsed || Exit == 0); }
    // Failure keys in order of first appearance, each once.
    std::vector<std::string> keys() const;
};

struct Verdict {
    bool OK = false;
    std::string Mode;  // "diff" or "whole"
    bool Retry = false;
    bool Compile = false;
    std::string Reason;
    std::vector<std::string> BaseFailures;
    std::vector<std::string> NewFailures;
    std::vector<std::string> Fixed;
    std::vector<std::string> Allowed;
    std::vector<std::string> AllowedCases;  // at most kMaxAllowedCases
    std::string Explanation;

    // As stored in changes.diff_check: Retry and Explanation are not written.
    base::Json toJson() const;
};

inline constexpr size_t kMaxAllowedCases = 10;

Verdict Judge(std::string_view type, const std::vector<std::string>& expected, const Run& base, const Run& candidate);

// The failures of a run without a base run, split into those the task
// expects and the others.
struct Split {
    std::vector<std::string> Expected;
    std::vector<std::string> Unexpected;
};
Split SplitExpected(const std::vector<std::string>& expected, const Run& run);

using NameSet = std::unordered_set<std::string>;
bool Expected(const std::string& name, const std::vector<std::string>& expected, const NameSet& base,
              const NameSet& fresh);

// The parent test of a sub-test ("TestX/case" → "TestX") or the function of
// a parametrised case ("test_a[1]" → "test_a"); the name itself otherwise.
// In a pytest node id only the part after the last "::" is reduced.
std::string TopLevel(std::string_view name);

}  // namespace kov::verdict
