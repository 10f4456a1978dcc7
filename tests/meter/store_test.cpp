// Metering tasks into a real journal.
#include <gtest/gtest.h>

#include "tree.hpp"

namespace kov::meter {
namespace {

using test::kSecond;
using test::kT0;

// One background context, shared by every journal call in these tests.
const auto bg = Context::background();

// dir is declared before db, so the temporary directory exists when the journal file is opened in
// it and is removed only after db is destroyed.
struct Fixture {
    test::Tree logs;
    kov::test::TempDir dir;
    std::unique_ptr<journal::DB> db = std::move(*journal::DB::Open(dir / "agent.db"));

    // Inserts a task row with its times in milliseconds. With no end time, stopped_at is stored as
    // NULL, which leaves the task open.
    void task(const std::string& id, Nanos from, std::optional<Nanos> to, const std::string& cwd = "/work/app") {
        std::optional<int64_t> stopped;
        if (to) stopped = toMillis(*to);
        ASSERT_TRUE(db->exec(bg, "INSERT INTO tasks(id, started_at, stopped_at, cwd) VALUES (?,?,?,?)",
                             {id, toMillis(from), stopped, cwd})
                        .ok());
    }
    // Runs sql and flattens each row into its columns' text joined with '|', so a whole table can
    // be compared with one vector of strings.
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        auto rs = db->query(bg, sql);
        EXPECT_TRUE(rs.ok());
        for (const auto& r : *rs) {
            std::string line;
            for (size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + r.text(i);
            out.push_back(line);
        }
        return out;
    }
};

TEST(MeterStore, TasksAreMeteredIntoTheirWindowsAndReMeteringChangesNothing) {
    Fixture f;
    auto req = test::assistant(kT0 + 10 * kSecond, "/work/app", "m1", 5);
    req["message"]["content"].push_back(test::readUse("tu_1", "/work/app/a.cpp"));
    const std::string claude = f.logs.claude(
        "-work-app", "s.jsonl",
        {req.dump(), test::user(kT0 + 11 * kSecond, {test::toolResult("tu_1", "hello")}).dump(),
         test::assistant(kT0 + 50 * kSecond, "/work/app", "m2", 6).dump(), R"({"type":"assistant","timestamp":"bad"})"});
    const std::string codex = f.logs.codex(
        "rollout-1.jsonl", {test::codexLine(kT0, "session_meta", {{"cwd", "/work/app"}}).dump(),
                            test::tokenCount(kT0 + 12 * kSecond, 100, 40, 9).dump()});
    // t1 covers the first 20 seconds, t2 the whole minute (the calls in t1's
    // window count for both), t3 is another worktree's.
    f.task("t1", kT0, kT0 + 20 * kSecond);
    f.task("t2", kT0, kT0 + 60 * kSecond);
    f.task("t3", kT0, kT0 + 60 * kSecond, "/elsewhere");

    // Only t1 and t2 share the cwd passed to All, so t3 gets no result. t1 counts m1, the Codex
    // record, one read and the bad-timestamp line as skipped; t2 adds m2 at 50 s.
    auto all = All(bg, *f.db, f.logs.home(), "/work/app");
    ASSERT_TRUE(all.Err.ok());
    ASSERT_EQ(all.Results.size(), 2u);
    EXPECT_EQ(all.Results[0].TaskID, "t1");
    EXPECT_EQ(all.Results[0].Usage, 2);
    EXPECT_EQ(all.Results[0].Reads, 1);
    EXPECT_EQ(all.Results[0].Skipped, 1);
    EXPECT_EQ(all.Results[1].Usage, 3);

    const std::string usageSQL =
        "SELECT task_id, ts, client, model, msg_id, in_tok, out_tok, cache_read, cache_write, source FROM host_usage "
        "ORDER BY task_id, client, msg_id";
    const std::string t0ms = std::to_string(toMillis(kT0));
    auto ms = [](Nanos t) { return std::to_string(toMillis(t)); };
    // Codex rows have client codex, an empty model and the path#line id. Their input is 100 minus
    // 40 cached, giving 60. All times are stored in milliseconds.
    const std::vector<std::string> want = {
        "t1|" + ms(kT0 + 10 * kSecond) + "|claude-code|claude-opus-4-1|m1|3|5|500|40|" + claude,
        "t1|" + ms(kT0 + 12 * kSecond) + "|codex||" + codex + "#2|60|9|40|0|" + codex,
        "t2|" + ms(kT0 + 10 * kSecond) + "|claude-code|claude-opus-4-1|m1|3|5|500|40|" + claude,
        "t2|" + ms(kT0 + 50 * kSecond) + "|claude-code|claude-opus-4-1|m2|3|6|500|40|" + claude,
        "t2|" + ms(kT0 + 12 * kSecond) + "|codex||" + codex + "#2|60|9|40|0|" + codex,
    };
    EXPECT_EQ(f.rows(usageSQL), want);
    // A read keeps the task it was first stored under.
    EXPECT_EQ(f.rows("SELECT id, task_id, ts, path, tokens FROM host_reads"),
              (std::vector<std::string>{"tu_1|t1|" + ms(kT0 + 10 * kSecond) + "|/work/app/a.cpp|1"}));

    // Metering again must leave both tables as they were: no duplicated usage rows, and still a
    // single read.
    auto again = All(bg, *f.db, f.logs.home(), "/work/app");
    ASSERT_TRUE(again.Err.ok());
    EXPECT_EQ(f.rows(usageSQL), want);
    EXPECT_EQ(f.rows("SELECT count(*) FROM host_reads"), std::vector<std::string>{"1"});
    (void)t0ms;
}

TEST(MeterStore, OpenTasksRunToTheJournalClockAndUnknownTasksFail) {
    Fixture f;
    f.logs.claude("-work-app", "s.jsonl", {test::assistant(kT0 + 5 * kSecond, "/work/app", "m1", 5).dump()});
    f.task("t_open", kT0, std::nullopt);
    // The open task's window ends at the journal's Now. At 4 s the message stamped 5 s falls
    // outside; at exactly 5 s it is inside, because the end is inclusive.
    f.db->Now = [] { return base::fromUnixMillis(toMillis(kT0 + 4 * kSecond)); };
    auto early = Task(bg, *f.db, f.logs.home(), "/work/app", "t_open");
    ASSERT_TRUE(early.ok());
    EXPECT_EQ(early->Usage, 0);
    f.db->Now = [] { return base::fromUnixMillis(toMillis(kT0 + 5 * kSecond)); };
    auto later = Task(bg, *f.db, f.logs.home(), "/work/app", "t_open");
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->Usage, 1);

