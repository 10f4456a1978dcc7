/*
 * Tests the work-copy code: ListFiles picks files from git or from a walk of the tree, Create
 * copies them into a new kov-copy- directory and leaves out the read-through directories it keeps,
 * Read and Restore move single files out of and into a copy, Remove deletes it, and Sweep clears
 * copies that no live process holds. Each successful Create is handed to a CopyGuard, so the
 * directory goes even when an assertion returns early. Tests that count what lands in the
 * temporary directory first point it at a private TempDir through ScopedTmpDir, so they see only
 * their own entries.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/confined.hpp"
#include "base/files.hpp"
#include "support/testsupport.hpp"
#include "workcopy/workcopy.hpp"

namespace kov::workcopy {
namespace {

// One background Context, shared by every ListFiles and Create call below.
const Context bg = Context::background();

using test::modeOf;
using test::ScopedTmpDir;

// lstat examines the link itself, not what it points to; a missing path reads as false.
bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// With the error_code overload a failure yields an empty path, so anything that is not a link
// gives "".
std::string linkTarget(const std::string& path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

// Takes the vector by value and returns it sorted, for comparisons that must not depend on listing
// order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Removes the copy at the end of a test whatever happened.
struct CopyGuard {
    Copy copy;
    // The result is dropped; a second Remove and a Remove on a default Copy both succeed, so a
    // guard after an explicit Remove does no harm.
    ~CopyGuard() { (void)copy.Remove(); }
};

// .git and .kov are excluded as the first element in both modes, and node_modules only when the
// list did not come from git (backslash separator included); nested or look-alike names such as
// web/node_modules, src/.git and .github are kept.
TEST(WorkcopyExcluded, FirstElementOnly) {
    struct Case {
        std::string path;
        bool fromGit, want;
    };
    for (const auto& c : std::vector<Case>{{".git/config", true, true},
                                           {".kov/agent.db", true, true},
                                           {".kov", false, true},
                                           {"node_modules/x.js", true, false},
                                           {"node_modules/x.js", false, true},
                                           {"node_modules\\x.js", false, true},
                                           {"web/node_modules/x.js", false, false},
                                           {"src/.git", true, false},
                                           {".github/ci.yml", true, false}}) {
        // The path and flag are streamed so that a failing case can be told apart.
        EXPECT_EQ(excluded(c.path, c.fromGit), c.want) << c.path << " " << c.fromGit;
    }
}

// The tree mixes a tracked file deleted from disk, an untracked file, an ignored file, ignored
// build directories and the program's own .kov directory.
TEST(WorkcopyCreate, CopiesWhatGitListsAndReadsIgnoredBuildDirsThrough) {
    test::GitRepo repo;
    repo.write(".gitignore", "*.log\nnode_modules/\ntarget/\n");
    repo.write("src/a.txt", "tracked\n");
    repo.write("gone.txt", "deleted from the tree later\n");
    repo.commitAll();
    ASSERT_EQ(::unlink(repo.path("gone.txt").c_str()), 0);
    repo.write("untracked.txt", "untracked\n");
    repo.write("debug.log", "ignored\n");
    repo.write(".kov/agent.db", "journal\n");
    repo.write("node_modules/pkg/index.js", "dependency\n");
    repo.write("target/debug/app", "built\n");

    auto list = ListFiles(bg, repo.root());
    ASSERT_TRUE(list.ok()) << list.error().message();
    EXPECT_TRUE(list->FromGit);
    // gone.txt is still listed because git tracks it, although it is gone from disk; .kov/agent.db
    // is absent although no ignore rule covers it.
    EXPECT_EQ(sorted(list->Paths), (std::vector<std::string>{".gitignore", "gone.txt", "src/a.txt", "untracked.txt"}));

    // Duplicates collapse and "build", which does not exist, is dropped, leaving the order given
    // (checked just below).
    auto made = Create(bg, repo.root(), {"node_modules", "target", "node_modules", "build"});
    ASSERT_TRUE(made.ok()) << made.error().message();
    CopyGuard guard{*made};
    const Copy& copy = *made;
    EXPECT_EQ(copy.Root, repo.root());
    EXPECT_EQ(copy.ReadThrough, (std::vector<std::string>{"node_modules", "target"}));
    EXPECT_TRUE(std::filesystem::path(copy.Dir).filename().string().starts_with("kov-copy-"));
    auto in = [&](const std::string& rel) { return base::joinPath(copy.Dir, rel); };
    EXPECT_EQ(*base::readFile(in("src/a.txt")), "tracked\n");
    EXPECT_EQ(*base::readFile(in("untracked.txt")), "untracked\n");
    EXPECT_TRUE(base::pathExists(in(".gitignore")));
    // Neither copied nor linked: the sandbox shows them.
    for (const char* absent : {"debug.log", ".kov", ".git", "gone.txt", "node_modules", "target"}) {
        // gone.txt is listed yet absent, so Create passes over a listed file that is missing
        // rather than failing.
        EXPECT_FALSE(base::pathExists(in(absent))) << absent;
    }

    // Remove deletes only the copy directory; the repository's own node_modules is untouched, and
    // removing again succeeds.
    ASSERT_TRUE(copy.Remove().ok());
    EXPECT_FALSE(base::pathExists(copy.Dir));
    EXPECT_EQ(repo.read("node_modules/pkg/index.js"), "dependency\n");
    EXPECT_TRUE(copy.Remove().ok());
    EXPECT_TRUE(Copy{}.Remove().ok());
}

TEST(WorkcopyCreate, TrackedNodeModulesIsCopiedNotReadThrough) {
    test::GitRepo repo;
    repo.write("node_modules/vendored.js", "tracked dependency\n");
    repo.write("main.js", "x\n");
    repo.commitAll();
    // Neither name becomes read-through: node_modules because git tracks its contents, so they are
    // copied, and missing_dir because it does not exist.
    auto made = Create(bg, repo.root(), {"node_modules", "missing_dir"});
    ASSERT_TRUE(made.ok()) << made.error().message();
    CopyGuard guard{*made};
    EXPECT_TRUE(made->ReadThrough.empty());
    EXPECT_EQ(*base::readFile(base::joinPath(made->Dir, "node_modules/vendored.js")), "tracked dependency\n");
    EXPECT_FALSE(base::pathExists(base::joinPath(made->Dir, "missing_dir")));
}

TEST(WorkcopyCreate, WithoutGitWalksTheTree) {
    test::TempDir root;
    for (const char* rel : {"b.txt", "a/z.txt", "a/b/c.txt", "node_modules/x.js"}) {
        ASSERT_TRUE(base::writeUnder(root.path(), rel, rel).ok());
    }
    // The confined writes refuse .kov, the program's own directory.
    ASSERT_TRUE(base::makeDirs(root / ".kov").ok());
    ASSERT_TRUE(base::writeFile(root / ".kov/y", ".kov/y").ok());
    ASSERT_TRUE(base::makeDirs(root / ".git").ok());
    // A .git directory that is not a repository makes ListFiles fall back to walking the tree, and
    // the walk leaves .git, .kov and node_modules out.
    ASSERT_TRUE(base::writeFile(root / ".git/HEAD", "not a repository\n").ok());
    // A relative link; the walk lists it as an entry of its own and does not follow it.
    ASSERT_EQ(::symlink("b.txt", (root / "link").c_str()), 0);
    auto list = ListFiles(bg, root.path());
    ASSERT_TRUE(list.ok()) << list.error().message();
    EXPECT_FALSE(list->FromGit);
    // The walk's paths come back sorted, with nested files by full path.
    EXPECT_EQ(list->Paths, (std::vector<std::string>{"a/b/c.txt", "a/z.txt", "b.txt", "link"}));

    // node_modules is read-through here because the walk left it out.
    auto made = Create(bg, root.path(), {"node_modules"});
    ASSERT_TRUE(made.ok()) << made.error().message();
    CopyGuard guard{*made};
    EXPECT_EQ(made->ReadThrough, std::vector<std::string>{"node_modules"});
    EXPECT_FALSE(base::pathExists(base::joinPath(made->Dir, "node_modules")));
    // The link is recreated with its target text unchanged, not replaced by a copy of b.txt.
    EXPECT_EQ(linkTarget(base::joinPath(made->Dir, "link")), "b.txt");
    EXPECT_FALSE(base::pathExists(base::joinPath(made->Dir, ".git")));

    // An empty list gives an empty ReadThrough.
    auto unlisted = Create(bg, root.path(), {});
    ASSERT_TRUE(unlisted.ok());
    CopyGuard guard2{*unlisted};
    EXPECT_TRUE(unlisted->ReadThrough.empty());
}

TEST(WorkcopyCreate, ReproducesLinksAndModes) {
    test::GitRepo repo;
    test::TempDir outside;
    repo.write("run.sh", "#!/bin/sh\n");
    repo.write("private.txt", "p\n");
    // 3 << 20 is 3145728 bytes, a file of several megabytes next to an empty one.
    repo.write("big.bin", std::string(3 << 20, 'x'));
    repo.write("empty.txt", "");
    ASSERT_EQ(::chmod(repo.path("run.sh").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(repo.path("private.txt").c_str(), 0600), 0);
    // An absolute link to a target that was never created, so it dangles both in the repository
    // and in the copy.
    ASSERT_EQ(::symlink((outside / "target").c_str(), repo.path("out").c_str()), 0);
    ASSERT_EQ(::symlink("run.sh", repo.path("rel").c_str()), 0);
    repo.commitAll();

    auto made = Create(bg, repo.root(), {});
    ASSERT_TRUE(made.ok()) << made.error().message();
    CopyGuard guard{*made};
    auto in = [&](const std::string& rel) { return base::joinPath(made->Dir, rel); };
    EXPECT_EQ(modeOf(in("run.sh")), 0755u);
    EXPECT_EQ(modeOf(in("private.txt")), 0600u);
    EXPECT_EQ(*base::readFile(in("big.bin")), std::string(3 << 20, 'x'));
    EXPECT_EQ(*base::readFile(in("empty.txt")), "");
    ASSERT_TRUE(isLink(in("out")));
    // Both links keep their targets verbatim: the absolute one still points outside and the
    // relative one is not resolved.
    EXPECT_EQ(linkTarget(in("out")), outside / "target");
    EXPECT_EQ(linkTarget(in("rel")), "run.sh");
}

TEST(WorkcopyCopy, RestoreAndRead) {
    test::GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.write("node_modules/dep.js", "dep\n");
    repo.write(".gitignore", "node_modules/\n");
    repo.commitAll();
    auto made = Create(bg, repo.root(), {"node_modules"});
    ASSERT_TRUE(made.ok()) << made.error().message();
    CopyGuard guard{*made};
    const Copy& copy = *made;

    // What an attempt deleted reads as missing, not as an error.
    ASSERT_EQ(::unlink(base::joinPath(copy.Dir, "a.txt").c_str()), 0);
    auto read = copy.Read("a.txt");
    ASSERT_TRUE(read.ok()) << read.error().message();
    // A deleted file gives Exists false with empty Content.
    EXPECT_FALSE(read->Exists);
    EXPECT_EQ(read->Content, "");
    // Restoring an absent state on a file already missing, or on a path that never existed,
    // succeeds.
    EXPECT_TRUE(copy.Restore("a.txt", {"", false, 0}).ok());
    EXPECT_TRUE(copy.Restore("deep/never/was.txt", {"", false, 0}).ok());

    // Mode 0100755 carries the regular-file type bits; only the permission bits 0755 land on the
    // file.
    ASSERT_TRUE(copy.Restore("a.txt", {"a\n", true, 0100755}).ok());
    read = copy.Read("a.txt");
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read->Exists);
    EXPECT_EQ(read->Content, "a\n");
    EXPECT_EQ(modeOf(base::joinPath(copy.Dir, "a.txt")), 0755u);
    // A mode of 0 falls back to 0644.
    ASSERT_TRUE(copy.Restore("a.txt", {"again\n", true, 0}).ok());
    EXPECT_EQ(modeOf(base::joinPath(copy.Dir, "a.txt")), 0644u);
    // Missing parent directories are created on the way.
    ASSERT_TRUE(copy.Restore("new/dir/b.txt", {"b\n", true, 0100600}).ok());
    EXPECT_EQ(modeOf(base::joinPath(copy.Dir, "new/dir/b.txt")), 0600u);

    // A read-through directory is the user's: a restore there writes the copy only.
    ASSERT_TRUE(copy.Restore("node_modules/dep.js", {"owned\n", true, 0644}).ok());
    EXPECT_EQ(*base::readFile(base::joinPath(copy.Dir, "node_modules/dep.js")), "owned\n");
    // A path leaving the copy is refused, and no file appears beside the copy directory.
    EXPECT_FALSE(copy.Restore("../escape.txt", {"x", true, 0644}).ok());
    // The repository's dependency keeps its text, so the restore wrote only inside the copy.
    EXPECT_EQ(repo.read("node_modules/dep.js"), "dep\n");
    EXPECT_FALSE(base::pathExists(base::joinPath(copy.Dir, "../escape.txt")));
}

TEST(WorkcopyCreate, AFailureRemovesThePartialCopy) {
    // git still lists the tracked a/b.txt, but a is now an untracked link:
    // the copy cannot hold both, and nothing may be written through the link.
    test::GitRepo repo;
    test::TempDir outside;
    test::TempDir tmp;
    repo.write("a/b.txt", "tracked\n");
    repo.write("c.txt", "c\n");
    repo.commitAll();
    ASSERT_TRUE(base::removeAll(repo.path("a")).ok());
    ASSERT_TRUE(base::writeFile(outside / "b.txt", "outside\n").ok());
    ASSERT_EQ(::symlink(outside.path().c_str(), repo.path("a").c_str()), 0);

    // A private temporary directory lets the next lines check that the failed attempt left nothing
    // behind.
    ScopedTmpDir scoped(tmp.path());
    auto made = Create(bg, repo.root(), {});
    ASSERT_FALSE(made.ok());
    // The error names the path whose copy failed.
    EXPECT_TRUE(made.error().message().starts_with("copy a")) << made.error().message();
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    EXPECT_EQ(*base::readFile(outside / "b.txt"), "outside\n");
    // The outside directory still holds only b.txt, so nothing was written through the link.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1);
}

TEST(WorkcopyCreate, RefusesLinkDirectoriesOutsideTheCopy) {
    test::GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commitAll();
    test::TempDir tmp;
    ScopedTmpDir scoped(tmp.path());
    // A read-through name that climbs out of the root fails with ErrUnsafePath, and no partial
    // copy remains.
    auto made = Create(bg, repo.root(), {"../elsewhere"});
    ASSERT_FALSE(made.ok());
    EXPECT_TRUE(base::is(made.error(), base::ErrUnsafePath));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(WorkcopyCreate, ManyFilesInParallel) {
    test::TempDir root;
    std::vector<std::string> want;
    for (int i = 0; i < 700; ++i) {
        // Since 13 and 7 share no factor, the 700 files spread over 91 subdirectories, seven or
        // eight each, and every name stays unique through i.
        std::string rel = "d" + std::to_string(i % 13) + "/s" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
        ASSERT_TRUE(base::writeUnder(root.path(), rel, rel + "\n").ok());
        want.push_back(rel);
    }
    auto made = Create(bg, root.path(), {});
    ASSERT_TRUE(made.ok()) << made.error().message();
    CopyGuard guard{*made};
    for (const auto& rel : want) ASSERT_EQ(*base::readFile(base::joinPath(made->Dir, rel)), rel + "\n");
}

// A copy whose process died (a SIGKILL leaves it behind) is removed by the
// next sweep; a copy a live process owns, ours or another's, stays.
TEST(WorkcopySweep, RemovesOnlyCopiesNoLiveProcessOwns) {
    test::GitRepo repo;
    test::TempDir tmp;
    repo.write("a.txt", "a\n");
    repo.commitAll();
    ScopedTmpDir scoped(tmp.path());

    auto live = Create(bg, repo.root(), {});
    ASSERT_TRUE(live.ok()) << live.error().message();
    CopyGuard guard{*live};
    // The first two names carry the kov-copy- prefix that Sweep looks at; kov-check-keep does not,
    // so it must be left alone.
    const std::string abandoned = tmp / "kov-copy-abandoned";
    const std::string otherOwner = tmp / "kov-copy-other";
    const std::string unrelated = tmp / "kov-check-keep";
    for (const auto& d : {abandoned, otherOwner, unrelated}) ASSERT_TRUE(base::makeDirs(d + "/sub").ok());
    // Another process owns this one for a while.
    std::thread owner([&] { (void)test::run({"flock", otherOwner, "sleep", "1"}); });
    // Polls for up to 500 × 10 ms until a non-blocking exclusive flock on the directory fails,
    // which means the flock child holds it; the sweep then runs while the lock is held.
    for (int i = 0; i < 500; ++i) {
        base::UniqueFd fd(::open(otherOwner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) break;
        ::flock(fd.get(), LOCK_UN);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Only the abandoned directory is removed; the live copy from Create and the locked directory
    // both survive.
    EXPECT_EQ(Sweep(), 1u);
    // The child exits after its one-second sleep and its lock is released.
    owner.join();
    EXPECT_FALSE(base::pathExists(abandoned));
    EXPECT_TRUE(base::pathExists(otherOwner));
    EXPECT_TRUE(base::pathExists(unrelated));
    EXPECT_EQ(*base::readFile(base::joinPath(live->Dir, "a.txt")), "a\n");
    // Once its owner ended, the other one goes too.
    EXPECT_EQ(Sweep(), 1u);
    EXPECT_FALSE(base::pathExists(otherOwner));
}

}  // namespace
}  // namespace kov::workcopy
