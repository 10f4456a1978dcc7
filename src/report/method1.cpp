// Method 1: a bottom-up ledger, change by change and check by check, of the
// host tokens saved and the host tokens and model fees spent, in the host
// model's own prices.
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "report/report.hpp"
#include "report/turns.hpp"

namespace kov::report {

namespace {

// Turns assumed for a review when the host journal cannot tell.
constexpr double kDefaultReviewTurns = 20;

// Appended to WHERE clauses so that only rows with no task, or rows whose task has an empty
// exclude, enter the ledger. The changes, checks and gate_cache queries all use it.
constexpr const char* kCounted = "(task_id = '' OR task_id IN (SELECT id FROM tasks WHERE exclude = ''))";

// Dollars per token.
struct PerToken {
    // prices::Rate holds dollars per million tokens, so dividing by 1e6 gives dollars per token.
    // For example, a rate of 3 becomes 0.000003.
    double in = 0, out = 0, cacheRead = 0, cacheWrite = 0;
};

PerToken perToken(const prices::Rate& r) {
    return {r.in / 1e6, r.out / 1e6, r.cache_read / 1e6, r.cache_write / 1e6};
}

// The rate of the model the task's host used most, else the configured host model.
PerToken lookupRate(const Context& ctx, const Inputs& in, const std::string& task) {
    // Groups the task's host usage rows by model, skipping empty model names, and keeps the model
    // with the most rows.
    auto row = in.DB->queryRow(ctx,
                               "SELECT model FROM host_usage WHERE task_id = ? AND model <> '' GROUP BY model ORDER "
                               "BY count(*) DESC LIMIT 1",
                               {task});
    // Only a query that succeeded and found a row picks that model. A failed query, or a task with
    // no usage, falls back to in.HostModel.
    if (row && *row) return perToken(in.Prices.For((*row)->text(0)));
    return perToken(in.Prices.For(in.HostModel));
}

// Task rates asked once per task: every change and check of a task asks.
class Rates {
public:
    // Keeps references to ctx and in, so a Rates must not outlive them.
    Rates(const Context& ctx, const Inputs& in) : ctx_(ctx), in_(in) {}
    // Returns a reference into the cache. unordered_map references stay valid across later
    // inserts, so the first lookup of a task costs one query and every later lookup is free.
    const PerToken& operator()(const std::string& task) {
        auto it = cache_.find(task);
        if (it == cache_.end()) it = cache_.emplace(task, lookupRate(ctx_, in_, task)).first;
        return it->second;
    }

private:
    const Context& ctx_;
    const Inputs& in_;
    std::unordered_map<std::string, PerToken> cache_;
};

// Host usage rows priced each by its own model's rate.
double hostCost(const prices::Table& table, const std::vector<journal::Row>& rows) {
    // Column 0 is the model, and columns 1 to 4 are the input, output, cache-read and cache-write
    // token counts, each priced by that row's own model. For example, 1000 input tokens at 3 per
    // million add 0.003.
    double usd = 0;
    for (const auto& r : rows) {
        const PerToken p = perToken(table.For(r.text(0)));
        usd += r.real(1) * p.in + r.real(2) * p.out + r.real(3) * p.cacheRead + r.real(4) * p.cacheWrite;
    }
    return usd;
}

// Parsing runs with exceptions off. Text that fails to parse, is not an array, or holds any
// non-string element yields an empty list, so such a change matches no reads.
std::vector<std::string> files(const std::string& text) {
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& f : j) {
        if (!f.is_string()) return {};
        out.push_back(f.get<std::string>());
    }
    return out;
}

// Whether a host read path names one of the change's files.
bool changedFile(const std::string& repo, std::string path, const std::vector<std::string>& changed) {
    // Absolute paths under the repository lose the repository prefix and go through
    // base::cleanPath. A path equal to the repository itself becomes ".", and other absolute paths
    // stay absolute and cannot equal the stored relative names.
    if (path.starts_with("/")) {
        // The trailing slash keeps repository "/r" from claiming a path like "/r2/a.c".
        const std::string root = repo.ends_with("/") ? repo : repo + "/";
        if (path.starts_with(root)) path = base::cleanPath(path.substr(root.size()));
        else if (path == repo) path = ".";
    }
    // After dropping "./" and turning backslashes into slashes, the match is exact string equality
    // against the change's file list.
    if (path.starts_with("./")) path = path.substr(2);
    path = base::replaceAll(path, "\\", "/");
    return std::find(changed.begin(), changed.end(), path) != changed.end();
}

// The host's file reads by task, read in one pass: host_reads has no index
// on its task, and every applied change asks for its task's reads.
struct ReadRow {
    int64_t ts;
    std::string path;
    int64_t tokens;
};
class Reads {
public:
    // Loads every host_reads row once and groups them by task_id. If the query fails the map stays
    // empty, and every task then reports no reads.
    Reads(const Context& ctx, journal::DB& db) {
        if (auto rows = db.query(ctx, "SELECT task_id, ts, path, tokens FROM host_reads")) {
            for (const auto& r : *rows) byTask_[r.text(0)].push_back({r.integer(1), r.text(2), r.integer(3)});
        }
    }
    // Tasks with no reads get one shared static empty vector, so the method can still return a
    // reference.
    const std::vector<ReadRow>& of(const std::string& task) const {
        static const std::vector<ReadRow> none;
        auto it = byTask_.find(task);
        return it == byTask_.end() ? none : it->second;
    }

private:
    std::unordered_map<std::string, std::vector<ReadRow>> byTask_;
};

// Adds to c the host's cost of looking at a delegated change. Each kov_delegate call pays its call
// tokens at output price, and its result tokens are paid once as input and again as cached input
// on every later host turn. For example, 1000 result tokens with 10 turns after, at in 3e-6 and
// cacheRead 3e-7, cost (10×3e-7+3e-6)×1000 = 0.006. Later reads of changed files are priced the
// same way.
void review(const Context& ctx, const Inputs& in, const Reads& reads, const std::string& task, const PerToken& p,
            std::optional<int64_t> appliedAt, const std::vector<std::string>& changed, ChangeSaving& c) {
    // When TurnsAfter has no answer, kDefaultReviewTurns is used instead and the flag passed by
    // reference is raised.
    auto turnsAt = [&](int64_t moment, bool& guessed) {
        if (auto t = TurnsAfter(ctx, *in.DB, task, moment)) return static_cast<double>(*t);
        guessed = true;
        return kDefaultReviewTurns;
    };
    auto calls = in.DB->query(ctx, "SELECT ts, call_tokens, result_tokens FROM tool_calls WHERE ref = ? AND tool = 'kov_delegate'",
                              {c.ID});
    if (calls) {
        for (const auto& r : *calls) {
            // TurnsGuessed is raised if any call's turn count was unknown, while TurnsAfter keeps
            // only the last call's value.
            const double turns = turnsAt(r.integer(0), c.TurnsGuessed);
            c.TurnsAfter = turns;
            c.CallTokens += r.integer(1);
            c.ResultTokens += r.integer(2);
            c.Review += static_cast<double>(r.integer(1)) * p.out +
                        (turns * p.cacheRead + p.in) * static_cast<double>(r.integer(2));
        }
    }
    // A change never applied has no later reads to charge, so only its delegate calls count.
    if (!appliedAt) return;
    for (const ReadRow& r : reads.of(task)) {
        // Reads at or before the application time, or of files outside the change, are not part of
        // reviewing it.
        if (r.ts <= *appliedAt || !changedFile(in.Repo, r.path, changed)) continue;
        // A guessed turn count for a read does not mark the change as estimated, because the flag
        // is thrown away.
        bool unused = false;
        const double turns = turnsAt(r.ts, unused);
        ++c.Reads;
        c.ReadTokens += r.tokens;
        c.Review += (turns * p.cacheRead + p.in) * static_cast<double>(r.tokens);
    }
}

// Walks the counted changes in creation order. Every change, applied or not, adds its delegate
// calls and fee to Spent. Only applied changes get a saving and enter m.Changes.
Status delegations(const Context& ctx, const Inputs& in, Rates& taskRate, Method1& m) {
    const auto rows = TRY(in.DB->query(
        ctx, std::string("SELECT id, task_id, status, decided_by, type, outcome, patch_tokens, lines_added + "
                         "lines_removed,\n\t\tgonka_usd, applied_at, files_json FROM changes WHERE ") +
                 kCounted + " ORDER BY created_at"));
    // Caches both found values and nullopt per type, so a type without data is asked only once.
    std::unordered_map<std::string, std::optional<double>> perLineOf;  // by change type, asked once
    const Reads reads(ctx, *in.DB);
    double kDataSum = 0;
    bool kDataKnown = true;
    int64_t applied = 0;
    for (const auto& r : rows) {
        ChangeSaving c;
        c.ID = r.text(0);
        const std::string task = r.text(1);
        c.Status = r.text(2);
        c.DecidedBy = r.text(3);
        c.Type = r.text(4);
        const std::optional<int64_t> outcome = r.optInteger(5);
        c.PatchTokens = r.integer(6);
        c.Lines = r.integer(7);
        const double gonka = r.real(8);
        const PerToken p = taskRate(task);
        review(ctx, in, reads, task, p, r.optInteger(9), files(r.text(10)), c);
        m.GonkaUSD += gonka;
        // Delegation spend is call tokens at output price plus result tokens once at input price
        // plus the fee. The cached-turn review cost in c.Review is not added here.
        const double cost = static_cast<double>(c.CallTokens) * p.out + static_cast<double>(c.ResultTokens) * p.in + gonka;
        m.Spent += cost;
        m.DelegationSpent += cost;
        if (c.Status != "applied") continue;

        ++applied;
        // Applied changes with a NULL outcome are counted as uncommitted. They stay in m.Changes
        // with their own figures but add nothing to Saved.
        if (!outcome) ++m.Uncommitted;
        c.Outcome = !outcome ? "no commit yet" : *outcome == 1 ? "survived" : "not survived";
        // The k = 1 saving is the patch tokens the host would have written itself, at output
        // price. For example, 500 tokens at 1.5e-5 give 0.0075.
        c.K1 = static_cast<double>(c.PatchTokens) * p.out;
        c.NetK1 = c.K1 - c.Review;
        auto known = perLineOf.find(c.Type);
        if (known == perLineOf.end()) known = perLineOf.emplace(c.Type, OutputPerLine(ctx, *in.DB, c.Type).value).first;
        if (const auto& perLine = known->second) {
            c.PerLine = *perLine;
            // The data-based figure is lines × output tokens per line × output price, minus
            // review. For example, 40 lines × 12 × 1.5e-5 = 0.0072 before review.
            c.KData = *perLine * static_cast<double>(c.Lines) * p.out - c.Review;
        }
        // Saved takes the gross K1, not NetK1. Any survived change without per-line data makes the
        // data-based total unknown.
        if (c.Outcome == "survived") {
            m.Saved += c.K1;
            if (c.PerLine) kDataSum += static_cast<double>(c.Lines) * *c.PerLine * p.out;
            else kDataKnown = false;
        }
        m.Changes.push_back(std::move(c));
    }
    // SavedKData is set only when every survived change had per-line data and Saved is positive.
    // Otherwise it stays empty and shows as no data.
    if (kDataKnown && applied > 0 && m.Saved > 0) m.SavedKData = kDataSum;
    return {};
}

// Errors from the checks query abort the ledger. The gate_cache query below is allowed to fail and
// then counts as zero.
Status checks(const Context& ctx, const Inputs& in, Rates& taskRate, Method1& m) {
    const auto rows = TRY(in.DB->query(
        ctx, std::string("SELECT task_id, ts, raw_tokens, out_tokens, call_tokens FROM checks WHERE ") + kCounted));
    for (const auto& r : rows) {
        const std::string task = r.text(0);
        const PerToken p = taskRate(task);
        double turns = 1;
        // A count of zero or an unknown count becomes one turn, so every check saves at least one
        // reading of its trimmed output.
        if (auto t = TurnsAfter(ctx, *in.DB, task, r.integer(1))) turns = std::max<double>(1, static_cast<double>(*t));
        // The saving is the raw tokens minus the output tokens, at cache-read price, per turn. For
        // example, 10000 raw, 2000 out, 5 turns and 3e-7 give 8000×3e-7×5 = 0.012.
        const double saved = static_cast<double>(r.integer(2) - r.integer(3)) * p.cacheRead * turns;
        m.ChecksSaved += saved;
        m.Saved += saved;
        const double cost = static_cast<double>(r.integer(4)) * p.out;
        m.ChecksSpent += cost;
        m.Spent += cost;
    }
    auto gate = in.DB->queryRow(ctx, std::string("SELECT sum(usd) FROM gate_cache WHERE ") + kCounted);
    // Gate fees are booked three times: as check spend, as total spend and in the fee total.
    const double fees = (gate && *gate) ? (*gate)->real(0) : 0;
    m.ChecksSpent += fees;
    m.Spent += fees;
    m.GonkaUSD += fees;
    return {};
}

// Neither query here propagates errors; a failed query simply adds nothing.
void descriptionsAndUndo(const Context& ctx, const Inputs& in, Rates& taskRate, Method1& m) {
    // Every host turn of a task run with the tools carries their descriptions.
    if (auto rows = in.DB->query(ctx,
                                 "SELECT t.id, count(u.id) FROM tasks t JOIN host_usage u ON u.task_id = t.id\n\t\t"
                                 "WHERE t.phase = 'kov' AND t.exclude = '' GROUP BY t.id")) {
        for (const auto& r : *rows) {
            // Each host_usage row of a non-excluded "kov" phase task is one turn that re-reads
            // ToolsTokens of descriptions from cache. For example, 50 turns × 2000 tokens × 3e-7 =
            // 0.03.
            const double cost = static_cast<double>(r.integer(1)) * static_cast<double>(in.ToolsTokens) *
                                taskRate(r.text(0)).cacheRead;
            m.DescriptionsSpent += cost;
            m.Spent += cost;
        }
    }
    if (auto rows = in.DB->query(ctx, "SELECT ref, call_tokens, result_tokens FROM tool_calls WHERE tool = 'kov_undo'")) {
        for (const auto& r : *rows) {
            std::string task = r.text(0);
            // An "undo:" prefix is cut so the rest of ref is looked up as a task. A ref without
            // the prefix is used as it stands.
            if (task.starts_with("undo:")) task = task.substr(5);
            const PerToken p = taskRate(task);
            const double cost = static_cast<double>(r.integer(1)) * p.out + static_cast<double>(r.integer(2)) * p.in;
            m.UndoSpent += cost;
            m.Spent += cost;
        }
    }
}

// Accepted when the last word of the user says so; review cycles count the
// failed looks before the first pass.
std::pair<bool, int64_t> acceptance(const Context& ctx, journal::DB& db, const std::string& task) {
    // Observations are read in time order, then id order. A failed query counts as not accepted
    // with zero cycles.
    auto rows = db.query(ctx, "SELECT verdict, kind FROM observations WHERE task_id = ? ORDER BY ts, id", {task});
    if (!rows) return {false, 0};
    bool accepted = false, passed = false;
    int64_t cycles = 0;
    for (const auto& r : *rows) {
        const std::string verdict = r.text(0), kind = r.text(1);
        if (kind == "recheck" && verdict == "fail") {
            accepted = false;
        } else if (kind == "observe" && verdict == "pass") {
            // A later recheck fail clears acceptance again, and a later pass restores it. For
            // example, fail, fail, pass, then a recheck fail gives not accepted with 2 cycles.
            accepted = passed = true;
        } else if (kind == "observe" && verdict == "fail" && !passed) {
            ++cycles;
        }
    }
    return {accepted, cycles};
}

}  // namespace

