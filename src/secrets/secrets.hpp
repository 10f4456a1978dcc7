// The secret guard: nothing that looks like a credential may leave the
// machine in a prompt or a request, and no diff holding one may be applied.
//
// Both tests are pure functions over a pattern table built once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The lines of content that look like credentials, in line order, at most one
// finding per line (the first pattern of the table that matches).
std::vector<Finding> Scan(std::string_view label, std::string_view content);

}  // namespace kov::secrets
