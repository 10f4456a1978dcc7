// observe and tasks through the real binary on throwaway repositories.
#include <gtest/gtest.h>

#include <ctime>

#include "base/files.hpp"
#include "journal/journal.hpp"
#include "support/testsupport.hpp"

namespace kov::cli {
namespace {

using test::runKov;

const auto bg = Context::background();
const auto utc = test::envWith({{"TZ", "UTC"}});

std::unique_ptr<journal::DB> openDB(const test::GitRepo& repo) {
    auto db = journal::DB::Open(repo.path(".kov/agent.db"));
    EXPECT_TRUE(db.ok());
    return std::move(*db);
}

int64_t nowMs() { return base::unixMillis(base::systemNow()); }

std::string utcDate(int64_t ms, const char* format) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// tasks only reads: a repository without a journal gets none, and an empty
// one found from a subdirectory is the one at the root.
TEST(Tasks, NoTasksYetFromASubdirectoryWritesNothing) {
    test::GitRepo repo;
    repo.write("src/deep/x.txt", "x");
    auto fresh = runKov({"tasks"}, repo.path("src/deep"));
    EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
    EXPECT_EQ(fresh.out, "no tasks yet: the host starts one with kov_task start\n");
    EXPECT_FALSE(base::pathExists(repo.path(".kov")));
    EXPECT_FALSE(base::pathExists(repo.path("src/deep/.kov")));

    openDB(repo).reset();
    auto empty = runKov({"tasks"}, repo.path("src/deep"));
    EXPECT_EQ(empty.exitCode, 0) << empty.err;
    EXPECT_EQ(empty.out, "no tasks yet: the host starts one with kov_task start\n");
    EXPECT_FALSE(base::pathExists(repo.path("src/deep/.kov")));
}

TEST(Tasks, TableShowsEveryTaskWithItsNextStep) {
    test::GitRepo repo;
    auto db = openDB(repo);
    const int64_t now = nowMs();
    const int64_t day = 86400000;
    const int64_t started = 1714555800000;  // 2024-05-01 09:30 UTC
    struct Task {
        const char* id;
        const char* title;
        std::optional<int64_t> stopped;
        const char* exclude;
        const char* note = "";  // set when git could not measure the task
    } rows[] = {
        {"t_open", "still open", std::nullopt, ""},
        {"t_unobserved", "needs a look", now - day, ""},
        {"t_recent", "observed yesterday", now - day, ""},
        {"t_old", "observed long ago", now - 30 * day, ""},
        {"t_done", "rechecked", now - 30 * day, ""},
        {"t_excluded", "left out", now - day, "observe"},
        {"t_nogit", "without git", now - day, "", "line counts unknown: git not found"},
    };
    int64_t i = 0;
    for (const auto& t : rows) {
        ASSERT_TRUE(db->exec(bg,
                             "INSERT INTO tasks(id, title, type, size, user, phase, started_at, stopped_at, exclude, "
                             "lines_added, lines_removed, note) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                             {t.id, t.title, "bugfix", "S", "ana", "kov", started + i++ * 60000, t.stopped, t.exclude, 12, 3,
                              t.note})
                        .ok());
    }
    auto observe = [&](const char* task, int64_t ts, const char* verdict, const char* kind) {
        ASSERT_TRUE(db->exec(bg, "INSERT INTO observations(task_id, ts, verdict, kind) VALUES (?,?,?,?)",
                             {task, ts, verdict, kind})
                        .ok());
    };
    observe("t_recent", now - day, "pass", "observe");
    observe("t_old", now - 20 * day, "fail", "observe");
    observe("t_done", now - 20 * day, "pass", "observe");
    observe("t_done", now - 10 * day, "fail", "recheck");
    observe("t_excluded", now - day, "pass", "observe");
    observe("t_ghost", now, "pass", "observe");  // unknown tasks are ignored
    db.reset();

