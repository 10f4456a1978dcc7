/*
 * Tests the report functions that read host usage from a journal: how many messages a task had
 * after a moment, the mean number of messages after delegations, and output tokens per changed
 * line. Each test builds its own journal in a temporary directory with the Journal helper and
 * fills only the rows the function reads. Tasks, host usage, changes, routes and tool calls are
 * joined by task id and change id.
 */
#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "report/turns.hpp"
#include "support/testsupport.hpp"

namespace kov::report {
namespace {

const auto bg = Context::background();

// The temporary directory is declared before the database, so it already exists when the default
// member initialiser opens agent.db inside it.
struct Journal {
    test::TempDir dir;
    std::unique_ptr<journal::DB> db = std::move(*journal::DB::Open(dir / "agent.db"));

    // started_at is always 1 and lines_removed 0; passing std::nullopt for stopped leaves the task
    // unfinished, and a non-empty exclude marks it excluded.
    void task(const std::string& id, const std::string& type, std::optional<int64_t> stopped, int64_t lines,
              const std::string& exclude = "") {
        ASSERT_TRUE(db->exec(bg,
                             "INSERT INTO tasks(id, type, started_at, stopped_at, lines_added, lines_removed, "
                             "exclude) VALUES (?,?,?,?,?,?,?)",
                             {id, type, 1, stopped, lines, 0, exclude})
                        .ok());
    }
    // Each row stands for one host message with its own msg_id; out is the output token count.
    void usage(const std::string& task, int64_t ts, int64_t out, const std::string& msg) {
        ASSERT_TRUE(db->exec(bg, "INSERT INTO host_usage(task_id, ts, client, msg_id, out_tok) VALUES (?,?,?,?,?)",
                             {task, ts, "claude-code", msg, out})
                        .ok());
    }
    // A delegation writes three rows that share the change id and timestamp: an escalated change,
    // a route decided "delegate" and a kov_delegate tool call.
    void delegation(const std::string& task, const std::string& change, int64_t ts) {
        ASSERT_TRUE(db->exec(bg, "INSERT INTO changes(id, task_id, created_at, status) VALUES (?,?,?,?)",
                             {change, task, ts, "escalate"})
                        .ok());
        ASSERT_TRUE(db->exec(bg, "INSERT INTO routes(change_id, ts, decision) VALUES (?,?,?)", {change, ts, "delegate"})
                        .ok());
        ASSERT_TRUE(db->exec(bg, "INSERT INTO tool_calls(ref, tool, ts) VALUES (?,?,?)", {change, "kov_delegate", ts})
                        .ok());
    }
};

// Only messages strictly after the given time count: after 150 that is 200 and 300, so 2; after
// 300 none, which is 0 rather than unknown because the task has usage rows.
TEST(TurnsAfter, KnownOnlyForTasksWithHostUsage) {
    Journal j;
    j.usage("t_a", 100, 1, "m1");
    j.usage("t_a", 200, 1, "m2");
    j.usage("t_a", 300, 1, "m3");
    EXPECT_EQ(TurnsAfter(bg, *j.db, "t_a", 150), 2);
    EXPECT_EQ(TurnsAfter(bg, *j.db, "t_a", 300), 0);  // known, and none after
    EXPECT_EQ(TurnsAfter(bg, *j.db, "t_none", 0), std::nullopt);
}

// t_done has six messages at 1000..1005; an average is only given once five delegations of
// finished tasks are known.
TEST(AvgTurnsAfterDelegate, KnownFromTheFifthKnownAnswer) {
    Journal j;
    j.task("t_done", "bugfix", 10, 5);
    j.task("t_open", "bugfix", std::nullopt, 5);
    for (int i = 0; i < 6; ++i) j.usage("t_done", 1000 + i, 1, "m" + std::to_string(i));
    j.usage("t_open", 5000, 1, "x");
    // t_open has no stopped_at, so this delegation and its message are left out.
    j.delegation("t_open", "c_open", 1);  // an unfinished task never counts
    for (int i = 0; i < 4; ++i) j.delegation("t_done", "c_" + std::to_string(i), 1000 + i);
    EXPECT_EQ(AvgTurnsAfterDelegate(bg, *j.db), std::nullopt);
    j.delegation("t_done", "c_4", 1004);
    // Messages after 1000..1004: 5, 4, 3, 2, 1.
    EXPECT_EQ(AvgTurnsAfterDelegate(bg, *j.db), 3.0);
}

// Only finished, not excluded tasks without any delegated change count, so t_deleg, t_excluded and
// t_open add nothing.
TEST(OutputPerLine, ForTheTypeElseOverAllTypesNeverWithDelegatedTasks) {
    Journal j;
    j.task("t_feat", "feature", 10, 10);
    j.usage("t_feat", 1, 500, "a");
    j.task("t_bug", "bugfix", 10, 0);  // changed no lines
    j.usage("t_bug", 1, 300, "b");
    j.task("t_deleg", "feature", 10, 1);  // had a delegated change, even a failed one
    j.usage("t_deleg", 1, 100000, "c");
    j.delegation("t_deleg", "c_x", 1);
    j.task("t_excluded", "feature", 10, 1, "test");
    j.usage("t_excluded", 1, 100000, "d");
    j.task("t_open", "feature", std::nullopt, 1);
    j.usage("t_open", 1, 100000, "e");

    auto feature = OutputPerLine(bg, *j.db, "feature");
    EXPECT_TRUE(feature.err.ok());
    // 500 output tokens over t_feat's 10 lines.
    EXPECT_EQ(feature.value, 50.0);
    auto bugfix = OutputPerLine(bg, *j.db, "bugfix");  // falls back to all types: 800 / 10
    // The fallback total is t_feat's 500 plus t_bug's 300 tokens over 10 + 0 lines.
    EXPECT_EQ(bugfix.value, 80.0);

    Journal empty;
    // An empty journal gives no value and still no error.
    auto none = OutputPerLine(bg, *empty.db, "feature");
    EXPECT_EQ(none.value, std::nullopt);
    EXPECT_TRUE(none.err.ok());
}

}  // namespace
}  // namespace kov::report
