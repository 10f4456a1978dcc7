/*
 * Implements the test helpers. TempDir, ScopedTmpDir and ScopedPath set something up when built
 * and undo it when destroyed: a new directory, or the TMPDIR or PATH variable. GitRepo builds on
 * TempDir, and its constructor prepares the repository before any write or commit. run and git
 * report failures through gtest instead of returning errors, so a caller whose command could not
 * start gets an empty result. envWith copies environ, drops the names it is about to set, then
 * appends the new values.
 */
#include "support/testsupport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include <fstream>
#include <sstream>

#include "base/files.hpp"

extern char** environ;

namespace kov::test {

TempDir::TempDir() {
    auto made = base::makeTempDir("kov-test-");
    // A constructor cannot return the error, so it becomes an exception that fails the test.
    if (!made) throw std::runtime_error(made.error().message());
    // Resolve links (a linked /tmp) so paths compare with what git reports.
    auto resolved = base::resolveLinks(*made);
    // When resolving links fails, the unresolved path is kept.
    path_ = resolved ? *resolved : *made;
}

// The result of the removal is discarded.
TempDir::~TempDir() { (void)base::removeAll(path_); }

ScopedTmpDir::ScopedTmpDir(const std::string& dir) {
    // old_ stays empty when TMPDIR was unset, and the destructor then unsets it again; a TMPDIR
    // that was set but empty is also restored as unset.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
}

ScopedTmpDir::~ScopedTmpDir() {
    if (old_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_.c_str(), 1);
}

ScopedPath::ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
}

ScopedPath::~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

void makeBareVenv(const std::string& dir) {
    // Uses a fixed interpreter path, and --without-pip so that the environment holds no packages
    // at all.
    auto r = run({"/usr/bin/python3", "-m", "venv", "--without-pip", dir});
    // ASSERT_EQ in a void function returns at once on failure.
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    // Example: a regular file with st_mode 0100644 gives 0644. lstat reports on a link itself, not
    // on its target.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

GitRepo::GitRepo() {
    // -b main fixes the branch name whatever git's default is; gpgsign is turned off so commits
    // need no signing key.
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "test@example.com"});
    git({"config", "user.name", "Test"});
    git({"config", "commit.gpgsign", "false"});
}

void GitRepo::write(const std::string& rel, const std::string& content) const {
    std::string full = path(rel);
    // path() always inserts a '/', so this finds the parent directory. For example, "src/a.txt"
    // makes root/src first.
    auto slash = full.find_last_of('/');
    ASSERT_TRUE(base::makeDirs(full.substr(0, slash)).ok());
    ASSERT_TRUE(base::writeFile(full, content).ok());
}

std::string GitRepo::read(const std::string& rel) const {
    auto r = base::readFile(path(rel));
    // A missing file reads as an empty string, the same as an empty file.
    return r ? *r : std::string();
}

std::string GitRepo::git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"git", "-C", root()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    // EXPECT rather than ASSERT, so the test goes on and the caller still gets the output.
    EXPECT_EQ(r.exitCode, 0) << "git failed: " << r.err;
    return r.out;
}

void GitRepo::commitAll(const std::string& message) const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
}

base::ProcessResult run(const std::vector<std::string>& argv, const std::string& dir, const std::string& stdinText,
                        const std::vector<std::string>& env) {
    base::ProcessOptions opts;
    opts.argv = argv;
    opts.dir = dir;
    opts.env = env;
    // An empty text leaves stdinText unset, so no input is passed.
    if (!stdinText.empty()) opts.stdinText = stdinText;
    auto r = base::runProcess(base::Context::background(), opts);
    if (!r) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << r.error().message();
        // After the failure is recorded, an empty ProcessResult is returned.
        return {};
    }
    return *r;
}

std::string kovBinary() { return KOV_BINARY; }
std::string sourceDir() { return KOV_SOURCE_DIR; }

base::ProcessResult runKov(const std::vector<std::string>& args, const std::string& dir,
                           const std::vector<std::string>& env) {
    std::vector<std::string> argv{kovBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, dir, "", env);
}

std::vector<std::string> envWith(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // "PATH=/bin" gives "PATH". An entry with no '=' is taken whole as its name.
        auto name = kv.substr(0, kv.find('='));
        if (!changes.contains(name)) out.push_back(kv);
    }
    // The changed variables come last, in the map's key order.
    for (const auto& [k, v] : changes) out.push_back(k + "=" + v);
    return out;
}

}  // namespace kov::test