    auto r = runKov({"tasks", "--repo", repo.root()}, "", utc);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string recheckOn = "recheck " + utcDate(now - day + 7 * day, "%Y-%m-%d");
    std::string want =
        "TASK          STARTED           TYPE      USER  PHASE  LINES    REVIEW             NEXT                TITLE\n"
        "t_open        2024-05-01 09:30  bugfix-S  ana   kov    +12 -3                      open                still open\n"
        "t_unobserved  2024-05-01 09:31  bugfix-S  ana   kov    +12 -3                      observe             needs a look\n"
        "t_recent      2024-05-01 09:32  bugfix-S  ana   kov    +12 -3   pass               " + recheckOn + "  observed yesterday\n"
        "t_old         2024-05-01 09:33  bugfix-S  ana   kov    +12 -3   fail               recheck due         observed long ago\n"
        "t_done        2024-05-01 09:34  bugfix-S  ana   kov    +12 -3   pass,recheck fail  done                rechecked\n"
        "t_excluded    2024-05-01 09:35  bugfix-S  ana   kov    +12 -3   pass               excluded (observe)  left out\n"
        "t_nogit       2024-05-01 09:36  bugfix-S  ana   kov    unknown                     observe             without git\n";
    EXPECT_EQ(r.out, want);
}

TEST(Observe, RecordsVerdictsAndExclusions) {
    test::GitRepo repo;
    {
        auto db = openDB(repo);
        ASSERT_TRUE(db->exec(bg, "INSERT INTO tasks(id, started_at) VALUES ('t_a', 1)").ok());
    }
    auto pass = runKov({"observe", "--repo", repo.root(), "t_a", "pass"});
    EXPECT_EQ(pass.exitCode, 0) << pass.err;
    EXPECT_EQ(pass.out, "observe t_a: pass\n");
    auto recheck = runKov({"observe", "t_a", "fail", "--recheck", "--repo", repo.root()});
    EXPECT_EQ(recheck.out, "recheck t_a: fail\n");
    auto exclude = runKov({"observe", "t_a", "exclude", "--recheck"}, repo.root());
    EXPECT_EQ(exclude.out, "excluded t_a from calibration and the report\n");

    auto db = openDB(repo);
    auto rows = db->query(bg, "SELECT verdict, kind FROM observations ORDER BY ts, id");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].text(0) + " " + (*rows)[0].text(1), "pass observe");
    EXPECT_EQ((*rows)[1].text(0) + " " + (*rows)[1].text(1), "fail recheck");
    EXPECT_EQ((*db->queryRow(bg, "SELECT exclude FROM tasks WHERE id = 't_a'"))->text(0), "observe");
}

TEST(Observe, ErrorsGoToStandardErrorWithStatusOne) {
    test::GitRepo repo;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"observe", "t_x", "pass"}, "kov-mcp: unknown task t_x\n"},
        {{"observe", "t_x", "maybe"}, "kov-mcp: usage: kov-mcp observe <task_id> pass|fail|exclude [--recheck]\n"},
        {{"observe", "t_x", "pass", "extra"}, "kov-mcp: usage: kov-mcp observe <task_id> pass|fail|exclude [--recheck]\n"},
        {{"observe", "t_x"}, "kov-mcp: usage: kov-mcp observe <task_id> pass|fail|exclude [--recheck]\n"},
        {{"tasks", "--repo", repo.path("missing")}, "kov-mcp: lstat " + repo.path("missing") + ": no such file or directory\n"},
    };
    for (const auto& c : cases) {
        auto r = runKov(c.args, repo.root());
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // The usage errors come before the journal is opened; only the unknown
    // task and the missing repository cases got that far.
    test::GitRepo fresh;
    EXPECT_EQ(runKov({"observe", "t_x", "maybe"}, fresh.root()).exitCode, 1);
    EXPECT_FALSE(base::pathExists(fresh.path(".kov")));
}

TEST(Tasks, CorruptJournalReportsSQLiteMessage) {
    test::GitRepo repo;
    repo.write(".kov/agent.db", std::string(8192, 'z'));
    auto r = runKov({"tasks"}, repo.root());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kov-mcp: " + repo.path(".kov/agent.db") + ": file is not a database\n");
    EXPECT_EQ(repo.read(".kov/agent.db"), std::string(8192, 'z'));  // nothing written over it
}

}  // namespace
}  // namespace kov::cli
