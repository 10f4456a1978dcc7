// Helpers shared by the tests: temporary directories, throwaway git
// repositories and the real kov-mcp binary.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace kov::test {

// A temporary directory removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// A git repository in a temporary directory, with an identity set so that
// commits work on any machine.
class GitRepo {
public:
    GitRepo();
    const std::string& root() const { return dir_.path(); }
    std::string path(const std::string& rel) const { return dir_ / rel; }
    void write(const std::string& rel, const std::string& content) const;
    std::string read(const std::string& rel) const;
    // Runs git in the repository; fails the test when git fails.
    std::string git(const std::vector<std::string>& args) const;
    void commitAll(const std::string& message = "commit") const;

private:
    TempDir dir_;
};

// Points TMPDIR at a directory of the test's own while it lives, so that
// the temporary directories an operation leaves behind can be counted.
class ScopedTmpDir {
public:
    explicit ScopedTmpDir(const std::string& dir);
    ~ScopedTmpDir();
    ScopedTmpDir(const ScopedTmpDir&) = delete;
    ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;

private:
    std::string old_;
};

// Sets PATH of this process while it lives: the programs a check (which
// inherits it through the sandbox) finds.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& path);
    ~ScopedPath();
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::string old_;
};

// A Python without pytest at dir: a virtual environment of the system's
// Python that does not see the system's packages.
void makeBareVenv(const std::string& dir);

// The permission bits of a path, without following a final link; 0 when it is missing.
unsigned modeOf(const std::string& path);

// Runs a command to its end; fails the test when it cannot start.
base::ProcessResult run(const std::vector<std::string>& argv, const std::string& dir = "",
                        const std::string& stdinText = "", const std::vector<std::string>& env = {});

// Runs the real kov-mcp with the arguments.
base::ProcessResult runKov(const std::vector<std::string>& args, const std::string& dir = "",
                           const std::vector<std::string>& env = {});

std::string kovBinary();
std::string sourceDir();

// The process environment with some variables replaced or added.
std::vector<std::string> envWith(const std::map<std::string, std::string>& changes);

}  // namespace kov::test
