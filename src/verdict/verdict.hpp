// Judging a candidate run of a check against the run on the unchanged tree.
//
// Failures are compared by key, not by exit code, so failures that already
// existed do not count against the change, and test names are understood
// well enough to accept the failures a test task declared as expected.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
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
    // A run that did not pass while no failure read from its output explains
    // it (a coverage floor, a session error, a hook, a time-out) still
    // failed: this failure stands for it, named after how the run ended
    // ("(exit status 1)", "(timed out)") with the output's last lines.
    std::optional<compress::Failure> unexplained() const;
    // The failures read from the output, then the unexplained one if any.
    std::vector<compress::Failure> failures() const;
    // Failure keys in order of first appearance, each once, the
    // unexplained failure's included.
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
    // New failures of tests the base run, cut short, never reached and that
    // no re-run on the original tree could settle.
    std::vector<std::string> Unreached;
    std::string Explanation;
    // Reason names at most kReasonNames failures. A reply that lists the
    // verdict's failures in fields of their own gives BriefReason instead,
    // which points at those fields rather than naming the failures again;
    // empty when Reason names none that such a reply lists.
    std::string BriefReason;

    // As stored in changes.diff_check: Retry and Explanation are not written.
    base::Json toJson() const;
};

inline constexpr size_t kMaxAllowedCases = 10;
inline constexpr size_t kReasonNames = 5;

// rerun, when given, is a run on the original tree of the candidate's new
// failures, made because the base run stopped before its runner's end: a
// test failing there too is no new failure. Fails only when the context
// ends first (the runs can hold tens of thousands of failures).
Result<Verdict> Judge(const Context& ctx, std::string_view type, const std::vector<std::string>& expected,
                      const Run& base, const Run& candidate, const Run* rerun = nullptr);

// The candidate's failures that may lie beyond a base run cut short: its new
// failures, when the base run did not reach its runner's end; empty
// otherwise. These are what a re-run on the original tree should settle.
std::vector<compress::Failure> Unsettled(const Run& base, const Run& candidate);

// The failures of a run without a base run, split into those the task
// expects and the others.
struct Split {
    std::vector<std::string> Expected;
    std::vector<std::string> Unexpected;
};
Result<Split> SplitExpected(const Context& ctx, const std::vector<std::string>& expected, const Run& run);

using NameSet = std::unordered_set<std::string>;
// Whether a failing test counts as expected: the list names it or its
// parent, its parent already failed on the base tree, or every one of its
// own failing sub-tests in fresh is expected. One name at a time; Judge and
// SplitExpected decide all their names in one pass.
bool Expected(const std::string& name, const std::vector<std::string>& expected, const NameSet& base,
              const NameSet& fresh);

// The first `most` names joined with ", " (each cut to a readable length),
// then " and %d more" for the rest: failure lists in texts that a host or a
// model reads.
std::string NameList(const std::vector<std::string>& names, size_t most = kReasonNames);

// The parent test of a sub-test ("TestX/case" → "TestX") or the function of
// a parametrised case ("test_a[1]" → "test_a"); the name itself otherwise.
// In a pytest node id only the part after the last "::" is reduced.
std::string TopLevel(std::string_view name);

}  // namespace kov::verdict
