/*
 * Exercises DB::Open and the DB and Tx query calls against real SQLite files in temporary
 * directories. The areas covered are schema creation and repair on reopen, value round-trips,
 * context cancellation, lock waits and all-or-nothing transactions. Other tests cover refusal of
 * foreign, newer or linked files, read-only opens and several processes opening a fresh journal at
 * once. sqliteExec and LockedElsewhere reach the file through the bare SQLite C API, so tests can
 * build states that Open would never produce, or hold a competing lock for as long as needed. Each
 * test makes its own TempDir, so the background context bg is the only state tests share.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/files.hpp"
#include "journal/journal.hpp"
#include "support/testsupport.hpp"

namespace kov::journal {
namespace {

// A context that is never cancelled, used by every call that is not about cancellation; tests that
// cancel derive their own context with withCancel.
const auto bg = Context::background();

// Runs statements on a database through the bare SQLite API, the way
// another application would make its file.
void sqliteExec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // ASSERT_EQ inside a void helper returns only from this helper, so the calling test carries on
    // after a failed open.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // sqlite3_exec runs every semicolon-separated statement in the string, so one call can build a
    // whole foreign file; the error text is printed with the failure.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    // sqlite3_free accepts a null pointer, so this runs whether or not an error was reported.
    sqlite3_free(err);
    sqlite3_close(db);
}

// Another connection to the file, holding a lock ("BEGIN EXCLUSIVE" or
// "BEGIN IMMEDIATE") until release() or the end of the scope.
class LockedElsewhere {
public:
    // The transaction begins in the constructor, so the lock is already held when the test makes
    // its next call.
    LockedElsewhere(const std::string& path, const char* begin) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &other_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other_, begin, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~LockedElsewhere() { release(); }
    // The null check lets a test release early and the destructor call release again without
    // effect; ROLLBACK discards anything done under the lock before the connection closes.
    void release() {
        if (!other_) return;
        sqlite3_exec(other_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other_);
        other_ = nullptr;
    }

private:
    sqlite3* other_ = nullptr;
};

// A missing file reads as the fixed text "<missing>", so a before-and-after comparison still fails
// if the file disappears.
std::string bytesOf(const std::string& path) { return base::readFile(path).valueOr("<missing>"); }

// Suffix of the error Open returns for a symbolic link; the tests put the link's own path in front
// of it.
constexpr const char* kLinkRefused = ": is a symbolic link, which kov-mcp does not follow";

TEST(Journal, OpenCreatesDirectoryTablesAndIndexes) {
    test::TempDir dir;
    // The .kov directory does not exist yet, so Open has to create the parent directory as well as
    // the file.
    const std::string path = dir / ".kov/agent.db";
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    // Names starting with sqlite_ are SQLite's internal objects and are filtered out, so only the
    // journal's own schema is compared.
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
    // Open leaves the file in write-ahead-log mode; the lock tests below depend on readers going
    // on while another connection writes.
    EXPECT_EQ((*mode)->text(0), "wal");
    auto version = (*db)->queryRow(bg, "PRAGMA user_version");
    // The journal writes schema version 1; the newer-journal case further down raises it to 2 to
    // be refused.
    EXPECT_EQ((*version)->integer(0), 1);
}

TEST(Journal, ReopeningKeepsDataAndSchema) {
    test::TempDir dir;
    const std::string path = dir / "agent.db";
    {
        auto db = DB::Open(path);
        ASSERT_TRUE(db.ok());
        // Only id and started_at are given, so the reopened row shows the defaults of the other
        // columns.
        ASSERT_TRUE((*db)->exec(bg, "INSERT INTO tasks(id, started_at) VALUES (?, ?)", {"t_1", 5}).ok());
        // A journal left half-built (an index lost, the version unset) is completed.
        ASSERT_TRUE((*db)->exec(bg, "DROP INDEX calls_ref").ok());
        // With user_version back at 0 and calls_ref gone, the reopen must re-run the schema steps
        // without losing the row inserted above.
        ASSERT_TRUE((*db)->exec(bg, "PRAGMA user_version = 0").ok());
    }
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok());
    auto row = (*db)->queryRow(bg, "SELECT expect_fail, stopped_at, title FROM tasks WHERE id = ?", {"t_1"});
    ASSERT_TRUE(row.ok() && *row);
    // The defaults: expect_fail holds the text "[]", stopped_at is NULL and title is empty text.
    EXPECT_EQ((*row)->text(0), "[]");
    EXPECT_TRUE((*row)->isNull(1));
    EXPECT_EQ((*row)->text(2), "");
    EXPECT_EQ((*(*db)->queryRow(bg, "PRAGMA user_version"))->integer(0), 1);
    // The dropped index exists again after the reopen.
    EXPECT_EQ((*(*db)->queryRow(bg, "SELECT count(*) FROM sqlite_master WHERE name = 'calls_ref'"))->integer(0), 1);
}

TEST(Journal, HostUsageRowsAreUniquePerTaskClientAndMessage) {
    test::TempDir dir;
    auto db = DB::Open(dir / "agent.db");
    ASSERT_TRUE(db.ok());
    const char* insert = "INSERT INTO host_usage(task_id, ts, client, msg_id) VALUES (?,?,?,?)";
    ASSERT_TRUE((*db)->exec(bg, insert, {"t_1", 1, "codex", "m1"}).ok());
    // Only ts differs from the first row, so ts is not part of the uniqueness key and the insert
    // must fail.
    auto dup = (*db)->exec(bg, insert, {"t_1", 2, "codex", "m1"});
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"), std::string::npos) << dup.error().message();
    // Changing the client alone makes the row distinct again.
    EXPECT_TRUE((*db)->exec(bg, insert, {"t_1", 2, "claude-code", "m1"}).ok());
}

TEST(Journal, ValuesRoundTripWithNulls) {
    test::TempDir dir;
    auto db = DB::Open(dir / "agent.db");
    ASSERT_TRUE(db.ok());
    std::optional<double> none;
    std::optional<double> some = 0.25;
    // 1 << 40 needs more than 32 bits, so it round-trips only if integers are bound as 64-bit; the
    // optional some binds its value.
    ASSERT_TRUE((*db)->exec(bg, "INSERT INTO gate_cache(key, ts, status, raw, usd) VALUES (?,?,?,?,?)",
                            {"k1", int64_t(1) << 40, "ok", some, 1.5})
                    .ok());
    // none binds NULL for raw, and usd is left out entirely.
    ASSERT_TRUE((*db)->exec(bg, "INSERT INTO gate_cache(key, ts, status, raw) VALUES (?,?,?,?)", {"k2", 2, "pending", none})
                    .ok());
    auto rows = (*db)->query(bg, "SELECT key, ts, raw, usd FROM gate_cache ORDER BY key");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].integer(1), int64_t(1) << 40);
    EXPECT_EQ((*rows)[0].optReal(2), 0.25);
    // optReal turns a NULL column into nullopt.
    EXPECT_EQ((*rows)[1].optReal(2), std::nullopt);
    // real on a NULL column reads as 0 instead of failing.
    EXPECT_EQ((*rows)[1].real(3), 0);
}

TEST(Journal, CancelledContextRunsNothing) {
    test::TempDir dir;
    auto db = DB::Open(dir / "agent.db");
    ASSERT_TRUE(db.ok());
    auto ctx = bg.withCancel();
    // The context is cancelled before the call, so exec must refuse without touching the database.
    ctx.cancel();
    auto s = (*db)->exec(ctx, "INSERT INTO tasks(id, started_at) VALUES ('t', 1)");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "context canceled");
    // Counted with bg, since ctx can run nothing; zero rows proves the insert never ran.
    EXPECT_EQ((*(*db)->queryRow(bg, "SELECT count(*) FROM tasks"))->integer(0), 0);
}

TEST(Journal, CountedKeepsRowsOfNoTaskOrAnIncludedTask) {
    test::TempDir dir;
    auto db = DB::Open(dir / "agent.db");
    ASSERT_TRUE(db.ok());
    auto& d = **db;
    // An empty exclude marks a task as counted; any other text, here "test", marks it as left out.
    ASSERT_TRUE(d.exec(bg, "INSERT INTO tasks(id, started_at, exclude) VALUES ('t_in', 1, ''), ('t_out', 1, 'test')").ok());
    ASSERT_TRUE(d.exec(bg, "INSERT INTO checks(id, task_id, ts, check_name, passed) VALUES "
                           "('k1', '', 1, 'c', 1), ('k2', 't_in', 1, 'c', 1), ('k3', 't_out', 1, 'c', 1)")
                    .ok());
    // Counted builds a WHERE fragment over the named column. A row passes when it belongs to no
    // task (empty id) or to a task whose exclude is empty.
    EXPECT_EQ(Counted("task_id"), "(task_id = '' OR task_id IN (SELECT id FROM tasks WHERE exclude = ''))");
    auto rows = d.query(bg, "SELECT id FROM checks WHERE " + Counted("task_id") + " ORDER BY id");
    ASSERT_TRUE(rows.ok());
    // k3 belongs to the excluded task t_out, so only k1 and k2 remain, in id order.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].text(0), "k1");
    EXPECT_EQ((*rows)[1].text(0), "k2");
}

TEST(Journal, NotADatabaseIsAnErrorNotACrash) {
    test::TempDir dir;
    const std::string path = dir / "agent.db";
    // A file of bytes that are not SQLite's format, written where the journal is expected.
    ASSERT_TRUE(base::writeFile(path, std::string(4096, 'x')).ok());
    auto db = DB::Open(path);
    ASSERT_FALSE(db.ok());
    // The failure is returned as an error that starts with the path, not as a crash.
    EXPECT_EQ(db.error().message(), path + ": file is not a database");
}

TEST(Journal, LockedDatabaseWaitsForTheBusyTimeoutThenFails) {
    test::TempDir dir;
    const std::string path = dir / "agent.db";
    { ASSERT_TRUE(DB::Open(path).ok()); }
    LockedElsewhere other(path, "BEGIN EXCLUSIVE");
    // Readers go on beside the writer; a second writer waits, then fails.
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    // The read succeeds even though another connection holds an exclusive transaction.
    EXPECT_TRUE((*db)->query(bg, "SELECT count(*) FROM tasks").ok());
    auto write = (*db)->exec(bg, "INSERT INTO tasks(id, started_at) VALUES ('t', 1)");
    // Releasing only after the write returned means the write had to give up on its own after its
    // busy wait.
    other.release();
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().message(), "database is locked");
}

TEST(Journal, CancellingEndsAWaitForALockHeldElsewhere) {
    test::TempDir dir;
    const std::string path = dir / "agent.db";
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok());
    LockedElsewhere other(path, "BEGIN EXCLUSIVE");
    auto ctx = bg.withCancel();
    // The cancel comes 200 ms in, while exec is still waiting for the lock held by other.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ctx.cancel();
    });
    auto s = (*db)->exec(ctx, "INSERT INTO tasks(id, started_at) VALUES ('t', 1)");
    // Joined before the checks so the thread no longer touches ctx when the test returns.
    canceller.join();
    other.release();
    ASSERT_FALSE(s.ok());
    // Waiting out the busy timeout would have said "database is locked".
    EXPECT_EQ(s.error().message(), "context canceled");
    // Task ids must be unique (see the duplicate-'a' transaction below), so this insert of 't'
    // succeeding shows the cancelled insert left nothing behind and the connection is still
    // usable.
    EXPECT_TRUE((*db)->exec(bg, "INSERT INTO tasks(id, started_at) VALUES ('t', 1)").ok());
}

// A transaction keeps all of its statements or none: an error of its own,
// or a context cancelled between two statements, leaves the journal as it
// was before it began.
TEST(Journal, TransactionsAreAllOrNothing) {
    test::TempDir dir;
    auto db = DB::Open(dir / "agent.db");
    ASSERT_TRUE(db.ok());
    DB& d = **db;
    auto ctx = bg.withCancel();
    // The first two statements succeed; cancelling before the third makes it fail, and the
    // finished insert of 'a' has to be rolled back with it.
    auto cut = d.transaction(ctx, [&](Tx& tx) -> Status {
        TRY(tx.exec("UPDATE tasks SET stopped_at = 2"));
        TRY(tx.exec("INSERT INTO tasks(id, started_at) VALUES ('a', 1)"));
        ctx.cancel();
        return tx.exec("INSERT INTO tasks(id, started_at) VALUES ('b', 1)");
    });
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message(), "context canceled");
    // The second insert repeats id 'a', so the transaction fails on its own error.
    auto failing = d.transaction(bg, [&](Tx& tx) -> Status {
        TRY(tx.exec("INSERT INTO tasks(id, started_at) VALUES ('a', 1)"));
        return tx.exec("INSERT INTO tasks(id, started_at) VALUES ('a', 1)");
    });
    ASSERT_FALSE(failing.ok());
    // Zero rows: neither the cancelled nor the failing transaction left its insert of 'a'.
    EXPECT_EQ((*d.queryRow(bg, "SELECT count(*) FROM tasks"))->integer(0), 0);
    auto kept = d.transaction(bg, [&](Tx& tx) -> Status {
        TRY(tx.exec("INSERT INTO tasks(id, started_at) VALUES ('a', 1)"));
        // A read inside the transaction sees the transaction's own uncommitted insert, so the
        // count is 1, and that 1 becomes b's started_at.
        auto row = TRY(tx.queryRow("SELECT count(*) FROM tasks"));
        return tx.exec("INSERT INTO tasks(id, started_at) VALUES ('b', ?)", {row->integer(0)});
    });
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    EXPECT_EQ((*d.queryRow(bg, "SELECT started_at FROM tasks WHERE id = 'b'"))->integer(0), 1);
}

// While one thread waits for a lock another connection holds, the
// connection stays free: a second thread's read is answered meanwhile.
TEST(Journal, AWaitForTheLockLeavesTheConnectionToOtherThreads) {
    test::TempDir dir;
    const std::string path = dir / "agent.db";
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok());
    // IMMEDIATE takes the write lock but still lets other connections read, so the writer below
    // must wait while reads go through.
    LockedElsewhere other(path, "BEGIN IMMEDIATE");
    std::atomic<bool> written = false;
    std::thread writer([&] {
        // This transaction blocks inside the writer thread until other releases its lock.
        auto s = (*db)->transaction(bg, [](Tx& tx) { return tx.exec("INSERT INTO tasks(id, started_at) VALUES ('t', 1)"); });
        EXPECT_TRUE(s.ok()) << s.error().message();
        written = true;
    });
    // Gives the writer time to reach its wait before the read is issued.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Issued on the same DB object the writer is using; it has to be answered while the writer is
    // still waiting.
    auto read = (*db)->queryRow(bg, "SELECT count(*) FROM tasks");
    // Still false here means the read above finished while the writer was blocked, not after it.
    EXPECT_FALSE(written) << "the writer did not wait for the lock";
    other.release();
    writer.join();
    ASSERT_TRUE(read.ok()) << read.error().message();
    // The read ran before the writer committed, so it saw no rows; after the join the insert is
    // visible.
    EXPECT_EQ((*read)->integer(0), 0);
    EXPECT_EQ((*(*db)->queryRow(bg, "SELECT count(*) FROM tasks"))->integer(0), 1);
}

// Another application's database, or a journal of a newer kov-mcp, is
// refused by every kind of open and left byte for byte as it was.
TEST(Journal, ForeignAndNewerDatabasesAreRefusedUnchanged) {
    // Each case gives setup SQL and the text expected after the path. The second case shows a
    // matching user_version is not enough when an unknown table exists. The third shows a file
    // with no tables is still refused for its version.
    struct Case {
        const char* name;
        const char* sql;  // run on a fresh file; "" for a journal made by Open first
        std::string want;
    } cases[] = {
        {"another application's tables", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); "
         "INSERT INTO notes(body) VALUES ('keep me'); PRAGMA user_version = 3;",
         ": not a kov-mcp journal (it holds a table \"notes\")"},
        {"foreign tables under our version", "CREATE TABLE tasks(id TEXT); CREATE TABLE accounts(id TEXT); "
         "PRAGMA user_version = 1;",
         ": not a kov-mcp journal (it holds a table \"accounts\")"},
        {"foreign version only", "PRAGMA user_version = -4;", ": not a kov-mcp journal (user_version -4)"},
        {"a newer journal", "", ": the journal has schema version 2, newer than this kov-mcp understands (1)"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string path = dir / "agent.db";
        // A non-empty sql builds the foreign file directly; the empty one builds a real journal
        // first and then raises its version past the supported one.
        if (*c.sql) {
            sqliteExec(path, c.sql);
        } else {
            { ASSERT_TRUE(DB::Open(path).ok()); }
            sqliteExec(path, "INSERT INTO tasks(id, started_at) VALUES ('t_1', 1); PRAGMA user_version = 2;");
        }
        const std::string before = bytesOf(path);
        // Both kinds of open must refuse with the same message.
        for (auto access : {DB::Access::ReadWrite, DB::Access::ReadOnly}) {
            auto db = DB::Open(path, access);
            ASSERT_FALSE(db.ok()) << c.name;
            EXPECT_EQ(db.error().message(), path + c.want) << c.name;
        }
        // Compared after both opens, so neither may have added schema, changed the version or
        // rewritten the file.
        EXPECT_EQ(bytesOf(path), before) << c.name;
    }
}

// Links committed in place of the journal's directory, the database or a
// file SQLite keeps beside it would make it read and write another file.
TEST(Journal, LinksAreRefusedAndTheirTargetsLeftAlone) {
    struct Case {
        const char* name;
        // Builds the link inside the repository, given the repository directory and the victim
        // database's path.
        std::function<void(const std::string& dir, const std::string& victim)> make;
        // Path, relative to the repository, that the error must name as the refused link.
        const char* blamed;
    } cases[] = {
        {"directory", [](auto& dir, auto& victim) {
             // .kov becomes a link to the victim's directory, so following it would put a journal
             // at other/agent.db, checked at the end.
             ASSERT_EQ(::symlink(victim.substr(0, victim.rfind('/')).c_str(), (dir + "/.kov").c_str()), 0);
         }, ".kov"},
        {"database", [](auto& dir, auto& victim) {
             ASSERT_EQ(::symlink(victim.c_str(), (dir + "/.kov/agent.db").c_str()), 0);
         }, ".kov/agent.db"},
        {"dangling database", [](auto& dir, auto& victim) {
             // The target does not exist; following the link would create victim.new, which is
             // checked to stay absent.
             ASSERT_EQ(::symlink((victim + ".new").c_str(), (dir + "/.kov/agent.db").c_str()), 0);
         }, ".kov/agent.db"},
        {"write-ahead log", [](auto& dir, auto& victim) {
             // A link in the place of the write-ahead log would make SQLite write log frames into
             // the victim file.
             ASSERT_EQ(::symlink(victim.c_str(), (dir + "/.kov/agent.db-wal").c_str()), 0);
         }, ".kov/agent.db-wal"},
    };
    for (const auto& c : cases) {
        // The victim lives in a separate temporary directory, outside the repository Open is
        // given.
        test::TempDir repo, other;
        const std::string victim = other / "app.db";
        // The victim is a real SQLite database with content, so any write through a link would
        // change its bytes.
        sqliteExec(victim, "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('keep me');");
        const std::string before = bytesOf(victim);
        ASSERT_TRUE(base::makeDirs(repo / ".kov").ok());
        // For the directory case, the .kov created above has to go so the link can take its name.
        if (std::string(c.blamed) == ".kov") {
            ASSERT_EQ(::rmdir((repo / ".kov").c_str()), 0);
        }
        c.make(repo.path(), victim);
        for (auto access : {DB::Access::ReadWrite, DB::Access::ReadOnly}) {
            auto db = DB::Open(repo / ".kov/agent.db", access);
            ASSERT_FALSE(db.ok()) << c.name;
            // The error names the link itself, not the journal path Open was asked for.
            EXPECT_EQ(db.error().message(), repo / c.blamed + kLinkRefused) << c.name;
        }
        EXPECT_EQ(bytesOf(victim), before) << c.name;
        // The three checks cover a file created through the dangling link, a log created beside
        // the victim, and a journal created in the victim's directory.
        EXPECT_FALSE(base::pathExists(victim + ".new")) << c.name;
        EXPECT_FALSE(base::pathExists(victim + "-wal")) << c.name;
        EXPECT_FALSE(base::pathExists(other / "agent.db")) << c.name;
    }
}

TEST(Journal, ReadOnlyOpenWritesNothing) {
    test::TempDir dir;
    const std::string path = dir / ".kov/agent.db";
    // A read-only open of a journal that does not exist fails with a not-exist error instead of
    // creating it.
    auto missing = DB::Open(path, DB::Access::ReadOnly);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(base::is(missing.error(), base::kNotExist));
    // Not even the parent directory may be created by a read-only open.
    EXPECT_FALSE(base::pathExists(dir / ".kov"));

    {
        auto db = DB::Open(path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE((*db)->exec(bg, "INSERT INTO tasks(id, started_at) VALUES ('t_1', 1)").ok());
    }
    // The journal is first created read-write in the scope above, then reopened read-only.
    auto db = DB::Open(path, DB::Access::ReadOnly);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ((*(*db)->queryRow(bg, "SELECT count(*) FROM tasks"))->integer(0), 1);
    auto write = (*db)->exec(bg, "INSERT INTO tasks(id, started_at) VALUES ('t_2', 1)");
    ASSERT_FALSE(write.ok());
    // The SQLite error is returned with the path in front of it.
    EXPECT_EQ(write.error().message(), path + ": attempt to write a readonly database");
}

// Several processes (serve started twice by a host, a command beside it)
// open a repository that has no journal yet at the same moment: every one
// of them must succeed and the schema must be built once, whole.
TEST(Journal, ProcessesOpeningAFreshJournalAtOnceAllSucceed) {
    // Several rounds give a race in the first schema build more chances to show up.
    constexpr int kRounds = 8;
    constexpr int kProcesses = 6;
    for (int round = 0; round < kRounds; ++round) {
        test::TempDir dir;
        const std::string path = dir / ".kov/agent.db";
        int gate[2];
        // The pipe is a start gate: a read on it returns only when every write end is closed, and
        // the parent closes its own after all children exist.
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // In the child, the copy of the pipe's write end is closed first, or the child's own
            // read could never see end-of-file.
            if (pid == 0) {
                ::close(gate[1]);
                char b;
                (void)!::read(gate[0], &b, 1);  // all start when the parent closes the pipe
                auto db = DB::Open(path);
                if (!db.ok()) {
                    // _exit skips atexit handlers and static destructors shared with the parent's
                    // copy of the test framework. The exit code tells the parent which step
                    // failed: 1 for Open, 2 for the insert.
                    std::fprintf(stderr, "child: %s\n", db.error().message().c_str());
                    ::_exit(1);
                }
                ::_exit((*db)->exec(bg, "INSERT INTO tool_calls(tool, ts) VALUES ('x', 1)").ok() ? 0 : 2);
            }
            // The parent closes both pipe ends only after every child is forked, so all children
            // pass the gate at about the same moment.
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
        }
        auto db = DB::Open(path);
        ASSERT_TRUE(db.ok()) << db.error().message();
        // Thirteen objects are the nine tables and four indexes of the first test, so the schema
        // exists once and whole.
        EXPECT_EQ((*(*db)->queryRow(bg, "SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"))->integer(0), 13);
        // Every child's insert landed, so no child lost its write to another's schema build.
        EXPECT_EQ((*(*db)->queryRow(bg, "SELECT count(*) FROM tool_calls"))->integer(0), kProcesses);
    }
}

}  // namespace
}  // namespace kov::journal
