#include <gtest/gtest.h>

#include <sqlite3.h>

#include <thread>

#include "base/files.hpp"
#include "journal/journal.hpp"
#include "support/testsupport.hpp"

namespace kov::journal {
namespace {

const auto bg = Context::background();

TEST(Journal, OpenCreatesDirectoryTablesAndIndexes) {
    test::TempDir dir;
    const std::string path = dir / ".kov/agent.db";
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto tables = (*db)->query(bg, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    ASSERT_TRUE(tables.ok());
    std::vector<std::string> names;
    for (const auto& r : *tables) names.push_back(r.text(0));
    EXPECT_EQ(names, (std::vector<std::string>{"changes", "checks", "gate_cache", "host_reads", "host_usage",
                                               "observations", "routes", "tasks", "tool_calls"}));
    auto indexes = (*db)->query(bg, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    ASSERT_TRUE(indexes.ok());
    EXPECT_EQ(indexes->size(), 4u);
    auto mode = (*db)->queryRow(bg, "PRAGMA journal_mode");
    ASSERT_TRUE(mode.ok() && *mode);
    EXPECT_EQ((*mode)->text(0), "wal");
    auto version = (*db)->queryRow(bg, "PRAGMA user_version");
    EXPECT_EQ((*version)->integer(0), 1);
}

TEST(Journal, ReopeningKeepsDataAndSchema) {
    test::TempDir dir;
    const std::string path = dir / "agent.db";
    {
        auto db = DB::Open(path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE((*db)->exec(bg, "INSERT INTO tasks(id, started_at) VALUES (?, ?)", {"t_1", 5}).ok());
        ASSERT_TRUE((*db)->exec(bg, "PRAGMA user_version = 7").ok());
    }
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok());
    auto row = (*db)->queryRow(bg, "SELECT expect_fail, stopped_at, title FROM tasks WHERE id = ?", {"t_1"});
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ((*row)->text(0), "[]");
    EXPECT_TRUE((*row)->isNull(1));
    EXPECT_EQ((*row)->text(2), "");
    EXPECT_EQ((*(*db)->queryRow(bg, "PRAGMA user_version"))->integer(0), 1);
}

TEST(Journal, HostUsageRowsAreUniquePerTaskClientAndMessage) {
    test::TempDir dir;
    auto db = DB::Open(dir / "agent.db");
    ASSERT_TRUE(db.ok());
    const char* insert = "INSERT INTO host_usage(task_id, ts, client, msg_id) VALUES (?,?,?,?)";
    ASSERT_TRUE((*db)->exec(bg, insert, {"t_1", 1, "codex", "m1"}).ok());
    auto dup = (*db)->exec(bg, insert, {"t_1", 2, "codex", "m1"});
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"), std::string::npos) << dup.error().message();
    EXPECT_TRUE((*db)->exec(bg, insert, {"t_1", 2, "claude-code", "m1"}).ok());
}

TEST(Journal, ValuesRoundTripWithNulls) {
    test::TempDir dir;
    auto db = DB::Open(dir / "agent.db");
    ASSERT_TRUE(db.ok());
    std::optional<double> none;
    std::optional<double> some = 0.25;
    ASSERT_TRUE((*db)->exec(bg, "INSERT INTO gate_cache(key, ts, status, raw, usd) VALUES (?,?,?,?,?)",
                            {"k1", int64_t(1) << 40, "ok", some, 1.5})
                    .ok());
    ASSERT_TRUE((*db)->exec(bg, "INSERT INTO gate_cache(key, ts, status, raw) VALUES (?,?,?,?)", {"k2", 2, "pending", none})
                    .ok());
    auto rows = (*db)->query(bg, "SELECT key, ts, raw, usd FROM gate_cache ORDER BY key");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].integer(1), int64_t(1) << 40);
    EXPECT_EQ((*rows)[0].optReal(2), 0.25);
    EXPECT_EQ((*rows)[1].optReal(2), std::nullopt);
    EXPECT_EQ((*rows)[1].real(3), 0);
}

TEST(Journal, CancelledContextRunsNothing) {
    test::TempDir dir;
    auto db = DB::Open(dir / "agent.db");
    ASSERT_TRUE(db.ok());
    auto ctx = bg.withCancel();
    ctx.cancel();
    auto s = (*db)->exec(ctx, "INSERT INTO tasks(id, started_at) VALUES ('t', 1)");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "context canceled");
    EXPECT_EQ((*(*db)->queryRow(bg, "SELECT count(*) FROM tasks"))->integer(0), 0);
}

TEST(Journal, CountedKeepsRowsOfNoTaskOrAnIncludedTask) {
    test::TempDir dir;
    auto db = DB::Open(dir / "agent.db");
    ASSERT_TRUE(db.ok());
    auto& d = **db;
    ASSERT_TRUE(d.exec(bg, "INSERT INTO tasks(id, started_at, exclude) VALUES ('t_in', 1, ''), ('t_out', 1, 'test')").ok());
    ASSERT_TRUE(d.exec(bg, "INSERT INTO checks(id, task_id, ts, check_name, passed) VALUES "
                           "('k1', '', 1, 'c', 1), ('k2', 't_in', 1, 'c', 1), ('k3', 't_out', 1, 'c', 1)")
                    .ok());
    EXPECT_EQ(Counted("task_id"), "(task_id = '' OR task_id IN (SELECT id FROM tasks WHERE exclude = ''))");
    auto rows = d.query(bg, "SELECT id FROM checks WHERE " + Counted("task_id") + " ORDER BY id");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].text(0), "k1");
    EXPECT_EQ((*rows)[1].text(0), "k2");
}

TEST(Journal, NotADatabaseIsAnErrorNotACrash) {
    test::TempDir dir;
    const std::string path = dir / "agent.db";
    ASSERT_TRUE(base::writeFile(path, std::string(4096, 'x')).ok());
    auto db = DB::Open(path);
    ASSERT_FALSE(db.ok());
    EXPECT_NE(db.error().message().find("file is not a database"), std::string::npos) << db.error().message();
}

TEST(Journal, LockedDatabaseWaitsForTheBusyTimeoutThenFails) {
    test::TempDir dir;
    const std::string path = dir / "agent.db";
    { ASSERT_TRUE(DB::Open(path).ok()); }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Readers go on beside the writer; a second writer waits, then fails.
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_TRUE((*db)->query(bg, "SELECT count(*) FROM tasks").ok());
    auto write = (*db)->exec(bg, "INSERT INTO tasks(id, started_at) VALUES ('t', 1)");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().message(), "database is locked");
}

TEST(Journal, CancellingEndsAWaitForALockHeldElsewhere) {
    test::TempDir dir;
    const std::string path = dir / "agent.db";
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto ctx = bg.withCancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ctx.cancel();
    });
    auto s = (*db)->exec(ctx, "INSERT INTO tasks(id, started_at) VALUES ('t', 1)");
    canceller.join();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_FALSE(s.ok());
    // Waiting out the busy timeout would have said "database is locked".
    EXPECT_EQ(s.error().message(), "context canceled");
    EXPECT_TRUE((*db)->exec(bg, "INSERT INTO tasks(id, started_at) VALUES ('t', 1)").ok());
}

}  // namespace
}  // namespace kov::journal