    // An unknown task id fails, and its message is prefixed with the task id.
    auto missing = Task(bg, *f.db, f.logs.home(), "/work/app", "t_nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().message().starts_with("task t_nope: ")) << missing.error().message();
}

TEST(MeterStore, ManualEntries) {
    Fixture f;
    // Fixing Now makes the row's ts 1700000000123 ms and its id manual- followed by the same
    // instant in nanoseconds.
    f.db->Now = [] { return base::fromUnixMillis(1700000000123); };
    // A manual entry needs an existing task and is refused when a count is negative. The accepted
    // call stores 5, 0 and 7 as input, output and cache read.
    EXPECT_FALSE(AddManual(bg, *f.db, "t_x", 5, 0, 7, "").ok());  // no such task yet
    ASSERT_TRUE(f.db->exec(bg, "INSERT INTO tasks(id, started_at, cwd) VALUES ('t_x', 1, '/r')").ok());
    EXPECT_FALSE(AddManual(bg, *f.db, "t_x", 5, -1, 7, "").ok());
    ASSERT_TRUE(AddManual(bg, *f.db, "t_x", 5, 0, 7, "").ok());
    EXPECT_EQ(f.rows("SELECT task_id, ts, client, model, msg_id, in_tok, out_tok, cache_read, cache_write, source "
                     "FROM host_usage"),
              (std::vector<std::string>{"t_x|1700000000123|manual||manual-1700000000123000000|5|0|7|0|"}));
}

}  // namespace
}  // namespace kov::meter
