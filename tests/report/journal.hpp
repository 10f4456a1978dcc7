// A hand-built journal for the report's tests: one statement per row, the
// columns the report reads.
#pragma once

#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "support/testsupport.hpp"

namespace kov::report::test {

// One background context shared by every helper call and by the tests that include this header.
inline const auto bg = Context::background();

// Owns a temporary directory and the journal opened in it. Tests use db directly for queries and
// for Inputs.
struct Journal {
    kov::test::TempDir dir;
    // Members are built in declaration order, and dir comes before db, so the directory exists
    // when Open runs.
    std::unique_ptr<journal::DB> db = std::move(*journal::DB::Open(dir / "agent.db"));

    // ASSERT_TRUE in a void helper ends only this helper on failure, printing the statement and
    // the error; the calling test goes on.
    void exec(const std::string& sql, const std::vector<journal::Arg>& args = {}) {
        auto s = db->exec(bg, sql, args);
        ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message();
    }
    // Every task gets type feature, size S and cwd /repo, which is where the type:feature/S group
    // and the /repo root come from. A non-empty exclude keeps the task out of the report, and a
    // missing stopped leaves the task open.
    void task(const std::string& id, const std::string& phase, const std::string& user, int64_t started,
              std::optional<int64_t> stopped, int64_t lines, const std::string& exclude = "") {
        exec("INSERT INTO tasks(id, type, size, user, phase, started_at, stopped_at, lines_added, exclude, cwd) "
             "VALUES (?,'feature','S',?,?,?,?,?,?,'/repo')",
             {id, user, phase, started, stopped, lines, exclude});
    }
    // All usage is by client claude-code on model m, the key that unitPrices prices.
    void usage(const std::string& task, int64_t ts, int64_t in, int64_t out, const std::string& msg) {
        exec("INSERT INTO host_usage(task_id, ts, client, model, msg_id, in_tok, out_tok) VALUES (?,?,'claude-code','m',?,?,?)",
             {task, ts, msg, in, out});
    }
    // ref is a change id, or a task key such as undo:t_k1 for undo calls.
    void call(const std::string& ref, const std::string& tool, int64_t ts, int64_t call, int64_t result) {
        exec("INSERT INTO tool_calls(ref, tool, ts, call_tokens, result_tokens) VALUES (?,?,?,?,?)",
             {ref, tool, ts, call, result});
    }
    // kind defaults to observe, the kind the seven-day recheck rule looks at.
    void observe(const std::string& task, int64_t ts, const std::string& verdict, const std::string& kind = "observe") {
        exec("INSERT INTO observations(task_id, ts, verdict, kind) VALUES (?,?,?,?)", {task, ts, verdict, kind});
    }
};

}  // namespace kov::report::test
