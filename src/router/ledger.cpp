/*
 * Keeps an in-memory copy of the journal's changes, routes, tasks and kov_delegate tool calls, and
 * builds from them per-key ordered views that the public statistics read. Each public query takes
 * mu_ and calls sync. sync either reloads everything or rereads only the rows the journal reports
 * as changed, and it collects the ids of changes whose contributions may now differ. rederive then
 * recomputes each such change through derive and moves its old entries out of every view, and its
 * new ones in, through move, put and erase. Views stay sorted by (created_at, rowid), and an epoch
 * drawn from the shared epochs_ counter marks every edit except an append at the end; the pair
 * replays pass that epoch to pairs_.
 */
#include "router/ledger.hpp"

#include <algorithm>

namespace kov::router {

namespace {

// Column order is fixed because fillChange reads by position, and callers read column 1 as the
// change id, so a column added or moved here must move there too. The sum gives lines, and
// diff_path <> '' yields 1 when a diff path is recorded.
const std::string kChangeColumns =
    "SELECT rowid, id, created_at, task_id, check_name, type, status, decided_by, outcome, model_failed,\n\t\t"
    "lines_added + lines_removed, gonka_usd, diff_path <> '', exec_raw, ds_raw FROM changes";
// Positions 0 to 9 match fillRoute, and column 1 is the change id that routes are keyed by.
const std::string kRouteColumns =
    "SELECT rowid, change_id, ts, type, size_class, check_name, decision, explore, route_raw, features FROM routes";

// The outcome of a delegation as the statistics' SQL reads it: 1 applied and
// judged right, 0 judged wrong or the model failed, none otherwise.
template <class Row>
std::optional<int64_t> delegationOutcome(const Row& c) {
    // Applied and judged right is the only success; among the rest, a judged-wrong outcome or a
    // model failure counts 0. For example, status "undone" with outcome 1 and modelFailed 0 gives
    // none, while the same row with modelFailed 1 gives 0.
    if (c.status == "applied" && c.outcome == 1) return 1;
    if (c.outcome == 0 || c.modelFailed == 1) return 0;
    return std::nullopt;
}

}  // namespace

// A change with no task always counts, and one whose task row is unknown never does. Otherwise it
// counts only when the task's exclude value is empty.
bool Ledger::counted(const std::string& taskID) const {
    if (taskID.empty()) return true;
    const auto it = tasks_.find(taskID);
    return it != tasks_.end() && it->second.empty();
}

// Returns none only when the change row is gone, which rederive treats as no contributions at all.
// Otherwise the key is always set, but a change of an uncounted task enters no view.
std::optional<Ledger::Derived> Ledger::derive(const std::string& id) const {
    const auto c = changes_.find(id);
    if (c == changes_.end()) return std::nullopt;
    const ChangeRow& ch = c->second;
    Derived d;
    d.key = {ch.createdAt, ch.rowid};
    if (!counted(ch.taskID)) return d;
    const std::optional<int64_t> q = delegationOutcome(ch);

    // caught means judged wrong and stopped, by escalation or by the host's decision. slipped
    // means judged wrong yet applied or undone, with no decider. Only changes with one of these
    // enter judged_, so RCounts' window covers just those changes.
    const int64_t caught = ch.outcome == 0 && (ch.status == "escalate" || ch.decidedBy == "host") ? 1 : 0;
    const int64_t slipped =
        ch.outcome == 0 && (ch.status == "applied" || ch.status == "undone") && ch.decidedBy.empty() ? 1 : 0;
    if (caught || slipped) d.judged = {{ch.check, ch.type}, {caught, slipped}};
    // Here ch.outcome tests presence: any known outcome with an exec signal enters the belief
    // history, keyed by check and by whether the type is "tests", with outcome 1 as success.
    if (ch.outcome && ch.execRaw) {
        d.belief = {{ch.check, ch.type == "tests"}, BeliefOutcome{*ch.execRaw, ch.dsRaw, *ch.outcome == 1}};
    }

    // Everything below needs a route row. The class comes from the route's type, size and check,
    // not from the change's.
    const auto r = routes_.find(id);
    if (r == routes_.end()) return d;
    const RouteRow& rt = r->second;
    // Routing history needs both the route's raw score and a delegation outcome.
    if (rt.routeRaw && q) d.route = {rt.check, {*rt.routeRaw, *q == 1}};
    const ClassKey cls{rt.type, rt.size, rt.check};
    const bool delegated = rt.decision == "delegate";
    d.request = {cls, delegated};
    // A routed request that was not delegated counts only toward requests_, which ClassCounts
    // reads for sinceDelegated.
    if (!delegated) return d;
    if (q) d.outcome = {cls, *q == 1};
    if (ch.hasDiff) d.lines = {cls, ch.lines};
    if (ch.gonka > 0) d.gonka = {cls, ch.gonka};
    if (q) {
        // Features are kept only when the outcome is known and FeatureArray yields a non-empty
        // array.
        if (auto values = FeatureArray(rt.features); values && !values->empty()) {
            d.features = {cls, Features{std::move(*values), *q == 1}};
        }
    }
    return d;
}

template <class T>
void Ledger::put(Ordered<T>& view, const Key& key, const T& value) {
    auto& items = view.items;
    // Appending past the last key is the fast path, and it is the only path during reload. It
    // leaves epoch alone, so replays over the earlier entries stay valid.
    if (items.empty() || items.back().first < key) {
        items.emplace_back(key, value);
        return;
    }
    // Otherwise a binary search runs: an equal key has its value replaced, else the entry is
    // inserted in place. Both bump the epoch, including a replacement of the last entry.
    const auto at = std::lower_bound(items.begin(), items.end(), key,
                                     [](const auto& item, const Key& k) { return item.first < k; });
    if (at != items.end() && at->first == key) {
        at->second = value;
    } else {
        items.emplace(at, key, value);
    }
    view.epoch = ++epochs_;
}

template <class T>
void Ledger::erase(Ordered<T>& view, const Key& key) {
    auto& items = view.items;
    const auto at = std::lower_bound(items.begin(), items.end(), key,
                                     [](const auto& item, const Key& k) { return item.first < k; });
    // Erasing an absent key changes nothing and keeps the epoch.
    if (at == items.end() || at->first != key) return;
    items.erase(at);
    view.epoch = ++epochs_;
}

template <class K, class T>
void Ledger::move(std::map<K, Ordered<T>>& views, const Key& wasKey, const Entry<K, T>& was, const Key& isKey,
                  const Entry<K, T>& is) {
    // With an unchanged key and entry, skipping avoids an erase and put that would bump the epoch
    // for nothing.
    if (was && is && wasKey == isKey && *was == *is) return;
    if (was) {
        auto it = views.find(was->first);
        if (it != views.end()) erase(it->second, wasKey);
    }
    if (is) {
        // Views are only emptied, never removed. A newly created view takes a fresh non-zero epoch
        // at once, so it never shares epoch 0 with the empty history used by RoutePair and
        // BeliefPair.
        auto [it, fresh] = views.try_emplace(is->first);
        if (fresh) it->second.epoch = ++epochs_;
        put(it->second, isKey, is->second);
    }
}

void Ledger::rederive(const std::string& id) {
    // A change never derived before, or one now gone, is compared against an empty Derived, so its
    // moves only add or only remove.
    const auto old = derived_.find(id);
    const Derived none;
    const Derived& was = old == derived_.end() ? none : old->second;
    const std::optional<Derived> now = derive(id);
    const Derived& is = now ? *now : none;

    // Each move finds the old entry by the old key, so a change whose created_at or rowid moved is
    // erased at its old place and put at its new one.
    move(requests_, was.key, was.request, is.key, is.request);
    move(outcomes_, was.key, was.outcome, is.key, is.outcome);
    move(lines_, was.key, was.lines, is.key, is.lines);
    move(gonka_, was.key, was.gonka, is.key, is.gonka);
    move(features_, was.key, was.features, is.key, is.features);
    move(routeHistory_, was.key, was.route, is.key, is.route);
    move(beliefHistory_, was.key, was.belief, is.key, is.belief);
    move(judged_, was.key, was.judged, is.key, is.judged);
    if (now) {
        derived_.insert_or_assign(id, std::move(*now));
    } else if (old != derived_.end()) {
        derived_.erase(old);
    }
}

// sign is +1 when a route is added and -1 when one is dropped, and a bucket whose routed count
// reaches 0 is removed. Routes at or after edge_ also move sinceEdge_, so Explore's totals stay
// right without a rescan. Before the first Explore call there is no edge, and only the buckets
// change.
void Ledger::routeTime(int64_t ts, int64_t explore, int sign) {
    auto& [routed, explored] = routeTimes_[ts];
    routed += sign;
    explored += sign * (explore == 1 ? 1 : 0);
    if (routed == 0) routeTimes_.erase(ts);
    if (edge_ && ts >= *edge_) {
        sinceEdge_.routed += sign;
        sinceEdge_.explored += sign * (explore == 1 ? 1 : 0);
    }
}

void Ledger::putChange(const std::string& id, ChangeRow row) {
    // A change that moves to another task leaves the old task's set, so readTask's touch no longer
    // marks it.
    if (auto it = changes_.find(id); it != changes_.end() && it->second.taskID != row.taskID) {
        taskChanges_[it->second.taskID].erase(id);
    }
    taskChanges_[row.taskID].insert(id);
    changeIDs_[row.rowid] = id;
    changes_.insert_or_assign(id, std::move(row));
}

void Ledger::putRoute(const std::string& changeID, RouteRow row) {
    // Dropping first takes the old row's counts out of routeTimes_ and sinceEdge_ before the new
    // row's counts are added, so a rewritten route is not counted twice.
    dropRoute(changeID);
    routeIDs_[row.rowid] = changeID;
    routeTime(row.ts, row.explore, +1);
    routes_.insert_or_assign(changeID, std::move(row));
}

void Ledger::dropRoute(const std::string& changeID) {
    const auto it = routes_.find(changeID);
    if (it == routes_.end()) return;
    routeTime(it->second.ts, it->second.explore, -1);
    routeIDs_.erase(it->second.rowid);
    routes_.erase(it);
}

void Ledger::putCall(int64_t id, Call c) {
    // callOrder_ is keyed by (ts, id), so the old pair must go before the new ts is inserted, or
    // RecentCalls would list the call twice.
    if (auto it = calls_.find(id); it != calls_.end()) {
        callOrder_.erase({it->second.ts, id});
        calls_.erase(it);
    }
    callOrder_.insert({c.ts, id});
    calls_.emplace(id, c);
}

namespace {

// Fills the row from kChangeColumns' positions and skips position 1, the id, which callers read
// themselves.
template <class Row>
void fillChange(const journal::Row& r, Row& c) {
    c.rowid = r.integer(0);
    c.createdAt = r.integer(2);
    c.taskID = r.text(3);
    c.check = r.text(4);
    c.type = r.text(5);
    c.status = r.text(6);
    c.decidedBy = r.text(7);
    c.outcome = r.optInteger(8);
    c.modelFailed = r.integer(9);
    c.lines = r.integer(10);
    c.gonka = r.real(11);
    c.hasDiff = r.integer(12) == 1;
    c.execRaw = r.optReal(13);
    c.dsRaw = r.optReal(14);
}

// Fills the row from kRouteColumns' positions and skips position 1, the change id, which callers
// read themselves.
template <class Row>
void fillRoute(const journal::Row& r, Row& rt) {
    rt.rowid = r.integer(0);
    rt.ts = r.integer(2);
    rt.type = r.text(3);
    rt.size = r.text(4);
    rt.check = r.text(5);
    rt.decision = r.text(6);
    rt.explore = r.integer(7);
    rt.routeRaw = r.optReal(8);
    rt.features = r.text(9);
}

}  // namespace

Status Ledger::readChange(const Context& ctx, int64_t rowid, std::set<std::string>& dirty) {
    static const std::string sql = kChangeColumns + " WHERE rowid = ?";
    const auto row = TRY(db_->queryRow(ctx, sql, {rowid}));
    // The old id is marked dirty so that rederive, finding no row for it, removes every entry it
    // contributed.
    if (auto known = changeIDs_.find(rowid); known != changeIDs_.end() && (!row || row->text(1) != known->second)) {
        // Deleted, or the rowid now belongs to another change.
        const std::string id = known->second;
        if (auto it = changes_.find(id); it != changes_.end()) {
            taskChanges_[it->second.taskID].erase(id);
            changes_.erase(it);
        }
        changeIDs_.erase(known);
        dirty.insert(id);
    }
    if (!row) return {};
    ChangeRow c;
    fillChange(*row, c);
    const std::string id = row->text(1);
    // The same putChange and dirty mark also cover a plain update of an unchanged change.
    putChange(id, std::move(c));
    dirty.insert(id);
    return {};
}

Status Ledger::readRoute(const Context& ctx, int64_t rowid, std::set<std::string>& dirty) {
    static const std::string sql = kRouteColumns + " WHERE rowid = ?";
    const auto row = TRY(db_->queryRow(ctx, sql, {rowid}));
    // The old route is dropped and its change is marked dirty so that its route-based entries go;
    // the change row itself stays.
    if (auto known = routeIDs_.find(rowid); known != routeIDs_.end() && (!row || row->text(1) != known->second)) {
        const std::string changeID = known->second;
        dropRoute(changeID);
        dirty.insert(changeID);
    }
    if (!row) return {};
    RouteRow rt;
    fillRoute(*row, rt);
    const std::string changeID = row->text(1);
    putRoute(changeID, std::move(rt));
    dirty.insert(changeID);
    return {};
}

Status Ledger::readTask(const Context& ctx, int64_t rowid, std::set<std::string>& dirty) {
    const auto row = TRY(db_->queryRow(ctx, "SELECT id, exclude FROM tasks WHERE rowid = ?", {rowid}));
    // counted depends on the task's exclude value, so any task edit marks all of the task's
    // changes dirty.
    auto touch = [&](const std::string& task) {
        for (const auto& id : taskChanges_[task]) dirty.insert(id);
    };
    if (auto known = taskIDs_.find(rowid); known != taskIDs_.end() && (!row || row->text(0) != known->second)) {
        tasks_.erase(known->second);
        touch(known->second);
        taskIDs_.erase(known);
    }
    if (!row) return {};
    const std::string id = row->text(0);
    taskIDs_[rowid] = id;
    auto [it, fresh] = tasks_.try_emplace(id, row->text(1));
    // Only a new task or a changed exclude value dirties its changes, so rewriting the same value
    // costs no rederive.
    if (fresh || it->second != row->text(1)) {
        it->second = row->text(1);
        touch(id);
    }
    return {};
}

Status Ledger::readCall(const Context& ctx, int64_t rowid) {
    // The tool filter is part of the query, so a row that is gone or is no longer a kov_delegate
    // call yields nothing. The old entry is still removed below.
    const auto row = TRY(db_->queryRow(
        ctx, "SELECT ts, call_tokens, result_tokens FROM tool_calls WHERE id = ? AND tool = 'kov_delegate'", {rowid}));
    if (auto it = calls_.find(rowid); it != calls_.end()) {
        callOrder_.erase({it->second.ts, rowid});
        calls_.erase(it);
    }
    if (row) putCall(rowid, Call{row->integer(0), row->integer(1), row->integer(2)});
    return {};
}

void Ledger::clear() {
    changes_.clear();
    changeIDs_.clear();
    routes_.clear();
    routeIDs_.clear();
    tasks_.clear();
    taskIDs_.clear();
    taskChanges_.clear();
    derived_.clear();
    requests_.clear();
    outcomes_.clear();
    lines_.clear();
    gonka_.clear();
    features_.clear();
    judged_.clear();
    routeHistory_.clear();
    beliefHistory_.clear();
    routeTimes_.clear();
    edge_.reset();
    sinceEdge_ = {};
    callOrder_.clear();
    calls_.clear();
}

Status Ledger::reload(const Context& ctx) {
    clear();
    // Tasks are read first so that counted sees them when the changes are derived at the end.
    for (const auto& r : TRY(db_->query(ctx, "SELECT rowid, id, exclude FROM tasks"))) {
        taskIDs_[r.integer(0)] = r.text(1);
        tasks_[r.text(1)] = r.text(2);
    }
    std::vector<std::pair<Key, std::string>> order;
    for (const auto& r : TRY(db_->query(ctx, kChangeColumns))) {
        ChangeRow c;
        fillChange(r, c);
        // Keys are collected here so the changes can be rederived in journal order once all routes
        // and tasks are in place.
        order.push_back({{c.createdAt, c.rowid}, r.text(1)});
        putChange(r.text(1), std::move(c));
    }
    for (const auto& r : TRY(db_->query(ctx, kRouteColumns))) {
        RouteRow rt;
        fillRoute(r, rt);
        putRoute(r.text(1), std::move(rt));
    }
    for (const auto& r :
         TRY(db_->query(ctx, "SELECT id, ts, call_tokens, result_tokens FROM tool_calls WHERE tool = 'kov_delegate'"))) {
        putCall(r.integer(0), Call{r.integer(1), r.integer(2), r.integer(3)});
    }
    // In the journal's order every view only grows at its end.
    std::sort(order.begin(), order.end());
    for (const auto& [key, id] : order) rederive(id);
    return {};
}

Status Ledger::sync(const Context& ctx) {
    // changed holds an error, or an empty optional that calls for reading everything again, or the
    // list of changed rows.
    auto changed = db_->ChangesSince(cursor_);
    Status done;
    if (!changed) {
        done = std::move(changed).error();
    } else if (!*changed) {
        done = reload(ctx);
    } else {
        // Each row once, read as it is now.
        std::set<std::pair<journal::Table, int64_t>> rows;
        // The set drops repeated reports of one row and orders the rows by table, then by rowid.
        for (const auto& c : **changed) rows.insert({c.table, c.rowid});
        std::set<std::string> dirty;
        for (const auto& [table, rowid] : rows) {
            switch (table) {
                case journal::Table::Changes: done = readChange(ctx, rowid, dirty); break;
                case journal::Table::Routes: done = readRoute(ctx, rowid, dirty); break;
                case journal::Table::Tasks: done = readTask(ctx, rowid, dirty); break;
                case journal::Table::ToolCalls: done = readCall(ctx, rowid); break;
            }
            // The first failing read stops the loop. The rows already read stay applied, but
            // nothing is rederived, and the cursor reset below forces a reload.
            if (!done) break;
        }
        if (done) {
            // Rederiving after all reads derives each change once, against the final change, route
            // and task rows, whatever order they were read in.
            for (const auto& id : dirty) rederive(id);
        }
    }
    // Half-read changes leave the ledger unsure: read everything next time.
    if (!done) cursor_ = {};
    return done;
}

Result<ClassOutcomes> Ledger::ClassCounts(const Context& ctx, const Class& c) {
    std::lock_guard lock(mu_);
    TRY(sync(ctx));
    ClassOutcomes out;
    const ClassKey key{c.Type, c.Size, c.Check};
    // Walks newest first: weight w[k] goes to the k-th newest outcome, up to kClassWindow of them.
    // outcomes counts the entries, while successes and failures sum the weights.
    if (const auto it = outcomes_.find(key); it != outcomes_.end()) {
        const auto& items = it->second.items;
        const std::vector<double>& w = ClassWeights();
        const size_t n = std::min(items.size(), kClassWindow);
        for (size_t k = 0; k < n; ++k) {
            ++out.outcomes;
            (items[items.size() - 1 - k].second ? out.successes : out.failures) += w[k];
        }
    }
    if (const auto it = requests_.find(key); it != requests_.end()) {
        const auto& items = it->second.items;
        const size_t n = std::min(items.size(), kClassWindow);
        // sinceDelegated is how many of the newest requests come before the latest delegated one.
        // For example, newest-first false, false, true gives 2; with none delegated in the window
        // it is the number of requests looked at.
        out.sinceDelegated = static_cast<int64_t>(n);
        for (size_t k = 0; k < n; ++k) {
            if (items[items.size() - 1 - k].second) {
                out.sinceDelegated = static_cast<int64_t>(k);
                break;
            }
        }
    }
    return out;
}

namespace {

// The mean of the last n values, added up newest first.
template <class T>
std::optional<double> recentMean(const std::vector<std::pair<std::pair<int64_t, int64_t>, T>>& items, size_t n) {
    // An empty view, such as one whose entries were all erased, gives none, just like an absent
    // class.
    if (items.empty()) return std::nullopt;
    const size_t m = std::min(items.size(), n);
    double sum = 0;
    for (size_t k = 0; k < m; ++k) sum += static_cast<double>(items[items.size() - 1 - k].second);
    return sum / static_cast<double>(m);
}

}  // namespace

Result<std::optional<double>> Ledger::AvgPatchLines(const Context& ctx, const Class& c) {
    std::lock_guard lock(mu_);
    TRY(sync(ctx));
    const auto it = lines_.find({c.Type, c.Size, c.Check});
    // A class never delegated has no view, so the answer is unknown rather than 0.
    if (it == lines_.end()) return std::optional<double>();
    return recentMean(it->second.items, kAverageWindow);
}

Result<std::optional<double>> Ledger::AvgGonkaUSD(const Context& ctx, const Class& c) {
    std::lock_guard lock(mu_);
    TRY(sync(ctx));
    const auto it = gonka_.find({c.Type, c.Size, c.Check});
    if (it == gonka_.end()) return std::optional<double>();
    return recentMean(it->second.items, kAverageWindow);
}

Result<Counts> Ledger::RCounts(const Context& ctx, const std::string& check, const std::string& type) {
    std::lock_guard lock(mu_);
    TRY(sync(ctx));
    Counts out;
    const auto it = judged_.find({check, type});
    if (it == judged_.end()) return out;
    const auto& items = it->second.items;
    // out.first sums caught and out.second sums slipped over the newest kCatchWindow judged
    // changes.
    const size_t n = std::min(items.size(), kCatchWindow);
    for (size_t k = 0; k < n; ++k) {
        out.first += static_cast<double>(items[items.size() - 1 - k].second.first);
        out.second += static_cast<double>(items[items.size() - 1 - k].second.second);
    }
    return out;
}

Result<ExploreCounts> Ledger::Explore(const Context& ctx, int64_t sinceMs) {
    std::lock_guard lock(mu_);
    TRY(sync(ctx));
    // The first call totals every bucket from sinceMs on and sets the edge there; later calls only
    // adjust those totals.
    if (!edge_) {
        edge_ = sinceMs;
        sinceEdge_ = {};
        for (auto it = routeTimes_.lower_bound(sinceMs); it != routeTimes_.end(); ++it) {
            sinceEdge_.routed += it->second.first;
            sinceEdge_.explored += it->second.second;
        }
    }
    // The window moves with the clock: only the routes it passes change the totals.
    const int sign = sinceMs > *edge_ ? -1 : 1;
    auto from = routeTimes_.lower_bound(std::min(sinceMs, *edge_));
    const auto to = routeTimes_.lower_bound(std::max(sinceMs, *edge_));
    for (; from != to; ++from) {
        sinceEdge_.routed += sign * from->second.first;
        sinceEdge_.explored += sign * from->second.second;
    }
    edge_ = sinceMs;
    return sinceEdge_;
}

Result<std::vector<std::pair<int64_t, int64_t>>> Ledger::RecentCalls(const Context& ctx, size_t n) {
    std::lock_guard lock(mu_);
    TRY(sync(ctx));
    std::vector<std::pair<int64_t, int64_t>> out;
    // Walks (ts, id) in reverse, so the newest ts comes first and ties go to the larger id first.
    // calls_.at relies on callOrder_ and calls_ holding the same ids.
    for (auto it = callOrder_.rbegin(); it != callOrder_.rend() && out.size() < n; ++it) {
        const Call& c = calls_.at(it->second);
        out.emplace_back(c.call, c.result);
    }
    return out;
}

Result<std::vector<FeatureRow>> Ledger::FeatureRows(const Context& ctx, const Class& c) {
    std::lock_guard lock(mu_);
    TRY(sync(ctx));
    std::vector<FeatureRow> out;
    const auto it = features_.find({c.Type, c.Size, c.Check});
    if (it == features_.end()) return out;
    const auto& items = it->second.items;
    const size_t n = std::min(items.size(), kFeatureWindow);
    // Copies the last n entries in their stored order, with offset 0 for each.
    for (size_t k = items.size() - n; k < items.size(); ++k) {
        out.push_back({items[k].second.values, 0, items[k].second.d});
    }
    return out;
}

Status Ledger::RoutePair(const Context& ctx, const std::string& check, const std::string& name,
                         const std::vector<calib::GateSpec>& specs, double strength,
                         const std::function<void(const calib::Pair&)>& use) {
    std::lock_guard lock(mu_);
    TRY(sync(ctx));
    // An unknown check replays an empty history whose epoch 0 is swapped for a never-used epoch on
    // every call.
    static const Ordered<std::pair<double, bool>> empty;
    const auto it = routeHistory_.find(check);
    const auto& h = it == routeHistory_.end() ? empty : it->second;
    return pairs_.Use(name, specs, strength, h.items.size(), h.epoch == 0 ? ++epochs_ : h.epoch,
                      [&](size_t i) {
                          calib::Outcome o;
                          // Entry i becomes an outcome carrying the route raw under gate "route"
                          // and the stored success as D.
                          o.Raws["route"] = h.items[i].second.first;
                          o.D = h.items[i].second.second;
                          return o;
                      },
                      use);
}

Status Ledger::BeliefPair(const Context& ctx, const std::string& check, bool tests, const std::string& name,
                          const std::vector<calib::GateSpec>& specs, double strength,
                          const std::function<std::map<std::string, double>(const BeliefOutcome&)>& gates,
                          const std::function<void(const calib::Pair&)>& use) {
    std::lock_guard lock(mu_);
    TRY(sync(ctx));
    static const Ordered<BeliefOutcome> empty;
    const auto it = beliefHistory_.find({check, tests});
    const auto& h = it == beliefHistory_.end() ? empty : it->second;
    return pairs_.Use(name, specs, strength, h.items.size(), h.epoch == 0 ? ++epochs_ : h.epoch,
                      [&](size_t i) {
                          calib::Outcome o;
                          // gates maps the stored exec and ds values to the pair's raw values, and
                          // D is the stored success.
                          o.Raws = gates(h.items[i].second);
                          o.D = h.items[i].second.d;
                          return o;
                      },
                      use);
}

}  // namespace kov::router
