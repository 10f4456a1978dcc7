/*
 * Estimates, from the journal, how many host turns follow a delegation and how many host output
 * tokens a changed line costs. TurnsAfter counts a task's metered messages after a moment;
 * AvgTurnsAfterDelegate averages it over the kov_delegate calls of finished tasks. OutputPerLine
 * divides output tokens by lines changed in finished, non-excluded tasks that never delegated,
 * first for one change type, then across all types.
 */
#include "report/turns.hpp"

#include "base/strings.hpp"

namespace kov::report {

namespace {

constexpr int kMinKnownTurns = 5;

constexpr const char* kOutputPerLine =
    "SELECT sum(u.out_tok), (SELECT sum(t2.lines_added + t2.lines_removed) FROM tasks t2 WHERE t2.id IN (SELECT id "
    "FROM tasks t WHERE NOT EXISTS (SELECT 1 FROM changes c JOIN routes r ON r.change_id = c.id WHERE c.task_id = "
    "t.id AND r.decision = 'delegate') AND t.stopped_at IS NOT NULL AND t.exclude = '' %s))\n\t\tFROM host_usage u "
    "WHERE u.task_id IN (SELECT id FROM tasks t WHERE NOT EXISTS (SELECT 1 FROM changes c JOIN routes r ON "
    "r.change_id = c.id WHERE c.task_id = t.id AND r.decision = 'delegate') AND t.stopped_at IS NOT NULL AND "
    "t.exclude = '' %s)";

}  // namespace

std::optional<int64_t> TurnsAfter(const Context& ctx, journal::DB& db, const std::string& taskID, int64_t moment) {
    auto row = db.queryRow(ctx, "SELECT count(*), coalesce(sum(ts > ?), 0) FROM host_usage WHERE task_id = ?",
                           {moment, taskID});
    // A task without metered messages gives no figure rather than zero turns.
    if (!row || !*row || (*row)->integer(0) == 0) return std::nullopt;
    return (*row)->integer(1);
}

std::optional<double> AvgTurnsAfterDelegate(const Context& ctx, journal::DB& db) {
    auto rows = db.query(ctx,
                         "SELECT c.task_id, k.ts FROM tool_calls k JOIN changes c ON c.id = k.ref\n\t\tJOIN tasks t "
                         "ON t.id = c.task_id WHERE k.tool = 'kov_delegate' AND t.stopped_at IS NOT NULL");
    if (!rows) return std::nullopt;
    double sum = 0;
    int known = 0;
    for (const auto& r : *rows) {
        if (auto turns = TurnsAfter(ctx, db, r.text(0), r.integer(1))) {
            sum += static_cast<double>(*turns);
            ++known;
        }
    }
    // Fewer than five known delegations give no average.
    if (known < kMinKnownTurns) return std::nullopt;
    return sum / known;
}

PerLine OutputPerLine(const Context& ctx, journal::DB& db, const std::string& type) {
    PerLine out;
    auto attempt = [&](const std::string& filter, const std::vector<journal::Arg>& args) -> bool {
        // Both placeholders take the filter, so the typed query needs its argument twice.
        std::string sql = base::replaceAll(kOutputPerLine, "%s", filter);
        auto row = db.queryRow(ctx, sql, args);
        if (!row) {
            out.err = std::move(row).error();
            return false;
        }
        // A later successful query clears any error left by the typed attempt.
        out.err = {};
        if (!*row || (*row)->isNull(0) || (*row)->isNull(1)) return false;
        double lines = (*row)->real(1);
        if (lines <= 0) return false;
        out.value = (*row)->real(0) / lines;
        return true;
    };
    // Falls back to all types when the typed query fails, finds no data or counts no lines.
    if (attempt("AND t.type = ?", {type, type})) return out;
    attempt("", {});
    return out;
}

}  // namespace kov::report
