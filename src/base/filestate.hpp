// The state of one repository file, as the engine, the patch applier, the
// work copy and the snapshot pass it between them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kov::base {

struct FileState {
    std::string Content;  // empty when the file does not exist
    bool Exists = false;
    // As read from the file system; only the permission bits (the low nine)
    // are used when writing.
    uint32_t Mode = 0;
};

// Repository-relative path to state, in path order.
using StateMap = std::map<std::string, FileState>;

// The permission bits to write a state with: its own, or 0644 when it has none.
inline unsigned permBits(uint32_t mode) {
    unsigned perm = mode & 0777u;
    return perm ? perm : 0644u;
}

}  // namespace kov::base