// Handles self-routed changes of stopped tasks that have no cx_actual yet. For each, it prices the
// host usage between the first kov_delegate call and the next tool call and writes that into
// routes.cx_actual. It returns how many it wrote.
kov::Result<int64_t> FillCxActual(const Context& ctx, const Inputs& in) {
    const auto rows = TRY(in.DB->query(
        ctx,
        "SELECT r.change_id, c.task_id, min(k.ts), t.stopped_at FROM routes r\n\t\tJOIN changes c ON c.id = "
        "r.change_id JOIN tasks t ON t.id = c.task_id\n\t\tJOIN tool_calls k ON k.ref = r.change_id AND k.tool = "
        "'kov_delegate'\n\t\tWHERE r.decision = 'self' AND r.cx_actual IS NULL AND t.stopped_at IS NOT NULL GROUP BY "
        "r.change_id"));
    int64_t filled = 0;
    for (const auto& r : rows) {
        const std::string change = r.text(0), task = r.text(1);
        const int64_t call = r.integer(2), stop = r.integer(3);
        // The host's own work ends at the next tool call, or at the task's stop.
        int64_t end = stop;
        // The next call is looked for across all tool_calls, not only this task's. A next call at
        // or after the stop leaves the stop as the end.
        auto next = in.DB->queryRow(ctx, "SELECT min(ts) FROM tool_calls WHERE ts > ?", {call});
        if (next && *next && !(*next)->isNull(0) && (*next)->integer(0) < stop) end = (*next)->integer(0);
        auto usage = in.DB->query(
            ctx, "SELECT model, in_tok, out_tok, cache_read, cache_write FROM host_usage WHERE task_id = ? AND ts > ? AND ts <= ?",
            {task, call, end});
        if (!usage) return std::move(usage).error();
        // An empty window leaves cx_actual NULL, so the route is picked up again on a later run.
        if (usage->empty()) continue;  // tried again once the host journal has it
        TRY(in.DB->exec(ctx, "UPDATE routes SET cx_actual = ? WHERE change_id = ?", {hostCost(in.Prices, *usage), change}));
        ++filled;
    }
    return filled;
}

