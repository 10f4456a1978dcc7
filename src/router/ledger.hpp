// The journal's delegations as the learners read them, kept in memory and
// brought up to date from the rows that changed since the last look.
//
// Answered with SQL over every row, each routing decision and each belief
// would cost time in proportion to the journal, and a years-long journal
// would slow every request. The ledger reads the journal once, then only the
// rows this process wrote since (the journal reports them), or everything
// again after another process wrote. Its answers are those of the SQL to the
// bit: the statistics keep the same rows in the same order and add them up
// in the same order (tested against the SQL after every kind of write).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "calib/cache.hpp"
#include "calib/pair.hpp"
#include "journal/journal.hpp"
#include "router/regress.hpp"
#include "router/stats.hpp"

namespace kov::router {

// One past outcome of the engine's belief pair: the check's raw signal, the
// transistor's answer when it gave one, and whether the change was right.
struct BeliefOutcome {
    double exec = 0;
    std::optional<double> ds;
    bool d = false;
    bool operator==(const BeliefOutcome&) const = default;
};

class Ledger {
public:
    explicit Ledger(journal::DB* db) : db_(db) {}

    // The answers of JournalStats' queries. An error of the journal is
    // returned, and the next call reads everything again.
    Result<ClassOutcomes> ClassCounts(const Context& ctx, const Class& c);
    Result<std::optional<double>> AvgPatchLines(const Context& ctx, const Class& c);
    Result<std::optional<double>> AvgGonkaUSD(const Context& ctx, const Class& c);
    Result<Counts> RCounts(const Context& ctx, const std::string& check, const std::string& type);
    // Explored delegations and routed requests from sinceMs on.
    Result<ExploreCounts> Explore(const Context& ctx, int64_t sinceMs);
    // The newest n kov_delegate calls, newest first: call and result tokens.
    Result<std::vector<std::pair<int64_t, int64_t>>> RecentCalls(const Context& ctx, size_t n);
    // The class's last kFeatureWindow feature rows, oldest first, offsets 0.
    Result<std::vector<FeatureRow>> FeatureRows(const Context& ctx, const Class& c);
    // Runs use on the pair named name replayed over the check's routing
    // answers with a known outcome (gate "route").
    Status RoutePair(const Context& ctx, const std::string& check, const std::string& name,
                     const std::vector<calib::GateSpec>& specs, double strength,
                     const std::function<void(const calib::Pair&)>& use);
    // Runs use on the pair replayed over the check's outcomes with a check
    // signal, of changes of type "tests" or of the other types; gates turns
    // one outcome into the pair's raw values.
    Status BeliefPair(const Context& ctx, const std::string& check, bool tests, const std::string& name,
                      const std::vector<calib::GateSpec>& specs, double strength,
                      const std::function<std::map<std::string, double>(const BeliefOutcome&)>& gates,
                      const std::function<void(const calib::Pair&)>& use);

private:
    using Key = std::pair<int64_t, int64_t>;  // (created_at, rowid): the journal's order of changes
    using ClassKey = std::tuple<std::string, std::string, std::string>;

    // A changes row, the columns the statistics read.
    struct ChangeRow {
        int64_t rowid = 0, createdAt = 0;
        std::string taskID, check, type, status, decidedBy;
        std::optional<int64_t> outcome;
        int64_t modelFailed = 0, lines = 0;
        double gonka = 0;
        bool hasDiff = false;
        std::optional<double> execRaw, dsRaw;
    };
    // A routes row.
    struct RouteRow {
        int64_t rowid = 0, ts = 0, explore = 0;
        std::string type, size, check, decision, features;
        std::optional<double> routeRaw;
    };

