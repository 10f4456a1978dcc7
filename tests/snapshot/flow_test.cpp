// One delegation's way through the workspace, as the engine drives it: a
// work copy, a model's reply applied there, the change re-expressed as a
// canonical diff, written to the repository behind a snapshot and undone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/confined.hpp"
#include "base/files.hpp"
#include "patch/apply.hpp"
#include "patch/parse.hpp"
#include "snapshot/snapshot.hpp"
#include "support/testsupport.hpp"
#include "workcopy/workcopy.hpp"

namespace kov {
namespace {

const Context bg = Context::background();

TEST(SnapshotFlow, ModelReplyToAppliedChangeAndBack) {
    test::GitRepo repo;
    repo.write("src/calc.py", "def add(a, b):  \n    return a - b\n\n\ndef sub(a, b):\n    return a - b\n");
    repo.write("obsolete.txt", "remove me\n");
    repo.write("README.md", "readme\n");
    repo.write(".gitignore", "node_modules/\n");
    repo.write("node_modules/dep/index.js", "module.exports = 1\n");
    ASSERT_EQ(::chmod(repo.path("src/calc.py").c_str(), 0755), 0);
    repo.commitAll();
    const std::vector<std::string> declared = {"src/calc.py", "tests/test_calc.py", "obsolete.txt"};

    // The starting states and their hashes, taken when the delegation starts.
    base::StateMap before;
    snapshot::Hashes base;
    for (const auto& path : declared) {
        before[path] = *base::readStateUnder(repo.root(), path);
        base[path] = *snapshot::FileSHA(repo.path(path));
    }
    EXPECT_EQ(base["tests/test_calc.py"], "absent");

    auto copy = workcopy::Create(bg, repo.root(), {"node_modules"});
    ASSERT_TRUE(copy.ok()) << copy.error().message();
    for (const auto& [path, state] : before) {
        ASSERT_TRUE(copy->Restore(path, state).ok());
    }

    // A model reply: reasoning, prose, a fence, no "diff --git" lines, a
    // context line without the file's trailing blanks and wrong counts.
    const std::string reply =
        "<think>the bug is in add</think>Here you go:\n```diff\n"
        "--- a/src/calc.py\n+++ b/src/calc.py\n@@ -1,2 +1,2 @@\n def add(a, b):\n-    return a - b\n+    return a + b\n"
        "--- /dev/null\n+++ b/tests/test_calc.py\n@@ -0,0 +1,3 @@\n+from src.calc import add\n+\n"
        "+def test_add(): assert add(1, 2) == 3\n"
        "--- a/obsolete.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-remove me\n```\n";
    auto diff = patch::Extract(reply);
    ASSERT_TRUE(diff.ok());
    auto patches = patch::Parse(*diff);
    ASSERT_TRUE(patches.ok()) << patches.error().message();
    auto method = patch::ApplyInDir(bg, copy->Dir, *diff, *patches);
    ASSERT_TRUE(method.ok()) << method.error().message();
    EXPECT_EQ(*method, "content");

    base::StateMap after;
    for (const auto& [path, state] : before) {
        auto read = copy->Read(path);
        ASSERT_TRUE(read.ok());
        after[path] = base::FileState{read->Content, read->Exists, state.Mode};
    }
    ASSERT_TRUE(copy->Remove().ok());
    EXPECT_EQ(after["src/calc.py"].Content, "def add(a, b):  \n    return a + b\n\n\ndef sub(a, b):\n    return a - b\n");
    EXPECT_FALSE(after["obsolete.txt"].Exists);

    auto canonical = patch::Canonical(bg, before, after);
    ASSERT_TRUE(canonical.ok()) << canonical.error().message();
    ASSERT_TRUE(patch::CheckApplies(bg, before, *canonical).ok());
    // A forced application later reaches the same states from the stored diff.
    auto forced = patch::ApplyToStates(bg, before, *canonical);
    ASSERT_TRUE(forced.ok()) << forced.error().message();
    for (const auto& [path, state] : after) {
        EXPECT_EQ(forced->at(path).Exists, state.Exists) << path;
        EXPECT_EQ(forced->at(path).Content, state.Content) << path;
    }

    const std::string snap = repo.path(".kov/snapshots/c_00000000abcd");
    auto entries = snapshot::Apply(repo.root(), snap, base, after);
    ASSERT_TRUE(entries.ok()) << entries.error().message();
    EXPECT_EQ(entries->size(), 3u);
    EXPECT_EQ(repo.read("src/calc.py"), after["src/calc.py"].Content);
    struct stat st {};
    ASSERT_EQ(::stat(repo.path("src/calc.py").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(repo.read("tests/test_calc.py"), "from src.calc import add\n\ndef test_add(): assert add(1, 2) == 3\n");
    EXPECT_FALSE(base::pathExists(repo.path("obsolete.txt")));
    // What git sees in the repository is the canonical diff's hunk.
    const std::string seen = repo.git({"diff", "--", "src/calc.py"});
    ASSERT_NE(seen.find("@@"), std::string::npos);
    EXPECT_NE(canonical->find(seen.substr(seen.find("@@"))), std::string::npos) << *canonical;

    auto restored = snapshot::Undo(repo.root(), snap);
    ASSERT_TRUE(restored.ok()) << restored.error().message();
    EXPECT_EQ(*restored, (std::vector<std::string>{"obsolete.txt", "src/calc.py", "tests/test_calc.py"}));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? .kov/\n");
    EXPECT_EQ(repo.read("node_modules/dep/index.js"), "module.exports = 1\n");
}

}  // namespace
}  // namespace kov
