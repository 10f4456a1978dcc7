/*
 * JournalStats answers the router's statistical questions about past requests: class outcome
 * counts, catch counts, average patch size and fee, host overhead, exploration share, feature rows
 * and routing outcomes. Each method hands the question to Ledger when one is set. Otherwise it
 * builds its SQL once in a function-local static and runs it against the journal with ctx(). On a
 * failed query it returns an empty or default value, so the router falls back to its priors and
 * configured defaults. Class-scoped queries reuse classRows for delegations of one class and
 * outcomeColumn for judged outcomes.
 */
#include "router/stats.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "journal/journal.hpp"
#include "router/ledger.hpp"

namespace kov::router {

namespace {

constexpr size_t kHostCallWindow = 50;  // recent kov_delegate calls averaged by AvgH
constexpr size_t kMinHostCalls = 5;     // fewer calls than this leave AvgH unknown
// Seven days in milliseconds (604,800,000); Explore subtracts it from DB->Millis().
constexpr int64_t kExploreWindowMs = 7LL * 24 * 60 * 60 * 1000;

// The outcome of a delegation: 1 applied and later judged right, 0 judged
// wrong or the model failed, NULL while no outcome is recorded.
const std::string& outcomeColumn() {
    // Rows where neither branch holds get a NULL q, and every caller skips those, so pending
    // delegations never count as failures.
    static const std::string q =
        "CASE WHEN c.status = 'applied' AND c.outcome = 1 THEN 1\n\t\tWHEN c.outcome = 0 OR c.model_failed = 1 THEN 0 END AS q";
    return q;
}

// The delegations of one class (type, size class, check), in tasks that
// count.
const std::string& classRows() {
    // This begins with " FROM" so callers prepend their SELECT list, and ends in a WHERE condition
    // so callers may append further AND clauses; its three placeholders take type, size class and
    // check in that order.
    static const std::string rows =
        " FROM changes c JOIN routes r ON r.change_id = c.id\n\tWHERE r.decision = 'delegate' AND r.type = ? AND "
        "r.size_class = ? AND r.check_name = ? AND " +
        journal::Counted("c.task_id");
    return rows;
}

// A bad change was caught when it was escalated or the host decided it, and
// slipped through when the engine applied it on its own.
constexpr const char* kCaught = "outcome = 0 AND (status = 'escalate' OR decided_by = 'host')";
// Both conditions are selected as columns in RCounts, so each row adds 0 or 1 to the caught count
// and 0 or 1 to the slipped count.
constexpr const char* kSlipped = "outcome = 0 AND status IN ('applied', 'undone') AND decided_by = ''";

// The order matches the placeholders of classRows.
std::vector<journal::Arg> classArgs(const Class& c) { return {c.Type, c.Size, c.Check}; }

// A JSON array of numbers, or none. The parser is kept by the caller: every
// routing decision reads one array per recorded delegation of the class.
std::optional<std::vector<double>> numberArray(simdjson::ondemand::parser& parser, std::string_view text) {
    // simdjson needs padding after the input, so the view is copied into a padded buffer.
    const simdjson::padded_string padded(text);
    simdjson::ondemand::document doc;
    simdjson::ondemand::array items;
    // simdjson error codes convert to true on failure, so unparseable text or a non-array gives
    // none.
    if (parser.iterate(padded).get(doc) || doc.get_array().get(items)) return std::nullopt;
    std::vector<double> out;
    for (auto item : items) {
        double v = 0;
        // One non-numeric element, as in [1,"a"], rejects the whole array.
        if (item.get_double().get(v)) return std::nullopt;
        out.push_back(v);
    }
    // Nothing may follow the array: at the end there is no current location.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return std::nullopt;
    return out;
}

// The mean of the first column over the rows, newest first.
std::optional<double> recentMean(const Result<std::vector<journal::Row>>& rows) {
    // An empty result and a failed query both give none, which callers treat as unknown.
    if (!rows.ok() || rows->empty()) return std::nullopt;
    double sum = 0;
    for (const journal::Row& r : *rows) sum += r.real(0);
    return sum / static_cast<double>(rows->size());
}

}  // namespace

std::optional<std::vector<double>> FeatureArray(std::string_view text) {
    // One parser per thread is reused across calls and never shared between threads.
    thread_local simdjson::ondemand::parser parser;
    return numberArray(parser, text);
}

Status Stats::RoutePair(const std::string& check, const std::string& name, const std::vector<calib::GateSpec>& specs,
                        double strength, const std::function<void(const calib::Pair&)>& use) {
    // If NewPair fails, TRY returns its error before use is called, and routingShift then keeps a
    // shift of 0.
    auto pair = TRY(calib::NewPair(name, specs, strength));
    pair.Replay(RouteOutcomes(check));
    use(pair);
    return {};
}

// A ledger's answer, or the value a failing query gives.
template <class T>
T answer(Result<T> r, T otherwise = T{}) {
    // A failed ledger call becomes T{}, e.g. zero counts for ClassOutcomes.
    return r.ok() ? std::move(*r) : std::move(otherwise);
}

double HostOverhead(const HostRates& rates, double turns, int64_t callTokens, int64_t resultTokens) {
    // The result tokens are paid once as input and re-read from cache on each turn. Example: 100
    // call and 1000 result tokens, output 1e-5, input 1e-6, cacheRead 1e-7, 3 turns: 0.001 +
    // 1000·1.3e-6 = 0.0023.
    return static_cast<double>(callTokens) * rates.output +
           static_cast<double>(resultTokens) * (rates.input + turns * rates.cacheRead);
}

kov::Context JournalStats::ctx() const { return Context ? *Context : kov::Context::background(); }

const std::vector<double>& ClassWeights() {
    // Built once: w[k] is kClassDiscount to the power k, so a discount of 0.9 gives 1, 0.9, 0.81
    // and so on across kClassWindow entries.
    static const std::vector<double> weights = [] {
        std::vector<double> w(kClassWindow);
        double x = 1;
        for (double& v : w) {
            v = x;
            x *= kClassDiscount;
        }
        return w;
    }();
    return weights;
}

ClassOutcomes JournalStats::ClassCounts(const Class& c) {
    if (Ledger) return answer(Ledger->ClassCounts(ctx(), c));
    std::vector<journal::Arg> args = classArgs(c);
    // The window is the last placeholder of both queries below, so one argument list serves both.
    args.emplace_back(static_cast<int64_t>(kClassWindow));
    // The outcomes, newest first.
    static const std::string outcomes = "SELECT q FROM (SELECT c.created_at AS t, c.rowid AS n, " + outcomeColumn() +
                                        classRows() + ") WHERE q IS NOT NULL ORDER BY t DESC, n DESC LIMIT ?";
    const auto rows = DB->query(ctx(), outcomes, args);
    // Every request of the class, newest first, up to the last delegated one.
    static const std::string requests = "SELECT r.decision = 'delegate' FROM changes c JOIN routes r ON r.change_id "
                                        "= c.id\n\tWHERE r.type = ? AND r.size_class = ? AND r.check_name = ? AND " +
                                        journal::Counted("c.task_id") +
                                        " ORDER BY c.created_at DESC, c.rowid DESC LIMIT ?";
    const auto recent = DB->query(ctx(), requests, args);
    // If either query fails, every count is zero and sinceDelegated is 0.
    if (!rows.ok() || !recent.ok()) return {};
    ClassOutcomes out;
    const std::vector<double>& w = ClassWeights();
    // Rows come newest first and are limited to kClassWindow, so w[k] stays in range and the
    // newest outcome weighs w[0]; outcomes counts rows unweighted.
    for (size_t k = 0; k < rows->size(); ++k) {
        ++out.outcomes;
        ((*rows)[k].integer(0) == 1 ? out.successes : out.failures) += w[k];
    }
    // This is the number of requests newer than the newest delegated one, e.g. skip, skip,
    // delegate gives 2. With no delegation in the window it is the window size, and explore then
    // takes age 0 if that reaches past ClassWeights.
    out.sinceDelegated = static_cast<int64_t>(recent->size());
    for (size_t k = 0; k < recent->size(); ++k) {
        if ((*recent)[k].integer(0) == 1) {
            out.sinceDelegated = static_cast<int64_t>(k);
            break;
        }
    }
    return out;
}

Counts JournalStats::RCounts(const std::string& check, const std::string& type) {
    if (Ledger) return answer(Ledger->RCounts(ctx(), check, type));
    // The last filter keeps only caught or slipped changes, so the LIMIT counts kCatchWindow bad
    // changes rather than all changes.
    static const std::string sql = fmt::format(
        "SELECT {0}, {1} FROM changes WHERE check_name = ? AND type = ? AND {2} AND (({0}) OR ({1}))\n\t\tORDER BY "
        "created_at DESC, rowid DESC LIMIT ?",
        kCaught, kSlipped, journal::Counted("task_id"));
    const auto rows = DB->query(ctx(), sql, {check, type, static_cast<int64_t>(kCatchWindow)});
    if (!rows.ok()) return {};
    Counts out;
    for (const journal::Row& r : *rows) {
        // first counts caught and second counts slipped; the router adds r_prior to each to form
        // the Beta parameters of the catch rate.
        out.first += static_cast<double>(r.integer(0));
        out.second += static_cast<double>(r.integer(1));
    }
    return out;
}

std::optional<double> JournalStats::AvgPatchLines(const Class& c) {
    if (Ledger) return answer(Ledger->AvgPatchLines(ctx(), c));
    static const std::string sql = "SELECT c.lines_added + c.lines_removed" + classRows() +
                                   " AND c.diff_path <> '' ORDER BY c.created_at DESC, c.rowid DESC LIMIT ?";
    std::vector<journal::Arg> args = classArgs(c);
    args.emplace_back(static_cast<int64_t>(kAverageWindow));
    return recentMean(DB->query(ctx(), sql, args));
}

std::optional<double> JournalStats::AvgGonkaUSD(const Class& c) {
    if (Ledger) return answer(Ledger->AvgGonkaUSD(ctx(), c));
    // Zero-fee rows are left out of the mean.
    static const std::string sql =
        "SELECT c.gonka_usd" + classRows() + " AND c.gonka_usd > 0 ORDER BY c.created_at DESC, c.rowid DESC LIMIT ?";
    std::vector<journal::Arg> args = classArgs(c);
    args.emplace_back(static_cast<int64_t>(kAverageWindow));
    return recentMean(DB->query(ctx(), sql, args));
}

std::optional<double> JournalStats::AvgH() {
    // With no rate source the overhead is unknown, and the router uses h_default_usd.
    if (!Rates) return std::nullopt;
    const HostRates rates = Rates();
    const double turns = Turns ? Turns() : kDefaultTurns;
    // Call and result tokens of the newest calls, newest first.
    std::vector<std::pair<int64_t, int64_t>> calls;
    if (Ledger) {
        auto recent = Ledger->RecentCalls(ctx(), kHostCallWindow);
        if (!recent.ok()) return std::nullopt;
        calls = std::move(*recent);
    } else {
        static const std::string sql =
            "SELECT call_tokens, result_tokens FROM tool_calls WHERE tool = 'kov_delegate'\n\t\tORDER BY ts DESC, id "
            "DESC LIMIT ?";
        const auto rows = DB->query(ctx(), sql, {static_cast<int64_t>(kHostCallWindow)});
        if (!rows.ok()) return std::nullopt;
        for (const journal::Row& r : *rows) {
            // Rows with missing token counts are skipped, so the minimum below counts complete
            // calls only.
            if (r.size() < 2 || r.isNull(0) || r.isNull(1)) continue;
            calls.emplace_back(r.integer(0), r.integer(1));
        }
    }
    if (calls.size() < kMinHostCalls) return std::nullopt;
    double total = 0;
    for (const auto& [call, result] : calls) total += HostOverhead(rates, turns, call, result);
    return total / static_cast<double>(calls.size());
}

ExploreCounts JournalStats::Explore() {
    const int64_t since = DB->Millis() - kExploreWindowMs;
    if (Ledger) return answer(Ledger->Explore(ctx(), since));
    // count(*) covers every route in the window, explored or not, and explore compares
    // (explored+1) against (routed+1)·explore_share.
    static const std::string sql = "SELECT sum(explore = 1), count(*) FROM routes WHERE ts >= ?";
    const auto row = DB->queryRow(ctx(), sql, {since});
    if (!row.ok() || !*row) return {};
    return {(*row)->integer(0), (*row)->integer(1)};
}

std::vector<FeatureRow> JournalStats::FeatureRows(const Class& c) {
    double offset = 0;
    if (Prior) {
        const double p = Prior(c);
        // The offset depends only on the class, so every row of the class gets the same logit of
        // its prior.
        offset = std::log(p / (1 - p));
    }
    std::vector<FeatureRow> out;
    if (Ledger) {
        out = answer(Ledger->FeatureRows(ctx(), c));
    } else {
        static const std::string sql =
            "SELECT r.features, " + outcomeColumn() + classRows() + " ORDER BY c.created_at DESC, c.rowid DESC";
        const auto rows = DB->query(ctx(), sql, classArgs(c));
        if (!rows.ok()) return {};
        simdjson::ondemand::parser parser;
        for (const journal::Row& r : *rows) {
            if (out.size() == kFeatureWindow) break;
            if (r.isNull(1)) continue;
            auto features = numberArray(parser, r.text(0));
            if (!features || features->empty()) continue;
            out.push_back({std::move(*features), 0, r.integer(1) == 1});
        }
        // Rows were gathered newest first and are returned oldest first.
        std::reverse(out.begin(), out.end());
    }
    // This also overwrites the offsets of rows that came from a ledger.
    for (FeatureRow& row : out) row.Offset = offset;
    return out;
}

std::vector<calib::Outcome> JournalStats::RouteOutcomes(const std::string& check) {
    // Ascending order lets Replay see outcomes in the order they happened.
    static const std::string sql = "SELECT r.route_raw, " + outcomeColumn() +
                                   " FROM changes c JOIN routes r ON r.change_id = c.id\n\t\tWHERE r.check_name = ? "
                                   "AND r.route_raw IS NOT NULL AND " +
                                   journal::Counted("c.task_id") + " ORDER BY c.created_at, c.rowid";
    const auto rows = DB->query(ctx(), sql, {check});
    if (!rows.ok()) return {};
    std::vector<calib::Outcome> out;
    for (const journal::Row& r : *rows) {
        if (r.isNull(1)) continue;
        calib::Outcome o;
        o.Raws["route"] = r.real(0);
        o.D = r.integer(1) == 1;
        out.push_back(std::move(o));
    }
    return out;
}

Status JournalStats::RoutePair(const std::string& check, const std::string& name,
                               const std::vector<calib::GateSpec>& specs, double strength,
                               const std::function<void(const calib::Pair&)>& use) {
    // With a ledger, the ledger builds and replays the pair; otherwise the base builds it from
    // RouteOutcomes.
    if (Ledger) return Ledger->RoutePair(ctx(), check, name, specs, strength, use);
    return Stats::RoutePair(check, name, specs, strength, use);
}

}  // namespace kov::router
