// Storing what the logs gave, per task: re-metering a task refreshes its
// rows instead of adding to them.
#include <chrono>

#include "meter/meter.hpp"

namespace kov::meter {

namespace {

// Keyed on (task_id, client, msg_id): storing the same message again overwrites its time, model,
// counts and source, so re-metering a task never double counts.
constexpr const char* kUpsertUsage =
    "INSERT INTO host_usage(task_id, ts, client, model, msg_id, in_tok, out_tok, cache_read, cache_write, source)\n"
    "\t\t\tVALUES (?,?,?,?,?,?,?,?,?,?) ON CONFLICT(task_id, client, msg_id) DO UPDATE SET ts = excluded.ts, model = "
    "excluded.model,\n"
    "\t\t\tin_tok = excluded.in_tok, out_tok = excluded.out_tok, cache_read = excluded.cache_read, cache_write = "
    "excluded.cache_write,\n"
    "\t\t\tsource = excluded.source";

// A read keeps the task it was first stored under.
constexpr const char* kUpsertRead =
    "INSERT INTO host_reads(id, task_id, ts, path, tokens) VALUES (?,?,?,?,?)\n"
    "\t\t\tON CONFLICT(id) DO UPDATE SET tokens = excluded.tokens, path = excluded.path";

}  // namespace

Status Store(const Context& ctx, journal::DB& db, const std::string& taskID, const std::string& client,
             const std::vector<Usage>& usages, const std::vector<Read>& reads) {
    // One transaction for the whole batch: a commit per row would make
    // metering a long history wait on the disk. Rows stored before a failing
    // one are still committed.
    Status rows;
    TRY(db.transaction(ctx, [&](journal::Tx& tx) -> Status {
        // The row loop's status is kept in rows while the transaction callback itself returns
        // success, so the transaction commits whatever ran before a failure.
        rows = [&]() -> Status {
            for (const Usage& u : usages) {
                // TRY leaves the loop at the first failing usage, so later usages and every read
                // are not stored.
                TRY(tx.exec(kUpsertUsage, {taskID, toMillis(u.TS), client, u.Model, u.MsgID, u.In, u.Out,
                                           u.CacheRead, u.CacheWrite, u.Source}));
            }
            for (const Read& r : reads) TRY(tx.exec(kUpsertRead, {r.ID, taskID, toMillis(r.TS), r.Path, r.Tokens}));
            return {};
        }();
        return {};
    }));
    // Reached only when the transaction succeeded; its own failure was already returned by the TRY
    // above.
    return rows;
}

kov::Result<Result> Task(const Context& ctx, journal::DB& db, const std::string& home, const std::string& repo,
                         const std::string& taskID) {
    auto row = db.queryRow(ctx, "SELECT started_at, stopped_at FROM tasks WHERE id = ?", {taskID});
    if (!row) return base::wrap(fmt::format("task {}: ", taskID), std::move(row).error());
    if (!*row) return errorf("task {}: no such task", taskID);
    Window w;
    w.Repo = repo;
    w.From = fromMillis((*row)->integer(0));
    // A null stopped_at means the task is still running, so the window ends at the journal's
    // current time; times pass through milliseconds, e.g. 1700 ms becomes 1,700,000,000 ns.
    w.To = (*row)->isNull(1) ? fromMillis(base::unixMillis(db.Now())) : fromMillis((*row)->integer(1));

    Result res{taskID};
    KnownReads known;
    // Every stored read across all tasks is loaded; if the query fails, known stays empty and
    // reads are counted afresh.
    if (auto rows = db.query(ctx, "SELECT id, tokens FROM host_reads")) {
        for (const auto& r : *rows) known.emplace(r.text(0), r.integer(1));
    }
    // The Claude Code rows are stored before Codex is scanned, so a Codex failure leaves them
    // stored.
    const Scan claude = TRY(ClaudeCode(home, w, &known));
    TRY(Store(ctx, db, taskID, "claude-code", claude.Usages, claude.Reads));
    const Scan codex = TRY(Codex(home, w));
    TRY(Store(ctx, db, taskID, "codex", codex.Usages, {}));
    // Counts what this scan found, not new rows: re-metering reports the same numbers while the
    // upserts add nothing.
    res.Usage = static_cast<int64_t>(claude.Usages.size() + codex.Usages.size());
    res.Reads = static_cast<int64_t>(claude.Reads.size());
    res.Skipped = claude.Skipped + codex.Skipped;
    return res;
}

AllResult All(const Context& ctx, journal::DB& db, const std::string& home, const std::string& repo) {
    AllResult out;
    // Only tasks whose cwd equals repo exactly; the first failing task ends the loop, keeping
    // earlier results.
    auto rows = db.query(ctx, "SELECT id FROM tasks WHERE cwd = ? ORDER BY started_at", {repo});
    if (!rows) {
        out.Err = std::move(rows).error();
        return out;
    }
    for (const auto& r : *rows) {
        auto one = Task(ctx, db, home, repo, r.text(0));
        if (!one) {
            out.Err = std::move(one).error();
            return out;
        }
        out.Results.push_back(std::move(*one));
    }
    return out;
}

Status AddManual(const Context& ctx, journal::DB& db, const std::string& taskID, int64_t in, int64_t out,
                 int64_t cacheRead, const std::string& model) {
    // Checked before any journal access.
    if (in < 0 || out < 0 || cacheRead < 0) return errorf("task {}: token counts cannot be negative", taskID);
    auto row = db.queryRow(ctx, "SELECT 1 FROM tasks WHERE id = ?", {taskID});
    if (!row) return base::wrap(fmt::format("task {}: ", taskID), std::move(row).error());
    if (!*row) return errorf("task {}: no such task in this repository's journal", taskID);
    const auto now = db.Now();
    // The id derives from the journal clock in nanoseconds, e.g. 1,700,000,000,123,456,789 gives
    // "manual-1700000000123456789" stored at 1700000000123 ms; two calls at the same nanosecond
    // share a row, the second overwriting.
    const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Cache writes are always 0 and Source empty.
    Usage u{"manual-" + std::to_string(nanos), model, nanos, in, out, cacheRead, 0, ""};
    return Store(ctx, db, taskID, "manual", {u}, {});
}

}  // namespace kov::meter
