// The whole report on hand-built journals: exact Markdown, and JSON with its
// null rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "journal.hpp"
#include "report/report.hpp"

namespace kov::report {
namespace {

using test::bg;

constexpr int64_t kNow = 1768003200000;  // 2026-01-10T00:00:00Z
// One day in milliseconds, used to place observations relative to kNow.
constexpr int64_t kDay = 86400000;

// Prices in dollars per token: in 1, out 2, cache read 0.1.
prices::Table unitPrices() {
    prices::Table t;
    t.verified = true;
    // The key m matches the model the helper journal writes into every host_usage row, so all host
    // tokens are priced at these rates.
    t.models["m"] = prices::Rate{1e6, 2e6, 1e5, 0};
    return t;
}

Inputs inputs(test::Journal& j, prices::Table table) {
    // A fixed clock makes the Generated line and the seven-day recheck rule repeatable. The
    // Journal must outlive the returned Inputs, which holds its raw db pointer.
    j.db->Now = [] { return base::fromUnixMillis(kNow); };
    return Inputs{j.db.get(), "/repo", std::move(table), "m", 100};
}

TEST(ReportBuild, EmptyJournalIsAValidReportWithNulls) {
    test::Journal j;
    prices::Table template_;
    // An unverified table with only a default entry. The report must still render, with the
    // preliminary warning, and the absence of host usage brings the meter notice.
    template_.models["default"] = prices::Rate{5, 25, 0.5, 6.25};
    auto r = Build(bg, inputs(j, template_), config::Default());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Markdown(*r), R"(# kov-mcp report

Generated 2026-01-10T00:00:00Z.

> **Preliminary:** `.kov/prices.yaml` is not verified; every dollar figure below uses template prices.

> No host journal was metered: remaining turns are estimates and method 2 has no costs. Run `kov-mcp meter`.

## Main

| | k = 1 (lower bound) | k from data |
|---|---|---|
| Net saving, method 1 | **$0.0000** | no data |
| Saved | $0.0000 | no data |
| Spent | $0.0000 | $0.0000 |

Spent splits into delegation calls $0.0000, checks $0.0000, tool descriptions $0.0000, undo calls $0.0000; Gonka $0.0000. Applied without a commit yet (not counted): 0.

| Method 2 group | baseline $/100 lines | with KOV $/100 lines | reduction |
|---|---|---|---|
| all | no data | no data | no data |

Host $ per accepted task: baseline no data, with KOV no data. Accepted share: 0.0% → 0.0%; review cycles per task: 0.00 → 0.00.

## Delegation

- Routes: 0 self, 0 delegated.
- KOV applied 0, escalated 0, undone 0; survived 0, not survived 0.
- Blocks of a false "ready" (check passed, transistor answered, belief < 0.8): 0.
- Missed (applied by KOV, then not survived or undone): 0.
- Applied by the host via force_apply: 0, of them not survived: 0 (outside KOV shares).
- Gonka $0.0000; MCP service tokens 0.

## Saving per applied change

| change | outcome | lines | patch tok × p_out (k=1) | review: call/result/read tok, reads, turns after | review $ | net k=1 | k from data |
|---|---|---|---|---|---|---|---|

## Routing

| q bin | predicted | actual | n |
|---|---|---|---|

Ville guard: no drift.

| check | type | r | 95% interval | caught / judged |
|---|---|---|---|---|

Regret: delegated but should have done it yourself $0.0000; did it yourself but could have delegated $0.0000.
Sensitivity to L: 0 decisions would flip at L/2, 0 at 2L.
Exploration: 0 decisions, 0 applied, 0 survived.
)");
    // A NaN estimate serialises as this object with null value and bounds and n 0. The changes
    // list is null rather than empty.
    const std::string nullEstimate = R"({"hi":null,"lo":null,"n":0,"value":null})";
    EXPECT_EQ(
        base::writeJson(ToJson(*r)),
        std::string(R"({"generated":"2026-01-10T00:00:00Z","prices_verified":false,"host_journal":false,)") +
            R"("method1":{"saved_k1_usd":0,"saved_k_data_usd":null,"spent_usd":0,"net_k1_usd":0,"net_k_data_usd":null,)" +
            R"("delegation_spent_usd":0,"checks_saved_usd":0,"checks_spent_usd":0,"descriptions_spent_usd":0,)" +
            R"("undo_spent_usd":0,"gonka_usd":0,"applied_without_commit":0,"changes":null},)" +
            R"("method2":[{"group":"all","baseline_usd_per_100_lines":)" + nullEstimate +
            R"(,"kov_usd_per_100_lines":)" + nullEstimate + R"(,"reduction":)" + nullEstimate + "}]," +
            R"("usd_per_accepted_task":[)" + nullEstimate + "," + nullEstimate + "]," +
            R"("accepted_share":[0,0],"review_cycles":[0,0],)" +
            R"("delegation":{"self":0,"delegated":0,"applied_by_kov":0,"escalated":0,"undone":0,"survived":0,)" +
            R"("not_survived":0,"blocks_false_ready":0,"missed":0,"host_applied":0,"host_applied_not_survived":0,)" +
            R"("service_tokens":0,"gonka_usd":0},)" +
            R"("routing":{"reliability":null,"exp_neg_w":null,"drift":null,"cx_median_actual_over_pred":null,"cx_n":0,)" +
            R"("r":null,"regret_delegated_usd":0,"regret_self_usd":0,"decisions_flip_half_l":0,)" +
            R"("decisions_flip_double_l":0,"explore":0,"explore_applied":0,"explore_survived":0},"recheck_due":null})");
}

// A baseline task, a task run with the tools (two delegations, a check, an
// undo, a self-routed subtask) and an excluded task that must not show.
void fill(test::Journal& j) {
    // Baseline: 100 input and 30 output tokens at $1 and $2 cost $160 for 10 lines. That is $1600
    // per 100 lines and 3 output tokens per line, the figure the k-from-data saving reuses.
    j.task("t_b1", "baseline", "ann", 1000, 2000, 10);
    j.usage("t_b1", 1500, 100, 30, "b1");
    // Observed eight days before kNow with no recheck, so t_b1 is listed as recheck due.
    j.observe("t_b1", kNow - 8 * kDay, "pass");

    j.task("t_k1", "kov", "bo", 3000, 9000, 24);
    // Four host turns of 1 in and 1 out cost $12 for 24 lines. That is $50 per 100 lines, a 96.9%
    // reduction against $1600. The turns at 4500, 5500 and 7000 follow c_a's call at 4000, which
    // gives its 3 turns after.
    for (int64_t ts : {3500, 4500, 5500, 7000}) j.usage("t_k1", ts, 1, 1, "k" + std::to_string(ts));
    // A fail then a pass gives t_k1 one review cycle. Being a day old, it is not yet due for a
    // recheck.
    j.observe("t_k1", kNow - 2 * kDay, "fail");
    j.observe("t_k1", kNow - kDay, "pass");
    // c_a was created at 4000 and applied at 5000. Its 50 patch tokens at $2 make the $100 k=1
    // saving, and its 5 lines at 3 tokens per line make the $30 k-from-data saving.
    j.exec("INSERT INTO changes(id, task_id, created_at, applied_at, status, files_json, lines_added, patch_tokens, "
           "gonka_usd, type, outcome, check_name, exec_raw) VALUES ('c_a','t_k1',4000,5000,'applied','[\"src/a.go\"]',5,50,0.5,"
           "'feature',1,'test',1)");
    // c_b escalated although its check passed, with q 0.35 in the routes below. It supplies the
    // one false-ready block.
    j.exec("INSERT INTO changes(id, task_id, created_at, status, gonka_usd, type, check_name, check_passed, ds_ok, "
           "model_failed) VALUES ('c_b','t_k1',6000,'escalate',0.25,'feature','test',1,1,1)");
    // c_s is the self-routed subtask. Its cx_actual 0.1 over cx_pred 0.2 gives the 0.50 forecast
    // ratio.
    j.exec("INSERT INTO changes(id, task_id, created_at, status, type) VALUES ('c_s','t_k1',6500,'self','feature')");
    // c_a is an exploration delegate that was applied and survived, giving Exploration 1, 1, 1.
    // The q values 0.85 and 0.35 fill the 0.8–0.9 and 0.3–0.4 bins with actual 1 and 0.
    j.exec("INSERT INTO routes(change_id, ts, q, q_star, r, cx_pred, h, cg, L, decision, explore) VALUES "
           "('c_a',4000,0.85,0.5,0.9,0.2,0.01,0.001,2,'delegate',1),"
           "('c_b',6000,0.35,0.5,0.9,0.2,0.01,0.001,2,'delegate',0)");
    j.exec("INSERT INTO routes(change_id, ts, q, q_star, r, cx_pred, cx_actual, h, cg, L, decision) VALUES "
           "('c_s',6500,0.9,0.95,0.9,0.2,0.1,0.01,0.001,2,'self')");
    // Tool-call tokens add up to 10+20+5+5+3+4 = 47 service tokens. The delegation calls cost 40 +
    // 15 at $2 out and $1 in; adding the $0.75 Gonka of c_a and c_b gives $55.75.
    j.call("c_a", "kov_delegate", 4000, 10, 20);
    j.call("c_b", "kov_delegate", 6000, 5, 5);
    // The undo call is keyed by task. Its 3 call tokens at $2 and 4 result tokens at $1 make the
    // $10 of undo calls.
    j.call("undo:t_k1", "kov_undo", 8000, 3, 4);
    // Only one of these reads appears in c_a's row (1 read, 100 tokens). r0 comes before the apply
    // at 5000, and r2 names another file.
    j.exec("INSERT INTO host_reads(id, task_id, ts, path, tokens) VALUES ('r1','t_k1',5500,'/repo/src/a.go',100),"
           "('r0','t_k1',4800,'src/a.go',100),('r2','t_k1',5600,'/repo/src/other.go',100)");
    j.exec("INSERT INTO checks(id, task_id, ts, check_name, passed, raw_tokens, out_tokens, call_tokens) VALUES "
           "('k_1','t_k1',4000,'test',1,1000,100,10)");
    // This $0.05 matches the gap between the checks' $20.05 and their 10 call tokens at $2. It
    // also brings the Gonka total to $0.80, above the delegation section's $0.75.
    j.exec("INSERT INTO gate_cache(key, task_id, ts, status, usd) VALUES ('g1','t_k1',4000,'ok',0.05)");

    // t_x is excluded, so its $9 Gonka and its 99999 raw check tokens must appear in no figure.
    j.task("t_x", "kov", "cy", 500, 600, 3, "observe");
    j.exec("INSERT INTO changes(id, task_id, created_at, status, gonka_usd, outcome) VALUES "
           "('c_x','t_x',550,'applied',9,1)");
    j.exec("INSERT INTO checks(id, task_id, ts, check_name, passed, raw_tokens) VALUES ('k_x','t_x',550,'test',1,99999)");
}

TEST(ReportBuild, HandBuiltJournalGivesTheExactMarkdown) {
    test::Journal j;
    fill(j);
    auto r = Build(bg, inputs(j, unitPrices()), config::Default());
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Exactly one check row, for the check named test.
    ASSERT_EQ(r->Routing.R.size(), 1u);
    // The catch-rate interval is a seeded draw; its bounds are checked in
    // method2_test. Here they only fill their row.
    const std::string rRow =
        fmt::format("| test | feature | 0.900 | {:.3f}–{:.3f} | 0 / 0 |", r->Routing.R[0].Lo, r->Routing.R[0].Hi);
    // all, type:feature and type:feature/S hold the same two tasks, so their rows are equal. S is
    // the size the helper writes into every task.
    const std::string same = "$1600.0000 [$1600.0000, $1600.0000] (n=1) | $50.0000 [$50.0000, $50.0000] (n=1) | "
                             "96.9% [96.9%, 96.9%] (n=2)";
    // Net with k from data is the $30 line-based saving minus the same $125.80 spend. Net k=1 is
    // $370 minus that spend. c_a's -126 is its $30 minus its $156 review.
    EXPECT_EQ(Markdown(*r), R"(# kov-mcp report

Generated 2026-01-10T00:00:00Z.

## Main

| | k = 1 (lower bound) | k from data |
|---|---|---|
| Net saving, method 1 | **$244.2000** | $-95.8000 |
| Saved | $370.0000 | $30.0000 |
| Spent | $125.8000 | $125.8000 |

Spent splits into delegation calls $55.7500, checks $20.0500, tool descriptions $40.0000, undo calls $10.0000; Gonka $0.8000. Applied without a commit yet (not counted): 0.

| Method 2 group | baseline $/100 lines | with KOV $/100 lines | reduction |
|---|---|---|---|
| all | )" + same + R"( |
| type:feature | )" + same + R"( |
| type:feature/S | )" + same + R"( |
| user:ann | $1600.0000 [$1600.0000, $1600.0000] (n=1) | no data | no data |
| user:bo | no data | $50.0000 [$50.0000, $50.0000] (n=1) | no data |

Host $ per accepted task: baseline $160.0000 [$160.0000, $160.0000] (n=1), with KOV $12.0000 [$12.0000, $12.0000] (n=1). Accepted share: 100.0% → 100.0%; review cycles per task: 0.00 → 1.00.

## Delegation

- Routes: 1 self, 2 delegated.
- KOV applied 1, escalated 1, undone 0; survived 1, not survived 0.
- Blocks of a false "ready" (check passed, transistor answered, belief < 0.8): 1.
- Missed (applied by KOV, then not survived or undone): 0.
- Applied by the host via force_apply: 0, of them not survived: 0 (outside KOV shares).
- Gonka $0.7500; MCP service tokens 47.

## Saving per applied change

| change | outcome | lines | patch tok × p_out (k=1) | review: call/result/read tok, reads, turns after | review $ | net k=1 | k from data |
|---|---|---|---|---|---|---|---|
| c_a | survived | 5 | $100.0000 | 10/20/100, 1, 3 | $156.0000 | $-56.0000 | $-126.0000 |

- c_a k from data: 5 lines × 3.0 host output tokens per line (tasks without delegation) × p_out − review $156.0000.

## Routing

| q bin | predicted | actual | n |
|---|---|---|---|
| 0.3–0.4 | 0.35 | 0.00 | 1 |
| 0.8–0.9 | 0.85 | 1.00 | 1 |

⟨e^(−W)⟩ = 0.679 (≈ 1 for a calibrated predictor).

Ville guard: no drift.

c_x forecast: median actual/predicted = 0.50 over 1 self decisions.

| check | type | r | 95% interval | caught / judged |
|---|---|---|---|---|
)" + rRow + R"(

Regret: delegated but should have done it yourself $0.0110; did it yourself but could have delegated $0.0000.
Sensitivity to L: 1 decisions would flip at L/2, 2 at 2L.
Exploration: 1 decisions, 1 applied, 1 survived.

## Recheck due

Seven days passed since `observe` without a recheck: t_b1.
)");

    // The JSON carries the same figures, with its omission and null rules.
    auto js = nlohmann::json::parse(base::writeJson(ToJson(*r)));
    EXPECT_EQ(js["prices_verified"], true);
    EXPECT_NEAR(js["method1"]["net_k_data_usd"].get<double>(), -95.8, 1e-9);
    const auto& change = js["method1"]["changes"][0];
    EXPECT_EQ(change["id"], "c_a");
    // Host-decided and estimated-turn keys are left out when they do not apply, not written as
    // false.
    EXPECT_FALSE(change.contains("decided_by"));
    EXPECT_FALSE(change.contains("turns_estimated"));
    EXPECT_EQ(change["out_tokens_per_line"], 3);
    EXPECT_EQ(change["k_data_usd"], -126);
    // Index 3 is user:ann, which has no kov task.
    EXPECT_EQ(js["method2"][3]["kov_usd_per_100_lines"], nlohmann::json::parse(R"({"hi":null,"lo":null,"n":0,"value":null})"));
    EXPECT_EQ(js["routing"]["reliability"][0], nlohmann::json::parse(R"({"Lo":0.3,"Hi":0.4,"Pred":0.35,"Actual":0,"N":1})"));
    EXPECT_EQ(js["routing"]["drift"], nullptr);
    EXPECT_EQ(js["routing"]["r"][0]["Check"], "test");
    EXPECT_EQ(js["recheck_due"], nlohmann::json::parse(R"(["t_b1"])"));
    // Stable across runs: the same journal gives the same document.
    auto again = Build(bg, inputs(j, unitPrices()), config::Default());
    // The seeded draws make two builds over one journal serialise byte for byte alike.
    EXPECT_EQ(base::writeJson(ToJson(*again)), base::writeJson(ToJson(*r)));
}

TEST(ReportBuild, HostDecidedChangesAndMissingPerLineFigures) {
    test::Journal j;
    // Without host usage there are no turns after a call to count and no output tokens per line to
    // measure.
    j.task("t_k", "kov", "bo", 1, 10, 5);  // no host usage at all
    // c_h was applied by the host and did not survive (outcome 0). c_open has no outcome, so it is
    // shown but kept out of the savings and counted as applied without a commit.
    j.exec("INSERT INTO changes(id, task_id, created_at, applied_at, status, decided_by, type, outcome, patch_tokens, "
           "lines_added) VALUES ('c_h','t_k',2,3,'applied','host','bugfix',0,10,2),"
           "('c_open','t_k',3,4,'applied','','bugfix',NULL,10,2)");
    j.call("c_h", "kov_delegate", 2, 1, 1);
    auto r = Build(bg, inputs(j, unitPrices()), config::Default());
    ASSERT_TRUE(r.ok());
    const std::string md = Markdown(*r);
    // No host usage: 20 turns assumed and marked, no per-line figure.
    EXPECT_NE(md.find("| c_h | not survived, host | 2 | $20.0000 | 1/1/0, 0, 20 (est.) | $5.0000 | $15.0000 | no data |"),
              std::string::npos)
        << md;
    EXPECT_NE(md.find("| c_open | no commit yet | 2 |"), std::string::npos) << md;
    EXPECT_EQ(md.find("k from data: "), std::string::npos);
    EXPECT_NE(md.find("Applied without a commit yet (not counted): 1."), std::string::npos);
    // SavedKData is empty rather than zero when no change has a per-line figure.
    EXPECT_FALSE(r->Method1.SavedKData);
    auto js = nlohmann::json::parse(base::writeJson(ToJson(*r)));
    EXPECT_EQ(js["method1"]["changes"][0]["decided_by"], "host");
    EXPECT_EQ(js["method1"]["changes"][0]["turns_estimated"], true);
    EXPECT_FALSE(js["method1"]["changes"][0].contains("out_tokens_per_line"));
    EXPECT_EQ(js["method1"]["changes"][0]["k_data_usd"], nullptr);
}

TEST(ReportBuild, FillCxActualPricesTheHostWorkUntilTheNextCall) {
    test::Journal j;
    j.task("t_done", "kov", "a", 0, 1000, 1);
    j.task("t_open", "kov", "a", 0, std::nullopt, 1);
    j.exec("INSERT INTO changes(id, task_id, created_at, status) VALUES ('c_1','t_done',1,'self'),"
           "('c_2','t_open',1,'self'),('c_3','t_done',1,'self')");
    j.exec("INSERT INTO routes(change_id, ts, decision) VALUES ('c_1',1,'self'),('c_2',1,'self'),('c_3',1,'self')");
    j.call("c_1", "kov_delegate", 100, 0, 0);
    j.call("other", "kov_check", 300, 0, 0);  // the host's own work on c_1 ends here
    j.call("c_2", "kov_delegate", 100, 0, 0);
    j.call("c_3", "kov_delegate", 900, 0, 0);  // no host usage after it
    j.usage("t_done", 150, 1, 1, "u1");
    j.usage("t_done", 300, 10, 0, "u2");
    j.usage("t_done", 301, 1000, 0, "u3");
    j.usage("t_open", 150, 1, 1, "u4");
    auto in = inputs(j, unitPrices());
    // FillCxActual writes cx_actual for self routes and returns how many rows it filled.
    auto n = FillCxActual(bg, in);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1);
    auto rows = j.db->query(bg, "SELECT change_id, cx_actual FROM routes ORDER BY change_id");
    // For c_1, u1 at 150 costs 1×$1 + 1×$2 = 3 and u2 at 300 costs 10. u3 at 301 falls after the
    // next call at 300, so the total is 13.
    EXPECT_EQ((*rows)[0].real(1), 3 + 10);
    // c_2's task has not stopped, so its route stays NULL.
    EXPECT_TRUE((*rows)[1].isNull(1));
    // c_3 has no host usage after its call at 900, so it stays NULL and is not counted in the 1.
    EXPECT_TRUE((*rows)[2].isNull(1));
}

}  // namespace
}  // namespace kov::report
