// Reading unified diffs: pulling the diff out of a coder model's free-text
// reply and parsing it into file sections and hunks.
//
// The parser is lenient towards model output (hunk counts are not checked
// against the body, blank context lines that lost their leading space are
// accepted, "\ No newline" markers are skipped) and refuses what the
// application side does not handle: binary patches, renames, copies and mode
// changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kov::patch {

inline constexpr ErrorKind ErrNoDiff{"no unified diff in the reply"};
inline constexpr ErrorKind ErrUnsupported{"unsupported patch"};

struct Hunk {
    int64_t OldStart = 0;
    int64_t OldLines = 1;  // 1 when the header omits it
    int64_t NewStart = 0;
    int64_t NewLines = 1;
    // Body lines exactly as written, each with its marker " ", "+" or "-";
    // an empty text is an empty context line.
    std::vector<std::string> Lines;

    // The lines the hunk expects in the file.
    std::vector<std::string> oldBlock() const;
    // The lines the hunk leaves in the file.
    std::vector<std::string> newBlock() const;
};

struct FilePatch {
    std::string OldPath;  // "/dev/null" for a file the patch creates
    std::string NewPath;  // "/dev/null" for a file the patch deletes
    std::vector<Hunk> Hunks;

    bool Creates() const { return OldPath == "/dev/null"; }
    bool Deletes() const { return NewPath == "/dev/null"; }
    // The path the patch is filed under.
    const std::string& Path() const { return Deletes() ? OldPath : NewPath; }
};

// The diff inside a reply that may hold reasoning blocks, prose and fences.
Result<std::string> Extract(std::string_view reply);

// The file sections of a diff, in order of appearance.
Result<std::vector<FilePatch>> Parse(std::string_view diff);

// A header path without surrounding blanks, a tab-separated time stamp, or
// the "a/" and "b/" prefixes.
std::string headerPath(std::string_view text);

}  // namespace kov::patch
