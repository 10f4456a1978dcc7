/*
 * Tests snapshot Apply, Undo, Verify and the hashing helpers against a real git repository. Apply
 * takes the repository root, a snapshot directory, the hash each path must still have and the
 * wanted after states; it checks those hashes, saves before copies and a manifest, and only then
 * writes the tree, returning one Entry per path in path order. Undo reads the manifest back,
 * checks that the tree still holds the after states and the saved copies their hashes, and
 * restores the before states. The tests cover the round trip, refusals when the tree moved on,
 * when a path leads out of the repository or into .kov, writes that fail part way and are rolled
 * back, and damaged snapshots.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "base/confined.hpp"
#include "base/files.hpp"
#include "snapshot/snapshot.hpp"
#include "support/testsupport.hpp"

namespace kov::snapshot {
namespace {

using base::FileState;
using base::StateMap;

using test::modeOf;

// A repository with files of several modes, and the hashes of the paths a
// change is computed from.
class SnapshotTest : public ::testing::Test {
protected:
    // The committed baseline holds two plain files, an executable at 0755 and one at 0750, so
    // keeping modes is visible in both directions; snap is only a path under .kov that Apply
    // creates.
    void SetUp() override {
        repo.write("a.txt", "a\n");
        repo.write("b.txt", "b\n");
        repo.write("bin/run.sh", "#!/bin/sh\necho 1\n");
        repo.write("old.sh", "rm -rf build\n");
        ASSERT_EQ(::chmod(repo.path("bin/run.sh").c_str(), 0755), 0);
        ASSERT_EQ(::chmod(repo.path("old.sh").c_str(), 0750), 0);
        repo.commitAll();
        snap = base::joinPath(repo.root(), ".kov/snapshots/c_0123456789ab");
    }

    // Current hash of each path as FileSHA reports it, including the absent marker for a missing
    // file.
    Hashes hashesOf(const std::vector<std::string>& paths) {
        Hashes h;
        for (const auto& p : paths) h[p] = *FileSHA(repo.path(p));
        return h;
    }

    // The change used by most tests: a modification, a modification of an
    // executable, a deletion and a creation in a new directory.
    StateMap change() {
        // Modes are full st_mode values with the regular-file bits; the new file's mode 0 lands as
        // 0644 in the round trip below.
        StateMap after;
        after["a.txt"] = FileState{"A\n", true, 0100644};
        after["bin/run.sh"] = FileState{"#!/bin/sh\necho 2\n", true, 0100755};
        // A deletion is expressed as Exists false with empty content.
        after["old.sh"] = FileState{"", false, 0100750};
        after["new/dir/n.txt"] = FileState{"fresh\n", true, 0};
        return after;
    }

    // The reference hashes are taken from the committed tree, so new/dir/n.txt is recorded as
    // absent.
    Hashes changeBase() { return hashesOf({"a.txt", "bin/run.sh", "old.sh", "new/dir/n.txt"}); }

    void expectOriginalTree() {
        EXPECT_EQ(repo.read("a.txt"), "a\n");
        EXPECT_EQ(repo.read("bin/run.sh"), "#!/bin/sh\necho 1\n");
        EXPECT_EQ(modeOf(repo.path("bin/run.sh")), 0755u);
        EXPECT_EQ(repo.read("old.sh"), "rm -rf build\n");
        EXPECT_EQ(modeOf(repo.path("old.sh")), 0750u);
        EXPECT_FALSE(base::pathExists(repo.path("new/dir/n.txt")));
    }

    test::GitRepo repo;
    std::string snap;
};

TEST_F(SnapshotTest, ApplyAndUndoRoundTrip) {
    auto entries = Apply(repo.root(), snap, changeBase(), change());
    ASSERT_TRUE(entries.ok()) << entries.error().message();
    const std::string absent(kAbsent);
    // Entries come back in path order; a created file's before hash and a deleted file's after
    // hash are both kAbsent.
    const std::vector<Entry> want = {
        {"a.txt", ContentSHA("a\n"), ContentSHA("A\n")},
        {"bin/run.sh", ContentSHA("#!/bin/sh\necho 1\n"), ContentSHA("#!/bin/sh\necho 2\n")},
        {"new/dir/n.txt", absent, ContentSHA("fresh\n")},
        {"old.sh", ContentSHA("rm -rf build\n"), absent},
    };
    EXPECT_EQ(*entries, want);
    // Pins ContentSHA to a fixed digest of "a\n", so a change in how contents are hashed fails
    // here.
    EXPECT_EQ(ContentSHA("a\n"), "87428fc522803d31065e7bce3cf03fe475096631e5e07bbd7a0fde60c4cf25c7");

    // The tree holds the after states, modes kept.
    EXPECT_EQ(repo.read("a.txt"), "A\n");
    EXPECT_EQ(repo.read("bin/run.sh"), "#!/bin/sh\necho 2\n");
    EXPECT_EQ(modeOf(repo.path("bin/run.sh")), 0755u);
    EXPECT_FALSE(base::pathExists(repo.path("old.sh")));
    EXPECT_EQ(repo.read("new/dir/n.txt"), "fresh\n");
    EXPECT_EQ(modeOf(repo.path("new/dir/n.txt")), 0644u);

    // The snapshot: a manifest in path order and the before copies with
    // their modes; nothing saved for the created file.
    auto manifest = base::readFile(base::joinPath(snap, "manifest.json"));
    ASSERT_TRUE(manifest.ok());
    // The manifest is a JSON array indented by two spaces with the keys path, before_sha and
    // after_sha in that order; its first entry is checked byte for byte.
    EXPECT_TRUE(manifest->starts_with("[\n  {\n    \"path\": \"a.txt\",\n    \"before_sha\": \"" + ContentSHA("a\n") +
                                      "\",\n    \"after_sha\": \"" + ContentSHA("A\n") + "\"\n  },\n"))
        << *manifest;
    EXPECT_EQ(modeOf(base::joinPath(snap, "manifest.json")), 0644u);
    EXPECT_EQ(*base::readFile(base::joinPath(snap, "before/a.txt")), "a\n");
    EXPECT_EQ(modeOf(base::joinPath(snap, "before/bin/run.sh")), 0755u);
    EXPECT_EQ(modeOf(base::joinPath(snap, "before/old.sh")), 0750u);
    // A created file has nothing before it, so no directory is saved for it.
    EXPECT_FALSE(base::pathExists(base::joinPath(snap, "before/new")));
    auto read = readManifest(snap);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, want);

    // Undo returns the restored paths in path order and leaves the snapshot in place.
    auto restored = Undo(repo.root(), snap);
    ASSERT_TRUE(restored.ok()) << restored.error().message();
    EXPECT_EQ(*restored, (std::vector<std::string>{"a.txt", "bin/run.sh", "new/dir/n.txt", "old.sh"}));
    expectOriginalTree();
    EXPECT_TRUE(base::pathExists(base::joinPath(snap, "manifest.json")));
    // After undo git sees no change to tracked files; only the .kov directory holding the snapshot
    // is untracked.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? .kov/\n");

    // Undone once, the files are at their before states: a second undo is
    // refused and changes nothing.
    auto again = Undo(repo.root(), snap);
    ASSERT_FALSE(again.ok());
    ASSERT_NE(base::as<ChangedError>(again.error()), nullptr);
    EXPECT_EQ(base::as<ChangedError>(again.error())->Paths,
              (std::vector<std::string>{"a.txt", "bin/run.sh", "new/dir/n.txt", "old.sh"}));
    expectOriginalTree();
}

// A path whose after state equals its before state still gets an entry, with equal hashes.
TEST_F(SnapshotTest, AnUnchangedFileIsStillListed) {
    StateMap after;
    after["b.txt"] = FileState{"b\n", true, 0100644};
    auto entries = Apply(repo.root(), snap, hashesOf({"b.txt"}), after);
    ASSERT_TRUE(entries.ok()) << entries.error().message();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].BeforeSHA, (*entries)[0].AfterSHA);
    // A no-op change can be undone again and again.
    EXPECT_TRUE(Undo(repo.root(), snap).ok());
    EXPECT_TRUE(Undo(repo.root(), snap).ok());
    EXPECT_EQ(repo.read("b.txt"), "b\n");
}

// Three paths no longer match the reference hashes, among them a file created where the reference
// says absent; old.sh still matches and is not listed.
TEST_F(SnapshotTest, ApplyRefusesWhenTheRepositoryMovedOn) {
    const Hashes base = changeBase();
    repo.write("bin/run.sh", "edited by hand\n");
    repo.write("a.txt", "edited too\n");
    repo.write("new/dir/n.txt", "created by hand\n");
    auto entries = Apply(repo.root(), snap, base, change());
    ASSERT_FALSE(entries.ok());
    EXPECT_TRUE(base::is(entries.error(), ErrChanged));
    const auto* changed = base::as<ChangedError>(entries.error());
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->Paths, (std::vector<std::string>{"a.txt", "bin/run.sh", "new/dir/n.txt"}));
    EXPECT_EQ(entries.error().message(), "files changed since the reference state: a.txt, bin/run.sh, new/dir/n.txt");
    // Nothing written, no snapshot made.
    EXPECT_EQ(repo.read("old.sh"), "rm -rf build\n");
    EXPECT_EQ(repo.read("a.txt"), "edited too\n");
    EXPECT_FALSE(base::pathExists(snap));
}

// Leaving out one path's reference hash fails the whole Apply before anything is written.
TEST_F(SnapshotTest, ApplyNeedsAReferenceHashForEveryPath) {
    Hashes base = changeBase();
    base.erase("new/dir/n.txt");
    auto entries = Apply(repo.root(), snap, base, change());
    ASSERT_FALSE(entries.ok());
    EXPECT_EQ(entries.error().message(), "no reference hash for new/dir/n.txt");
    expectOriginalTree();
}

// After Apply, one file is edited and a deleted one recreated; both differ from their after hashes
// and are reported, in path order.
TEST_F(SnapshotTest, UndoRefusesAfterAHandEdit) {
    ASSERT_TRUE(Apply(repo.root(), snap, changeBase(), change()).ok());
    repo.write("bin/run.sh", "edited after apply\n");
    repo.write("old.sh", "recreated by hand\n");
    auto restored = Undo(repo.root(), snap);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message(), "files changed since the reference state: bin/run.sh, old.sh");
    EXPECT_EQ(base::as<ChangedError>(restored.error())->Paths, (std::vector<std::string>{"bin/run.sh", "old.sh"}));
    // Nothing restored: the untouched files keep the change.
    EXPECT_EQ(repo.read("a.txt"), "A\n");
    EXPECT_EQ(repo.read("new/dir/n.txt"), "fresh\n");
    EXPECT_EQ(repo.read("bin/run.sh"), "edited after apply\n");
}

// Two failures while the snapshot is made: first its directory would sit under a regular file;
// then a directory occupying manifest.json fails the manifest write after the before copies. In
// both cases the tree is unchanged, so repository files are only written once the snapshot is
// complete.
TEST_F(SnapshotTest, NoRepositoryFileIsWrittenBeforeTheSnapshotIsComplete) {
    // The snapshot directory cannot be made: it would sit under a file.
    repo.write("blocker", "a file\n");
    auto entries = Apply(repo.root(), repo.path("blocker/snap"), changeBase(), change());
    ASSERT_FALSE(entries.ok());
    expectOriginalTree();

    // The saved copies can be written but the manifest cannot.
    ASSERT_TRUE(base::makeDirs(base::joinPath(snap, "manifest.json")).ok());
    entries = Apply(repo.root(), snap, changeBase(), change());
    ASSERT_FALSE(entries.ok());
    EXPECT_TRUE(entries.error().message().find("manifest.json") != std::string::npos) << entries.error().message();
    expectOriginalTree();
}

// A change is written whole or not at all: a write that fails after others
// succeeded puts back what was written, says so, and leaves no snapshot.
void expectRolledBack(const Result<std::vector<Entry>>& entries, const std::string& snap) {
    ASSERT_FALSE(entries.ok());
    EXPECT_TRUE(base::is(entries.error(), ErrRolledBack)) << entries.error().message();
    EXPECT_NE(entries.error().message().find("nothing was applied: the files written before it were restored"),
              std::string::npos)
        << entries.error().message();
    // The rollback also removes the snapshot directory.
    EXPECT_FALSE(base::pathExists(snap));
}

// old.sh is made immutable so deleting it fails after a.txt and bin/run.sh were already written.
TEST_F(SnapshotTest, AFileThatCannotBeRemovedRollsTheChangeBack) {
    // An immutable file cannot be removed even by root; skip where the file
    // system or the container does not allow the flag.
    const std::string locked = repo.path("old.sh");
    auto chattr = test::run({"chattr", "+i", locked});
    if (chattr.exitCode != 0) GTEST_SKIP() << "chattr +i is not available here";
    auto entries = Apply(repo.root(), snap, changeBase(), change());
    (void)test::run({"chattr", "-i", locked});
    expectRolledBack(entries, snap);
    // a.txt and bin/run.sh were written before old.sh failed, new/dir/n.txt not yet.
    expectOriginalTree();
}

TEST_F(SnapshotTest, AFullDiskHalfWayRollsTheChangeBack) {
    // A file-size limit fails the write of a large file after its first
    // bytes, as a full disk does: the file is left half written.
    StateMap after = change();
    // About 256 KiB of content against a 64 KiB RLIMIT_FSIZE: the write gets past its first bytes
    // and then fails.
    after["bin/run.sh"].Content = "#!/bin/sh\n" + std::string(256 << 10, '#') + "\n";
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // When a process exceeds the file-size limit it receives SIGXFSZ, which by default ends it;
    // ignored, the write returns an error instead.
    auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 64 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto entries = Apply(repo.root(), snap, changeBase(), after);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previousHandler);
    expectRolledBack(entries, snap);
    expectOriginalTree();
    // Nothing applied, nothing to undo: the change can simply be applied again.
    auto again = Apply(repo.root(), snap, changeBase(), change());
    ASSERT_TRUE(again.ok()) << again.error().message();
    ASSERT_TRUE(Undo(repo.root(), snap).ok());
    expectOriginalTree();
}

TEST_F(SnapshotTest, PathsThroughLinksAreRefused) {
    test::TempDir outside;
    ASSERT_TRUE(base::writeFile(outside / "f.txt", "outside\n").ok());
    ASSERT_EQ(::symlink(outside.path().c_str(), repo.path("linked").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "f.txt").c_str(), repo.path("link.txt").c_str()), 0);
    // Four ways out of the repository: a file through a linked directory, a new file through it, a
    // linked file, and a parent-relative path; each must fail with ErrUnsafePath before any write
    // or snapshot.
    for (const std::string path : {"linked/f.txt", "linked/new.txt", "link.txt", "../escape.txt"}) {
        StateMap after = change();
        after[path] = FileState{"owned\n", true, 0644};
        Hashes base = changeBase();
        // The reference hash is read through the link, so the refusal comes from the path check
        // and not from a hash mismatch.
        base[path] = *FileSHA(repo.path(path));
        auto entries = Apply(repo.root(), snap, base, after);
        ASSERT_FALSE(entries.ok()) << path;
        EXPECT_TRUE(base::is(entries.error(), base::ErrUnsafePath)) << entries.error().message();
        expectOriginalTree();
        EXPECT_FALSE(base::pathExists(snap));
    }
    EXPECT_EQ(*base::readFile(outside / "f.txt"), "outside\n");
    EXPECT_FALSE(base::pathExists(outside / "new.txt"));

    // A manifest that names such paths is refused by Undo as well.
    ASSERT_TRUE(Apply(repo.root(), snap, changeBase(), change()).ok());
    const std::string manifest = base::joinPath(snap, "manifest.json");
    const std::string good = *base::readFile(manifest);
    // The valid manifest is edited so that its first path, a.txt, becomes each unsafe path in
    // turn, an absolute one included.
    for (const std::string path : {"linked/f.txt", "link.txt", "../escape.txt", "/etc/hostname"}) {
        std::string bad = good;
        // Replaces the 7 characters of "a.txt" with its quotes by the new quoted path.
        bad.replace(bad.find("\"a.txt\""), 7, "\"" + path + "\"");
        ASSERT_TRUE(base::writeFile(manifest, bad).ok());
        auto restored = Undo(repo.root(), snap);
        ASSERT_FALSE(restored.ok()) << path;
        EXPECT_TRUE(base::is(restored.error(), base::ErrUnsafePath)) << restored.error().message();
    }
    EXPECT_EQ(*base::readFile(outside / "f.txt"), "outside\n");
    EXPECT_EQ(repo.read("a.txt"), "A\n");
}

// The settings and the consent under .kov are never a file of a change: not
// one a diff writes, not one a forged manifest restores.
TEST_F(SnapshotTest, NothingUnderKovIsWrittenOrRestored) {
    // A settings file under .kov is placed in the tree so both a change and a forged manifest have
    // a real target.
    const std::string settings = "consent:\n  gonka: false\n";
    repo.write(".kov/agent.yaml", settings);
    StateMap after = change();
    after[".kov/agent.yaml"] = FileState{"consent:\n  gonka: true\n", true, 0644};
    Hashes base = changeBase();
    base[".kov/agent.yaml"] = *FileSHA(repo.path(".kov/agent.yaml"));
    // A change that names a path under .kov is refused as a whole, so the rest of the change is
    // not written either.
    auto applied = Apply(repo.root(), snap, base, after);
    ASSERT_FALSE(applied.ok());
    EXPECT_TRUE(base::is(applied.error(), base::ErrUnsafePath)) << applied.error().message();
    expectOriginalTree();

    ASSERT_TRUE(Apply(repo.root(), snap, changeBase(), change()).ok());
    const std::string manifest = base::joinPath(snap, "manifest.json");
    std::string forged = *base::readFile(manifest);
    // A valid snapshot's manifest is forged to name the settings file in place of a.txt.
    forged.replace(forged.find("\"a.txt\""), 7, "\".kov/agent.yaml\"");
    ASSERT_TRUE(base::writeFile(manifest, forged).ok());
    auto restored = Undo(repo.root(), snap);
    ASSERT_FALSE(restored.ok());
    // The error names the manifest file and the offending path; Undo stops before restoring
    // anything.
    EXPECT_EQ(restored.error().message(),
              "snapshot manifest " + manifest + ": path \".kov/agent.yaml\" leads into .kov");
    EXPECT_TRUE(base::is(restored.error(), base::ErrUnsafePath));
    EXPECT_EQ(repo.read(".kov/agent.yaml"), settings);
    EXPECT_EQ(repo.read("new/dir/n.txt"), "fresh\n");  // nothing of the change was undone either
}

// Damage to a saved before copy or to the manifest makes Undo fail without touching the tree.
TEST_F(SnapshotTest, ADamagedSnapshotChangesNothing) {
    ASSERT_TRUE(Apply(repo.root(), snap, changeBase(), change()).ok());
    const std::string saved = base::joinPath(snap, "before/old.sh");
    // A tampered before copy fails its hash check and a deleted one is reported as missing; in
    // both cases a.txt and new/dir/n.txt keep the change.
    ASSERT_TRUE(base::writeFile(saved, "tampered\n").ok());
    auto restored = Undo(repo.root(), snap);
    ASSERT_FALSE(restored.ok());
    EXPECT_NE(restored.error().message().find("the saved copy of old.sh does not match its recorded hash"),
              std::string::npos)
        << restored.error().message();
    ASSERT_EQ(::unlink(saved.c_str()), 0);
    restored = Undo(repo.root(), snap);
    ASSERT_FALSE(restored.ok());
    EXPECT_NE(restored.error().message().find("the saved copy of old.sh is missing"), std::string::npos);
    EXPECT_EQ(repo.read("a.txt"), "A\n");
    EXPECT_EQ(repo.read("new/dir/n.txt"), "fresh\n");

    const std::string manifest = base::joinPath(snap, "manifest.json");
    // Text that is not JSON, an object instead of an array, an entry lacking its hashes, and an
    // entry that is not an object: each is refused with an error that starts with "snapshot
    // manifest ".
    for (const std::string text : {"not json", "{}", "[{\"path\": \"a.txt\"}]", "[1]"}) {
        ASSERT_TRUE(base::writeFile(manifest, text).ok());
        restored = Undo(repo.root(), snap);
        ASSERT_FALSE(restored.ok()) << text;
        EXPECT_TRUE(restored.error().message().starts_with("snapshot manifest ")) << restored.error().message();
    }
    ASSERT_EQ(::unlink(manifest.c_str()), 0);
    // With no manifest at all, the error is a not-exist error callers can test for.
    restored = Undo(repo.root(), snap);
    ASSERT_FALSE(restored.ok());
    EXPECT_TRUE(base::is(restored.error(), base::kNotExist));
    EXPECT_EQ(repo.read("a.txt"), "A\n");
}

// Verify compares each path's current hash with the expected one and reports every mismatch in
// path order; a missing file matches the absent marker but differs from the hash of empty content.
TEST_F(SnapshotTest, Verify) {
    Hashes expected = hashesOf({"a.txt", "b.txt", "missing.txt"});
    EXPECT_EQ(expected["missing.txt"], "absent");
    EXPECT_TRUE(Verify(repo.root(), expected).ok());
    expected["b.txt"] = ContentSHA("other\n");
    expected["missing.txt"] = ContentSHA("");
    auto st = Verify(repo.root(), expected);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(base::as<ChangedError>(st.error())->Paths, (std::vector<std::string>{"b.txt", "missing.txt"}));
    // Wrapped, the paths stay reachable.
    Error wrapped = base::wrap("changed during delegation: ", st.error());
    EXPECT_TRUE(base::is(wrapped, ErrChanged));
    EXPECT_EQ(base::as<ChangedError>(wrapped)->Paths.size(), 2u);

    // A directory has no content hash, so FileSHA fails for it.
    auto sha = FileSHA(repo.path("bin"));
    EXPECT_FALSE(sha.ok());
}

}  // namespace
}  // namespace kov::snapshot
