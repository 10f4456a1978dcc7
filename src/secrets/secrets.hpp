// The secret guard: nothing that looks like a credential may leave the
// machine in a prompt or a request, and no diff holding one may be applied.
//
// Both tests are pure functions over a pattern table built once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kov::secrets {

struct Finding {
    std::string File;  // the label the caller gave the text ("task text", a path)
    int Line = 0;      // 1-based line of the match; 0 when not tied to a line
    std::string Kind;  // the name of the pattern that matched

    // "file:line (kind)", or "file (kind)" when Line is 0.
    std::string String() const;

    bool operator==(const Finding&) const = default;
};

// Whether the path names a secrets file that must never be read into a
// prompt (.env files, keys and certificates, credentials, anything under a
// "secrets" directory), judged by the path alone.
bool SecretPath(std::string_view path);

// The pattern table, compiled: each expression on its own, and a set of
// them all that finds the matching ones in one pass.
class Guard {
public:
    // Fails when an expression does not compile. The set gets setMaxMem
    // bytes; when it cannot be built, or fails on a text (its automaton out
    // of memory), the expressions are asked one by one, so a text is never
    // taken for clean because the set gave up.
    static Result<Guard> Build(int64_t setMaxMem = kDefaultMaxMem);

    // The lines of content that look like credentials, in line order, at
    // most one finding per line (the first pattern of the table that matches).
    std::vector<Finding> Scan(std::string_view label, std::string_view content) const;

    // RE2's own default memory budget of an expression.
    static constexpr int64_t kDefaultMaxMem = 8 << 20;

private:
    Guard() = default;
    struct Table;
    int firstMatch(std::string_view text) const;
    std::shared_ptr<const Table> table_;
};

// Whether the guard could be built: the program does not start without it.
Status Ready();

// The kind of the finding that Scan reports for every text when the guard
// could not be built, so that callers refuse rather than send.
inline constexpr std::string_view kUnavailable = "secret guard unavailable";

// Scan of the guard built once at first use.
std::vector<Finding> Scan(std::string_view label, std::string_view content);

}  // namespace kov::secrets
