// Small file-system helpers for the patch tests.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.hpp"

namespace kov::patch::testing {

inline void put(const std::string& root, const std::string& rel, const std::string& content, unsigned mode = 0644) {
    std::string full = base::joinPath(root, rel);
    ASSERT_TRUE(base::makeDirs(full.substr(0, full.find_last_of('/'))).ok());
    ASSERT_TRUE(base::writeFile(full, content, mode).ok());
    ASSERT_EQ(::chmod(full.c_str(), mode), 0);
}

inline std::string get(const std::string& root, const std::string& rel) {
    auto r = base::readFile(base::joinPath(root, rel));
    return r ? *r : std::string("<missing>");
}

inline unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

inline size_t entriesIn(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// Points TMPDIR at a directory of the test's own while it lives, so that
// the temporary directories an operation leaves behind can be counted.
class ScopedTmpDir {
public:
    explicit ScopedTmpDir(const std::string& dir) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpDir() {
        if (old_.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", old_.c_str(), 1);
    }

private:
    std::string old_;
};

}  // namespace kov::patch::testing
