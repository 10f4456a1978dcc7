// The report as Markdown for people and as JSON for programs.
#include <fmt/format.h>

#include "base/strings.hpp"
#include "report/report.hpp"

namespace kov::report {

namespace {

using base::Json;

// NaN prints as a dash. Four decimals keep sub-cent per-change figures visible.
std::string usd(double x) { return std::isnan(x) ? "—" : fmt::format("${:.4f}", x); }
std::string optUSD(const std::optional<double>& x) { return x ? usd(*x) : "no data"; }
// Takes a fraction, so 0.123 prints as "12.3%".
std::string pct(double x) { return std::isnan(x) ? "—" : fmt::format("{:.1f}%", x * 100); }
template <class F>
std::string ci(const Estimate& e, F format) {
    // Only Value is tested. NaN bounds still reach format, which prints them as dashes.
    if (std::isnan(e.Value)) return "no data";
    return fmt::format("{} [{}, {}] (n={})", format(e.Value), format(e.Lo), format(e.Hi), e.N);
}

// NaN and infinities become null, because JSON numbers cannot hold them.
Json num(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }
Json opt(const std::optional<double>& x) { return x ? num(*x) : Json(nullptr); }

Json estimate(const Estimate& e) {
    return Json{{"hi", num(e.Hi)}, {"lo", num(e.Lo)}, {"n", e.N}, {"value", num(e.Value)}};
}

// A list that received no entries is null.
template <class T, class F>
Json list(const std::vector<T>& xs, F each) {
    // Consumers must expect null, not an empty array, for lists with no entries.
    if (xs.empty()) return nullptr;
    Json out = Json::array();
    for (const auto& x : xs) out.push_back(each(x));
    return out;
}

Json changeJson(const ChangeSaving& c) {
    Json j{{"id", c.ID}, {"status", c.Status}};
    // decided_by and turns_estimated appear only when set, and out_tokens_per_line only with
    // per-line data. k_data_usd is always present and may be null.
    if (!c.DecidedBy.empty()) j["decided_by"] = c.DecidedBy;
    j["outcome"] = c.Outcome;
    j["type"] = c.Type;
    j["lines"] = c.Lines;
    j["patch_tokens"] = c.PatchTokens;
    j["k1_usd"] = num(c.K1);
    j["call_tokens"] = c.CallTokens;
    j["result_tokens"] = c.ResultTokens;
    j["read_tokens"] = c.ReadTokens;
    j["reads"] = c.Reads;
    j["turns_after"] = num(c.TurnsAfter);
    if (c.TurnsGuessed) j["turns_estimated"] = true;
    j["review_usd"] = num(c.Review);
    j["net_k1_usd"] = num(c.NetK1);
    if (c.PerLine) j["out_tokens_per_line"] = num(*c.PerLine);
    j["k_data_usd"] = opt(c.KData);
    return j;
}

Json method1Json(const Method1& m) {
    return Json{{"saved_k1_usd", num(m.Saved)},
                {"saved_k_data_usd", opt(m.SavedKData)},
                {"spent_usd", num(m.Spent)},
                {"net_k1_usd", num(m.Net)},
                {"net_k_data_usd", opt(m.NetKData)},
                {"delegation_spent_usd", num(m.DelegationSpent)},
                {"checks_saved_usd", num(m.ChecksSaved)},
                {"checks_spent_usd", num(m.ChecksSpent)},
                {"descriptions_spent_usd", num(m.DescriptionsSpent)},
                {"undo_spent_usd", num(m.UndoSpent)},
                {"gonka_usd", num(m.GonkaUSD)},
                {"applied_without_commit", m.Uncommitted},
                {"changes", list(m.Changes, changeJson)}};
}

Json delegationJson(const Delegation& d) {
    return Json{{"self", d.Self},
                {"delegated", d.Delegated},
                {"applied_by_kov", d.Applied},
                {"escalated", d.Escalated},
                {"undone", d.Undone},
                {"survived", d.Survived},
                {"not_survived", d.NotSurvived},
                {"blocks_false_ready", d.FalseBlocks},
                {"missed", d.Missed},
                {"host_applied", d.HostApplied},
                {"host_applied_not_survived", d.HostNotSurvived},
                {"service_tokens", d.ServiceTokens},
                {"gonka_usd", num(d.GonkaUSD)}};
}

Json routingJson(const Routing& r) {
    return Json{
        {"reliability", list(r.Reliability,
                             [](const Bin& b) {
                                 // These bin keys are capitalised, unlike the snake_case keys
                                 // elsewhere in the JSON.
                                 return Json{{"Lo", num(b.Lo)}, {"Hi", num(b.Hi)}, {"Pred", num(b.Pred)},
                                             {"Actual", num(b.Actual)}, {"N", b.N}};
                             })},
        {"exp_neg_w", opt(r.ExpNegW)},
        {"drift", list(r.Drift, [](const std::string& s) { return Json(s); })},
        {"cx_median_actual_over_pred", opt(r.CxMedianRatio)},
        {"cx_n", r.CxN},
        {"r", list(r.R,
                   [](const RRow& x) {
                       return Json{{"Check", x.Check}, {"Type", x.Type},   {"Mean", num(x.Mean)}, {"Lo", num(x.Lo)},
                                   {"Hi", num(x.Hi)},  {"Caught", x.Caught}, {"Total", x.Total}};
                   })},
        {"regret_delegated_usd", num(r.RegretDelegated)},
        {"regret_self_usd", num(r.RegretSelf)},
        {"decisions_flip_half_l", r.FlipHalfL},
        {"decisions_flip_double_l", r.FlipDoubleL},
        {"explore", r.Explore},
        {"explore_applied", r.ExploreApplied},
        {"explore_survived", r.ExploreSurvived}};
}

// The reliability and check tables always get their headers, even with no rows. The ratio and
// e^(−W) lines appear only when values exist.
void routingMarkdown(const Routing& r, std::string& out) {
    out += "\n## Routing\n\n| q bin | predicted | actual | n |\n|---|---|---|---|\n";
    for (const Bin& b : r.Reliability)
        out += fmt::format("| {:.1f}–{:.1f} | {:.2f} | {:.2f} | {} |\n", b.Lo, b.Hi, b.Pred, b.Actual, b.N);
    if (r.ExpNegW) out += fmt::format("\n⟨e^(−W)⟩ = {:.3f} (≈ 1 for a calibrated predictor).\n", *r.ExpNegW);
    out += "\n";
    out += r.Drift.empty() ? "Ville guard: no drift.\n"
                           : "Ville guard fired (prior reset) for: " + base::join(r.Drift, ", ") + ".\n";
    if (r.CxMedianRatio)
        out += fmt::format("\nc_x forecast: median actual/predicted = {:.2f} over {} self decisions.\n", *r.CxMedianRatio,
                           r.CxN);
    out += "\n| check | type | r | 95% interval | caught / judged |\n|---|---|---|---|---|\n";
    for (const RRow& x : r.R)
        out += fmt::format("| {} | {} | {:.3f} | {:.3f}–{:.3f} | {} / {} |\n", x.Check, x.Type, x.Mean, x.Lo, x.Hi,
                           x.Caught, x.Total);
    out += fmt::format(
        "\nRegret: delegated but should have done it yourself {}; did it yourself but could have delegated {}.\n",
        usd(r.RegretDelegated), usd(r.RegretSelf));
    out += fmt::format("Sensitivity to L: {} decisions would flip at L/2, {} at 2L.\n", r.FlipHalfL, r.FlipDoubleL);
    out += fmt::format("Exploration: {} decisions, {} applied, {} survived.\n", r.Explore, r.ExploreApplied,
                       r.ExploreSurvived);
}

}  // namespace

std::string Markdown(const Report& r) {
    // Warnings about unverified prices or a missing host journal go right after the title, ahead
    // of every figure.
    std::string out = "# kov-mcp report\n\nGenerated " + r.Generated + ".\n";
    if (!r.PricesVerified)
        out += "\n> **Preliminary:** `.kov/prices.yaml` is not verified; every dollar figure below uses template "
               "prices.\n";
    if (!r.HostJournal)
        out += "\n> No host journal was metered: remaining turns are estimates and method 2 has no costs. Run "
               "`kov-mcp meter`.\n";
    const Method1& m = r.Method1;
    out += "\n## Main\n\n| | k = 1 (lower bound) | k from data |\n|---|---|---|\n";
    out += fmt::format("| Net saving, method 1 | **{}** | {} |\n", usd(m.Net), optUSD(m.NetKData));
    out += fmt::format("| Saved | {} | {} |\n", usd(m.Saved), optUSD(m.SavedKData));
    // Spent is shown in both columns because k only changes the saving side.
    out += fmt::format("| Spent | {} | {} |\n", usd(m.Spent), usd(m.Spent));
    out += fmt::format(
        "\nSpent splits into delegation calls {}, checks {}, tool descriptions {}, undo calls {}; Gonka {}. Applied "
        "without a commit yet (not counted): {}.\n",
        usd(m.DelegationSpent), usd(m.ChecksSpent), usd(m.DescriptionsSpent), usd(m.UndoSpent), usd(m.GonkaUSD),
        m.Uncommitted);
    out += "\n| Method 2 group | baseline $/100 lines | with KOV $/100 lines | reduction |\n|---|---|---|---|\n";
    for (const auto& row : r.Method2)
        out += fmt::format("| {} | {} | {} | {} |\n", row.Group, ci(row.Baseline, usd), ci(row.KOV, usd),
                           ci(row.Reduction, pct));
    out += "\n";
    // Written only when PerTask holds exactly two estimates. Index 0 is baseline and index 1 is
    // kov, which is also how AcceptedShare and ReviewCycles are read.
    if (r.PerTask.size() == 2)
        out += fmt::format(
            "Host $ per accepted task: baseline {}, with KOV {}. Accepted share: {} → {}; review cycles per task: "
            "{:.2f} → {:.2f}.\n",
            ci(r.PerTask[0], usd), ci(r.PerTask[1], usd), pct(r.AcceptedShare[0]), pct(r.AcceptedShare[1]),
            r.ReviewCycles[0], r.ReviewCycles[1]);
    const Delegation& d = r.Delegation;
    out += "\n## Delegation\n\n";
    out += fmt::format("- Routes: {} self, {} delegated.\n", d.Self, d.Delegated);
    out += fmt::format("- KOV applied {}, escalated {}, undone {}; survived {}, not survived {}.\n", d.Applied,
                       d.Escalated, d.Undone, d.Survived, d.NotSurvived);
    out += fmt::format("- Blocks of a false \"ready\" (check passed, transistor answered, belief < 0.8): {}.\n",
                       d.FalseBlocks);
    out += fmt::format("- Missed (applied by KOV, then not survived or undone): {}.\n", d.Missed);
    out += fmt::format("- Applied by the host via force_apply: {}, of them not survived: {} (outside KOV shares).\n",
                       d.HostApplied, d.HostNotSurvived);
    out += fmt::format("- Gonka {}; MCP service tokens {}.\n", usd(d.GonkaUSD), d.ServiceTokens);
    out += "\n## Saving per applied change\n\n| change | outcome | lines | patch tok × p_out (k=1) | review: "
           "call/result/read tok, reads, turns after | review $ | net k=1 | k from data |\n"
           "|---|---|---|---|---|---|---|---|\n";
    for (const ChangeSaving& c : m.Changes) {
        // Host-decided changes get ", host" after their outcome.
        const std::string outcome = c.Outcome + (c.DecidedBy == "host" ? ", host" : "");
        // Turns are rounded to whole numbers and marked "(est.)" when the default turn count was
        // used.
        const std::string turns = fmt::format("{:.0f}", c.TurnsAfter) + (c.TurnsGuessed ? " (est.)" : "");
        out += fmt::format("| {} | {} | {} | {} | {}/{}/{}, {}, {} | {} | {} | {} |\n", c.ID, outcome, c.Lines,
                           usd(c.K1), c.CallTokens, c.ResultTokens, c.ReadTokens, c.Reads, turns, usd(c.Review),
                           usd(c.NetK1), optUSD(c.KData));
    }
    // A second pass after the table explains the data-based figure, only for changes that have
    // per-line data.
    for (const ChangeSaving& c : m.Changes) {
        if (!c.PerLine) continue;
        out += fmt::format(
            "\n- {} k from data: {} lines × {:.1f} host output tokens per line (tasks without delegation) × p_out − "
            "review {}.\n",
            c.ID, c.Lines, *c.PerLine, usd(c.Review));
    }
    routingMarkdown(r.Routing, out);
    // The recheck section appears only when some task is due.
    if (!r.Recheck.empty())
        out += "\n## Recheck due\n\nSeven days passed since `observe` without a recheck: " + base::join(r.Recheck, ", ") +
               ".\n";
    return out;
}

// accepted_share and review_cycles are always two-element arrays, baseline first, with non-finite
// values as null.
Json ToJson(const Report& r) {
    return Json{{"generated", r.Generated},
                {"prices_verified", r.PricesVerified},
                {"host_journal", r.HostJournal},
                {"method1", method1Json(r.Method1)},
                {"method2", list(r.Method2,
                                 [](const Method2Row& row) {
                                     return Json{{"group", row.Group},
                                                 {"baseline_usd_per_100_lines", estimate(row.Baseline)},
                                                 {"kov_usd_per_100_lines", estimate(row.KOV)},
                                                 {"reduction", estimate(row.Reduction)}};
                                 })},
                {"usd_per_accepted_task", list(r.PerTask, estimate)},
                {"accepted_share", Json::array({num(r.AcceptedShare[0]), num(r.AcceptedShare[1])})},
                {"review_cycles", Json::array({num(r.ReviewCycles[0]), num(r.ReviewCycles[1])})},
                {"delegation", delegationJson(r.Delegation)},
                {"routing", routingJson(r.Routing)},
                {"recheck_due", list(r.Recheck, [](const std::string& s) { return Json(s); })}};
}

}  // namespace kov::report
