// Check-output compression: the raw combined output of one check run becomes
// a short Result (runner, summary, failures with file and line) or, when no
// parser recognises it, a de-duplicated and clipped tail of the output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kov::compress {

// One failing test, compile error or lint finding.
struct Failure {
    std::string Test;                // test name, rule code or error code; may be empty
    std::string File;                // relative to the run directory where possible
    int Line = 0;                    // 0 when absent
    std::string Msg;                 // clipped to 200 bytes plus an ellipsis
    std::vector<std::string> Stack;  // further frames ("file:line function"); never serialised

    bool operator==(const Failure&) const = default;
};

// A compressed check run.
struct Result {
    std::string Runner;              // empty when nothing was detected
    std::string Summary;             // the runner's own summary line(s), joined by "; "
    std::vector<Failure> Failures;   // in the order the parser produced them
    int Warnings = 0;                // warnings not turned into failures (ESLint)
    bool BuildFailed = false;        // did not compile, or failed during collection or set-up
    bool Parsed = false;             // the parser recognised the output as its runner's
    bool Grouped = false;            // render failures grouped by file and rule
    std::vector<std::string> Tail;   // fallback lines for unrecognised output
    // Whether the run reached its runner's own end. A run that stopped early
    // (a test binary that panicked before its tests, a collection error, cargo
    // stopping at the first failing target) may not have reached every test,
    // so a failure it never reached is not known to be absent; Stopped says why.
    bool Complete = true;
    std::string Stopped;             // empty when Complete
    // The output's last non-empty lines, clipped: what a run that failed
    // without a failure the parser could read shows of itself.
    std::vector<std::string> LastLines;
};

// Compresses the output of one run of the check argv that ran in root.
// Never fails.
Result Compress(const std::vector<std::string>& argv, std::string_view output, std::string_view root);

// The text the host and the coder model read.
std::string Text(const Result& result);

// The failures a reader is shown, in order: a parent test whose sub-tests
// are listed is left out when it has neither file nor message of its own.
std::vector<const Failure*> Shown(const std::vector<Failure>& failures);

// The output without terminal escape sequences (colours, cursor moves,
// titles and links), as the parsers read it and as its size is counted.
std::string WithoutEscapes(std::string_view output);

// Identifies a failure across a base run and a candidate run.
std::string Key(const Failure& failure);

// The check's command line narrowed to the named tests (test names as the
// runner's failures give them), run in dir; none when the runner cannot
// select tests by name.
std::optional<std::vector<std::string>> SelectTests(const std::vector<std::string>& argv, std::string_view runner,
                                                    const std::vector<std::string>& tests, const std::string& dir);

}  // namespace kov::compress