// delegations and checks must run first and can abort the result. descriptionsAndUndo never fails.
// NetKData exists only when SavedKData does.
kov::Result<Method1> ComputeMethod1(const Context& ctx, const Inputs& in) {
    Method1 m;
    Rates rates(ctx, in);
    TRY(delegations(ctx, in, rates, m));
    TRY(checks(ctx, in, rates, m));
    descriptionsAndUndo(ctx, in, rates, m);
    m.Net = m.Saved - m.Spent;
    if (m.SavedKData) m.NetKData = *m.SavedKData - m.Spent;
    return m;
}

// Covers stopped, non-excluded tasks in start order. Each task's dollars sum all its host usage at
// each row's own model rate, and lines_added alone serves as its changed lines.
kov::Result<std::vector<TaskCost>> LoadTasks(const Context& ctx, journal::DB& db, const prices::Table& table) {
    const auto rows = TRY(db.query(ctx,
                                   "SELECT id, user, type, size, phase, lines_added FROM tasks WHERE exclude = '' AND "
                                   "stopped_at IS NOT NULL ORDER BY started_at"));
    std::vector<TaskCost> out;
    for (const auto& r : rows) {
        // Positional initialiser: USD starts at 0 and is set from hostCost just below.
        TaskCost t{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), 0, r.integer(5)};
        const auto usage = TRY(db.query(
            ctx, "SELECT model, in_tok, out_tok, cache_read, cache_write FROM host_usage WHERE task_id = ?", {t.ID}));
        t.USD = hostCost(table, usage);
        std::tie(t.Accepted, t.Cycles) = acceptance(ctx, db, t.ID);
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace kov::report
