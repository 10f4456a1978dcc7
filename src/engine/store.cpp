/*
 * Writes a delegation's journal rows: InsertChange creates the pending changes row, and the other
 * writers update it or add routes and tool_calls rows as the request moves along. Most writers go
 * through TryWrite, which prints a failed write to standard error and returns nothing, so the
 * request it records carries on. InsertChange and RecordUndo return their Status instead, so their
 * caller sees the failure. Each UPDATE matches the changes row by id and changes nothing if
 * InsertChange never ran for it. The two reason builders compose escalation text from an attempt's
 * verdict or from a belief value.
 */
#include "engine/store.hpp"

#include <cstdio>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "tokens/tokens.hpp"

namespace kov::engine {

namespace {

// Serializes a string list as JSON array text, the form files_json stores.
std::string encodeStrings(const std::vector<std::string>& list) {
    base::Json a = base::Json::array();
    for (const auto& s : list) a.push_back(s);
    return base::writeJson(a);
}

}  // namespace

void TryWrite(const Context& ctx, journal::DB& db, std::string_view sql, const std::vector<journal::Arg>& args) {
    // The error is printed with a kov-mcp: journal: prefix and then dropped.
    if (auto written = db.exec(ctx, sql, args); !written) {
        std::fprintf(stderr, "kov-mcp: journal: %s\n", written.error().message().c_str());
    }
}

Status InsertChange(const Context& ctx, journal::DB& db, const std::string& repo, const delegation& d) {
    std::vector<std::string> paths;
    base::Json shas = base::Json::object();
    // files_json keeps every path in order, while base_sha maps each path to its SHA, so a path
    // listed twice keeps only its later SHA in the map.
    for (const auto& f : d.files) {
        paths.push_back(f.Path);
        shas[f.Path] = f.SHA;
    }
    // A delegation without a task stores an empty task_id; created_at comes from db.Millis().
    return db.exec(ctx,
                   "INSERT INTO changes(id, task_id, created_at, status, task_text, files_json, check_name,\n\t\t"
                   "worktree, base_sha, type) VALUES (?,?,?,?,?,?,?,?,?,?)",
                   {d.id, d.task ? d.task->ID : "", db.Millis(), "pending", d.args.Task, encodeStrings(paths),
                    d.args.Check, repo, base::writeJson(shas), d.typ});
}

void RecordRoute(const Context& ctx, journal::DB& db, const delegation& d, const Route& route) {
    base::Json features = base::Json::array();
    for (double v : route.Features) features.push_back(v);
    // Three states: null when the route has no RouteOK, otherwise 1 or 0.
    std::optional<int64_t> routeOK;
    if (route.RouteOK) routeOK = *route.RouteOK ? 1 : 0;
    // INSERT OR REPLACE replaces any existing routes row that conflicts on a unique key instead of
    // failing.
    TryWrite(ctx, db,
             "INSERT OR REPLACE INTO routes(change_id, ts, type, size_class, check_name, q, q_star, r, cx_pred,\n"
             "\t\th, cg, L, decision, explore, route_raw, route_ok, features) VALUES "
             "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
             {d.id, db.Millis(), d.typ, route.SizeClass, d.args.Check, route.Q, route.QStar, route.R, route.CxPred,
              route.H, route.Cg, route.L, route.Delegate ? "delegate" : "self", route.Explore, route.RouteRaw, routeOK,
              base::writeJson(features)});
    // The changes row is flagged as well; this UPDATE finds nothing unless InsertChange ran first.
    if (route.Explore) TryWrite(ctx, db, "UPDATE changes SET explore = 1 WHERE id = ?", {d.id});
}

void SaveAttemptFields(const Context& ctx, journal::DB& db, const std::string& id, const attemptState& st,
                       const std::string& diffPath) {
    // Line and token counts come from the last diff; an empty diff stores an empty diff_path.
    const auto [added, removed] = diffLineCounts(st.diff);
    TryWrite(ctx, db,
             "UPDATE changes SET attempts = ?, gonka_usd = ?, diff_path = ?, lines_added = ?, lines_removed = ?,"
             "\n\t\tpatch_tokens = ?, check_passed = ?, diff_check = ? WHERE id = ?",
             {st.attempts, st.usd, st.diff.empty() ? std::string() : diffPath, added, removed,
              static_cast<int64_t>(tokens::Count(st.diff)), st.verdict.OK, base::writeJson(st.verdict.toJson()),
              id});
}

void RecordModelFailed(const Context& ctx, journal::DB& db, const std::string& id) {
    TryWrite(ctx, db, "UPDATE changes SET model_failed = 1 WHERE id = ?", {id});
}

void RecordFailedBelief(const Context& ctx, journal::DB& db, const std::string& id, int32_t milli) {
    // Sets exec_raw to -1, where RecordGateSpend sets it to 1.
    TryWrite(ctx, db, "UPDATE changes SET exec_raw = -1, belief_mnat = ? WHERE id = ?", {milli, id});
}

void RecordGateSpend(const Context& ctx, journal::DB& db, const std::string& id, double usd) {
    TryWrite(ctx, db, "UPDATE changes SET gonka_usd = ?, exec_raw = 1 WHERE id = ?", {usd, id});
}

void RecordGateBelief(const Context& ctx, journal::DB& db, const std::string& id, double raw, int32_t milli) {
    TryWrite(ctx, db, "UPDATE changes SET ds_raw = ?, ds_ok = 1, belief_mnat = ? WHERE id = ?", {raw, milli, id});
}

void RecordApplied(const Context& ctx, journal::DB& db, const std::string& id, const std::string& snapshotDir,
                   const std::string& decidedBy, const std::string& head) {
    // Status becomes applied, with applied_at from db.Millis() and head stored as applied_head.
    TryWrite(ctx, db,
             "UPDATE changes SET status = ?, applied_at = ?, snapshot_dir = ?, decided_by = ?, applied_head = ? "
             "WHERE id = ?",
             {"applied", db.Millis(), snapshotDir, decidedBy, head, id});
}

void Finish(const Context& ctx, journal::DB& db, const std::string& id, const DelegateReply& reply) {
    // The whole reply is stored as reply_json, the text DelegateReply::fromJson reads back.
    TryWrite(ctx, db, "UPDATE changes SET status = ?, reason = ?, reply_json = ? WHERE id = ?",
             {reply.Status, reply.Reason, base::writeJson(reply.toJson()), id});
}

void RecordToolCall(const Context& ctx, journal::DB& db, const std::string& ref, const std::string& tool,
                    int64_t callTokens, int64_t resultTokens) {
    TryWrite(ctx, db, "INSERT INTO tool_calls(ref, tool, ts, call_tokens, result_tokens) VALUES (?,?,?,?,?)",
             {ref, tool, db.Millis(), callTokens, resultTokens});
}

Status RecordUndo(const Context& ctx, journal::DB& db, const std::string& id) {
    // Unlike most writers here this returns its Status; it also sets outcome to 0 along with the
    // undone status.
    return db.exec(ctx, "UPDATE changes SET status = ?, undone_at = ?, outcome = 0 WHERE id = ?",
                   {"undone", db.Millis(), id});
}

std::string VerdictReason(const attemptState& st) {
    // With a diff the reply lists the failures in fields of their own; the
    // reason then points at them instead of naming them a second time.
    const bool listsBeside = !st.diff.empty() && !st.verdict.BriefReason.empty();
    // With a diff and a non-empty BriefReason the short text is used; with no diff the full Reason
    // is used.
    std::string reason = listsBeside ? st.verdict.BriefReason : st.verdict.Reason;
    // Example: 3 attempts and the reason "tests failed" give "tests failed (after 3 attempts)"; a
    // reason that already contains "after" is left as it is, so the count is never added twice.
    if (st.attempts > 1 && !base::contains(reason, "after")) {
        reason += " (after " + std::to_string(st.attempts) + " attempts)";
    }
    return reason;
}

std::string BelowThresholdReason(double p) {
    // The 0.8 appears only in the text; a p of 0.756 prints as 0.76.
    return fmt::format("check passed, but belief {:.2f} is below 0.8; review the diff, force_apply if it is right", p);
}

}  // namespace kov::engine