    struct Features {
        std::vector<double> values;
        bool d = false;
        bool operator==(const Features&) const = default;
    };
    // What one change contributes to each statistic: an entry of one view
    // (the view's key, the value), or nothing.
    template <class K, class T>
    using Entry = std::optional<std::pair<K, T>>;
    struct Derived {
        Key key;
        Entry<ClassKey, bool> request;  // routed and counted: delegated or not
        Entry<ClassKey, bool> outcome;  // delegated, with an outcome: succeeded
        Entry<ClassKey, int64_t> lines;
        Entry<ClassKey, double> gonka;
        Entry<ClassKey, Features> features;
        Entry<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>> judged;  // (check, type) → caught, slipped
        Entry<std::string, std::pair<double, bool>> route;
        Entry<std::pair<std::string, bool>, BeliefOutcome> belief;
    };
    // Entries in the journal's order; epoch changes whenever anything but
    // an append at the end happened, so a pair replayed over the first
    // entries stays valid while it holds.
    template <class T>
    struct Ordered {
        std::vector<std::pair<Key, T>> items;
        uint64_t epoch = 0;
    };
    struct Call {
        int64_t ts = 0, call = 0, result = 0;
    };

    // Brings the ledger up to date; the caller holds mu_.
    Status sync(const Context& ctx);
    Status reload(const Context& ctx);
    // Forgets every row; epochs go on counting, so no history is mistaken
    // for one seen before.
    void clear();
    Status readChange(const Context& ctx, int64_t rowid, std::set<std::string>& dirty);
    Status readRoute(const Context& ctx, int64_t rowid, std::set<std::string>& dirty);
    Status readTask(const Context& ctx, int64_t rowid, std::set<std::string>& dirty);
    Status readCall(const Context& ctx, int64_t rowid);
    void putChange(const std::string& id, ChangeRow row);
    void putRoute(const std::string& changeID, RouteRow row);
    void dropRoute(const std::string& changeID);
    void putCall(int64_t id, Call c);
    bool counted(const std::string& taskID) const;
    std::optional<Derived> derive(const std::string& id) const;
    // Moves the change's contributions from what they were to what they are.
    void rederive(const std::string& id);
    template <class K, class T>
    void move(std::map<K, Ordered<T>>& views, const Key& wasKey, const Entry<K, T>& was, const Key& isKey,
              const Entry<K, T>& is);
    template <class T>
    void put(Ordered<T>& view, const Key& key, const T& value);
    template <class T>
    void erase(Ordered<T>& view, const Key& key);
    void routeTime(int64_t ts, int64_t explore, int sign);

    journal::DB* db_;
    std::mutex mu_;
    journal::Cursor cursor_;
    uint64_t epochs_ = 0;  // the last epoch handed out

    std::unordered_map<std::string, ChangeRow> changes_;  // by change id
    std::unordered_map<int64_t, std::string> changeIDs_;  // rowid → id
    std::unordered_map<std::string, RouteRow> routes_;    // by change id
    std::unordered_map<int64_t, std::string> routeIDs_;   // rowid → change id
    std::unordered_map<std::string, std::string> tasks_;  // id → exclude
    std::unordered_map<int64_t, std::string> taskIDs_;    // rowid → id
    std::unordered_map<std::string, std::set<std::string>> taskChanges_;  // task id → change ids
    std::unordered_map<std::string, Derived> derived_;

    std::map<ClassKey, Ordered<bool>> requests_;
    std::map<ClassKey, Ordered<bool>> outcomes_;
    std::map<ClassKey, Ordered<int64_t>> lines_;
    std::map<ClassKey, Ordered<double>> gonka_;
    std::map<ClassKey, Ordered<Features>> features_;
    std::map<std::pair<std::string, std::string>, Ordered<std::pair<int64_t, int64_t>>> judged_;
    std::map<std::string, Ordered<std::pair<double, bool>>> routeHistory_;
    std::map<std::pair<std::string, bool>, Ordered<BeliefOutcome>> beliefHistory_;

    // Routes by time, and the totals from edge_ on, moved as the edge moves.
    std::map<int64_t, std::pair<int64_t, int64_t>> routeTimes_;  // ts → routed, explored
    std::optional<int64_t> edge_;
    ExploreCounts sinceEdge_;

    std::set<std::pair<int64_t, int64_t>> callOrder_;  // (ts, id) of kov_delegate calls
    std::unordered_map<int64_t, Call> calls_;

    calib::PairCache pairs_;
};

}  // namespace kov::router
