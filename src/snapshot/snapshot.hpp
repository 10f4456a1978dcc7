// Writing a computed change into the user's repository safely, and undoing
// it.
//
// Before writing, the affected files must still hash to the states the
// change was computed from; their previous contents and a manifest go into a
// snapshot directory first, and only then are the new states written. Undo
// requires the files to still hash to what the change left, and puts the
// saved contents back. Either refusal names the paths that moved on and
// changes nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/filestate.hpp"

namespace kov::snapshot {

// The hash text of a file that does not exist.
inline constexpr std::string_view kAbsent = "absent";

// One file of an applied change, as the manifest records it.
struct Entry {
    std::string Path;       // repository-relative
    std::string BeforeSHA;  // content hash before the change, or "absent"
    std::string AfterSHA;   // content hash after the change, or "absent"

    bool operator==(const Entry&) const = default;
};

// Files that moved on since the reference state. The error's payload is a
// ChangedError (read it with base::as<ChangedError>) holding the paths in
// ascending order.
inline constexpr ErrorKind ErrChanged{"files changed since the reference state"};
struct ChangedError {
    std::vector<std::string> Paths;
};

// An Apply whose write failed and whose files were all put back: the
// repository is as before and no snapshot is left.
inline constexpr ErrorKind ErrRolledBack{"change rolled back"};

// Payloads of errors that happen after the first repository write: the
// entries of an Apply that could not even be rolled back (its snapshot is
// complete) and the paths an Undo restored before it failed.
struct AppliedEntries {
    std::vector<Entry> Entries;
};
struct RestoredPaths {
    std::vector<std::string> Paths;
};

// Relative path to content hash.
using Hashes = std::map<std::string, std::string>;

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string ContentSHA(std::string_view content);

// The hash of a file's content, "absent" when it does not exist.
Result<std::string> FileSHA(const std::string& path);

// None, a ChangedError naming every path whose hash differs, or a read error.
Status Verify(const std::string& root, const Hashes& expected);

// Writes the after states into the repository behind a snapshot in dir.
// base holds the hashes the change was computed from; every after path needs
// one. All or nothing: when a write fails, what was written is restored
// (ErrRolledBack); only when that fails too do files stay changed.
Result<std::vector<Entry>> Apply(const std::string& root, const std::string& dir, const Hashes& base,
                                 const base::StateMap& after);

// Reverts the change recorded in dir. Returns the restored paths in manifest
// order; the snapshot directory stays.
Result<std::vector<std::string>> Undo(const std::string& root, const std::string& dir);

// The entries of dir's manifest.
Result<std::vector<Entry>> readManifest(const std::string& dir);

// The before states the snapshot saved for the entries, each checked
// against its recorded hash; a file the change created has none.
Result<base::StateMap> savedStates(const std::string& dir, const std::vector<Entry>& entries);

}  // namespace kov::snapshot
