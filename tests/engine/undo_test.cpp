#include <gtest/gtest.h>

#include "base/files.hpp"
#include "engine/engine.hpp"
#include "snapshot/snapshot.hpp"
#include "support/testsupport.hpp"

namespace kov::engine {
namespace {

const auto bg = Context::background();

struct UndoFixture : ::testing::Test {
    test::GitRepo repo;
    std::unique_ptr<journal::DB> db;
    std::unique_ptr<Engine> engine;

    void SetUp() override {
        db = std::move(*journal::DB::Open(repo.path(".kov/agent.db")));
        EngineOptions o;
        o.Repo = repo.root();
        o.Cfg = config::Default();
        o.DB = db.get();
        engine = std::move(*Engine::New(std::move(o)));
        repo.write("a.txt", "old a\n");
        repo.write("b.txt", "old b\n");
        repo.commitAll();
    }

    // Applies new contents behind a snapshot and records an applied change.
    std::string applyChange() {
        std::string id = Engine::newID("c_");
        std::string dir = repo.path(".kov/snapshots/" + id);
        snapshot::Hashes base{{"a.txt", snapshot::ContentSHA("old a\n")}, {"new.txt", "absent"}};
        base::StateMap after{{"a.txt", {"new a\n", true, 0100644}}, {"new.txt", {"created\n", true, 0100755}}};
        auto entries = snapshot::Apply(repo.root(), dir, base, after);
        EXPECT_TRUE(entries.ok()) << entries.error().message();
        EXPECT_TRUE(db->exec(bg,
                             "INSERT INTO changes(id, task_id, created_at, status, snapshot_dir, worktree) "
                             "VALUES (?,?,?,?,?,?)",
                             {id, "t_task", 1, "applied", dir, repo.root()})
                        .ok());
        return id;
    }
};

TEST_F(UndoFixture, RestoresTheSnapshotAndMarksTheChange) {
    std::string id = applyChange();
    EXPECT_EQ(repo.read("a.txt"), "new a\n");
    auto reply = engine->Undo(bg, id);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->Status, "undone");
    EXPECT_EQ(reply->Restored, (std::vector<std::string>{"a.txt", "new.txt"}));
    EXPECT_EQ(repo.read("a.txt"), "old a\n");
    EXPECT_FALSE(base::pathExists(repo.path("new.txt")));
    auto row = db->queryRow(bg, "SELECT status, outcome, undone_at IS NOT NULL FROM changes WHERE id = ?", {id});
    EXPECT_EQ((*row)->text(0), "undone");
    EXPECT_EQ((*row)->integer(1), 0);
    EXPECT_EQ((*row)->integer(2), 1);
    EXPECT_EQ(engine->ChangeTask(bg, id), "t_task");

    auto twice = engine->Undo(bg, id);
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice->Status, "refused");
    EXPECT_EQ(twice->Reason, "the change is not applied (status undone)");
}

TEST_F(UndoFixture, RefusesWhenFilesWereEditedAfterTheApplication) {
    std::string id = applyChange();
    repo.write("new.txt", "edited by hand\n");
    repo.write("a.txt", "edited too\n");
    auto reply = engine->Undo(bg, id);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->Status, "refused");
    EXPECT_EQ(reply->Reason, "files edited after apply: a.txt, new.txt");
    EXPECT_TRUE(reply->Restored.empty());
    EXPECT_EQ(repo.read("a.txt"), "edited too\n");
}

TEST_F(UndoFixture, RefusalsForUnknownForeignAndUnappliedChanges) {
    std::string escalated = Engine::newID("c_"), foreign = Engine::newID("c_");
    const char* insert = "INSERT INTO changes(id, created_at, status, worktree) VALUES (?,?,?,?)";
    ASSERT_TRUE(db->exec(bg, insert, {escalated, 1, "escalate", repo.root()}).ok());
    ASSERT_TRUE(db->exec(bg, insert, {foreign, 1, "applied", "/some/other/worktree"}).ok());
    struct Case {
        std::string id;
        std::string reason;
    } cases[] = {
        {"c_ffffffffffff", "unknown change_id"},
        {escalated, "the change is not applied (status escalate)"},
        {foreign, "the change belongs to another worktree: /some/other/worktree"},
    };
    for (const auto& c : cases) {
        auto reply = engine->Undo(bg, c.id);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply->Status, "refused");
        EXPECT_EQ(reply->Reason, c.reason);
    }
    EXPECT_EQ(engine->ChangeTask(bg, "c_ffffffffffff"), "");
}

}  // namespace
}  // namespace kov::engine
