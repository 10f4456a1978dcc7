// A real journal in a temporary directory, and a way to record past
// delegations in it as the engine would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "journal/journal.hpp"
#include "support/testsupport.hpp"

namespace kov::router::testing {

// One change row with its route row, built field by field:
// Delegation().status("escalate").outcome(0).
struct Delegation {
    // The defaults describe an applied, delegated change of type "tests", size "S" and check
    // "test" with no outcome yet and four features.
    struct Values {
        std::string task = "";  // task id; empty for none
        std::string type = "tests";
        std::string size = "S";
        std::string check = "test";
        std::string decision = "delegate";
        std::string status = "applied";
        // Left empty, the change's outcome column is NULL.
        std::optional<int> outcome;
        int modelFailed = 0;
        std::string decidedBy = "";
        int linesAdded = 0;
        int linesRemoved = 0;
        std::string diffPath = "";
        double gonkaUSD = 0;
        std::string features = "[1,2,3,4]";
        // Left empty, both route_raw and route_ok are NULL; when set, route_ok is 1.
        std::optional<double> routeRaw;
        int explore = 0;
        std::optional<int64_t> ts;  // route time; the journal clock when absent
    } v;

    // Each setter replaces one default and returns the builder, so calls chain in any order and a
    // later call of the same setter wins.
    Delegation& task(std::string x) {
        v.task = std::move(x);
        return *this;
    }
    Delegation& type(std::string x) {
        v.type = std::move(x);
        return *this;
    }
    Delegation& size(std::string x) {
        v.size = std::move(x);
        return *this;
    }
    Delegation& check(std::string x) {
        v.check = std::move(x);
        return *this;
    }
    Delegation& decision(std::string x) {
        v.decision = std::move(x);
        return *this;
    }
    Delegation& status(std::string x) {
        v.status = std::move(x);
        return *this;
    }
    Delegation& outcome(int x) {
        v.outcome = std::move(x);
        return *this;
    }
    Delegation& modelFailed(int x) {
        v.modelFailed = std::move(x);
        return *this;
    }
    Delegation& decidedBy(std::string x) {
        v.decidedBy = std::move(x);
        return *this;
    }
    Delegation& linesAdded(int x) {
        v.linesAdded = std::move(x);
        return *this;
    }
    Delegation& linesRemoved(int x) {
        v.linesRemoved = std::move(x);
        return *this;
    }
    Delegation& diffPath(std::string x) {
        v.diffPath = std::move(x);
        return *this;
    }
    Delegation& gonkaUSD(double x) {
        v.gonkaUSD = std::move(x);
        return *this;
    }
    Delegation& features(std::string x) {
        v.features = std::move(x);
        return *this;
    }
    Delegation& routeRaw(double x) {
        v.routeRaw = std::move(x);
        return *this;
    }
    Delegation& explore(int x) {
        v.explore = std::move(x);
        return *this;
    }
    Delegation& ts(int64_t x) {
        v.ts = std::move(x);
        return *this;
    }
};

class Journal {
public:
    // Unix milliseconds; the constructor pins the database clock to it so every journal timestamp
    // in a test is fixed.
    static constexpr int64_t kNow = 1'760'000'000'000;  // the journal clock

    Journal() {
        // The database file sits at .kov/agent.db inside the temporary directory.
        auto db = journal::DB::Open(dir_ / ".kov/agent.db");
        EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
        db_ = std::move(*db);
        db_->Now = [] { return base::fromUnixMillis(kNow); };
    }
    journal::DB& db() { return *db_; }

    // ASSERT_TRUE in this void method returns from exec only: the failure is recorded and the
    // calling test carries on.
    void exec(const std::string& sql, const std::vector<journal::Arg>& args = {}) {
        auto st = db_->exec(Context::background(), sql, args);
        ASSERT_TRUE(st.ok()) << st.error().message();
    }

    // The task starts at kNow; a non-empty exclude marks it excluded.
    void task(const std::string& id, const std::string& exclude = "") {
        exec("INSERT INTO tasks(id, started_at, exclude) VALUES (?, ?, ?)", {id, kNow, exclude});
    }

    // Records the delegation; rows are created one millisecond apart in call order.
    std::string add(const Delegation& dl) {
        const Delegation::Values& d = dl.v;
        // Adding 100000000000 keeps every id the same length, so "c_100000000001",
        // "c_100000000002" and so on sort as text in call order.
        const std::string id = "c_" + std::to_string(100000000000 + ++seq_);
        // The first row is created at kNow - 999999, about a thousand seconds before the clock,
        // and each later one a millisecond after it.
        const int64_t created = kNow - 1'000'000 + seq_;
        exec("INSERT INTO changes(id, task_id, created_at, status, check_name, type, outcome, model_failed, "
             "decided_by, lines_added, lines_removed, diff_path, gonka_usd, explore) "
             "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
             {id, d.task, created, d.status, d.check, d.type, d.outcome, d.modelFailed, d.decidedBy, d.linesAdded,
              d.linesRemoved, d.diffPath, d.gonkaUSD, d.explore});
        // The route row repeats the change's type, check and explore flag; its time is d.ts when
        // set, otherwise kNow.
        exec("INSERT INTO routes(change_id, ts, type, size_class, check_name, decision, explore, route_raw, "
             "route_ok, features) VALUES (?,?,?,?,?,?,?,?,?,?)",
             {id, d.ts.value_or(kNow), d.type, d.size, d.check, d.decision, d.explore, d.routeRaw,
              d.routeRaw ? std::optional<int>(1) : std::nullopt, d.features});
        return id;
    }

    // The row has an empty ref; its time, kNow - 1000 plus the shared counter, puts it before the
    // clock and after earlier calls.
    void toolCall(int callTokens, int resultTokens, const std::string& tool = "kov_delegate") {
        exec("INSERT INTO tool_calls(ref, tool, ts, call_tokens, result_tokens) VALUES ('', ?, ?, ?, ?)",
             {tool, kNow - 1000 + ++seq_, callTokens, resultTokens});
    }

private:
    test::TempDir dir_;
    std::unique_ptr<journal::DB> db_;
    // Counts both add and toolCall calls, so ids and times stay distinct and rise in call order
    // across both.
    int64_t seq_ = 0;
};

}  // namespace kov::router::testing
