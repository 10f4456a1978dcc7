// Small file-system helpers for the patch tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/testsupport.hpp"

namespace kov::patch::testing {

// rel must contain a directory part after joining, because the parent is found at the last '/'.
// The chmod afterwards sets the mode exactly, so tests can compare bits.
inline void put(const std::string& root, const std::string& rel, const std::string& content, unsigned mode = 0644) {
    std::string full = base::joinPath(root, rel);
    ASSERT_TRUE(base::makeDirs(full.substr(0, full.find_last_of('/'))).ok());
    ASSERT_TRUE(base::writeFile(full, content, mode).ok());
    ASSERT_EQ(::chmod(full.c_str(), mode), 0);
}

// A read failure yields "<missing>", so an assertion on a file that should exist shows a readable
// difference.
inline std::string get(const std::string& root, const std::string& rel) {
    auto r = base::readFile(base::joinPath(root, rel));
    return r ? *r : std::string("<missing>");
}

// Counts only the direct entries of dir, not recursively.
inline size_t entriesIn(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

using test::modeOf;
using test::ScopedTmpDir;

}  // namespace kov::patch::testing
