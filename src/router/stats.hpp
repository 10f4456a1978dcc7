// What the router learns from the journal.
//
// The answers rest on recent rows where the world may change under them (a
// class's success rate, the model's fee, its patch sizes, the feature model)
// and on the whole history where it accumulates evidence (the catch rates,
// the routing question's calibration). Recent windows also keep the cost of a
// decision from growing with the journal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "calib/pair.hpp"
#include "router/regress.hpp"

namespace kov::journal {
class DB;
}

namespace kov::router {

// A task class: type, size class ("S", "M", "L") and check name.
struct Class {
    std::string Type;
    std::string Size;
    std::string Check;
};

// Two counts, such as (successes, failures) or (caught, slipped).
struct Counts {
    double first = 0;
    double second = 0;
};

// A class's last kClassWindow outcomes, each weighted by kClassDiscount for
// every outcome of the class since: a class whose success rate changes is
// followed within a few dozen outcomes. How long the class has gone without
// a delegation ages what exploration believes of it, so that a class is not
// shut out for good by what it did long ago.
struct ClassOutcomes {
    double successes = 0;
    double failures = 0;
    int64_t outcomes = 0;  // unweighted
    // Requests of the class since its last delegated one, up to kClassWindow.
    int64_t sinceDelegated = 0;
};

inline constexpr double kClassDiscount = 0.97;
inline constexpr size_t kClassWindow = 400;  // 0.97^400 ≈ 5e-6: older outcomes weigh nothing
// Averages of the model's fee and of patch sizes are over the last this many
// delegations that have them.
inline constexpr size_t kAverageWindow = 50;
// The feature model is fitted to the class's last this many outcomes.
inline constexpr size_t kFeatureWindow = 100;
// The catch rate is taken over the last this many bad changes of a check and
// type, so that it follows a check that gets better or worse.
inline constexpr size_t kCatchWindow = 50;

// kClassDiscount^k for k below kClassWindow, by repeated multiplication: every
// implementation of ClassCounts weighs with these same numbers.
const std::vector<double>& ClassWeights();

struct ExploreCounts {
    int64_t explored = 0;  // delegations chosen by exploration
    int64_t routed = 0;    // all routed requests, delegated or not
};

class Stats {
public:
    virtual ~Stats() = default;
    // Mean model spend of the class's last delegations, when there is any.
    virtual std::optional<double> AvgGonkaUSD(const Class& c) = 0;
    // Mean host overhead of one delegation in dollars, when known.
    virtual std::optional<double> AvgH() = 0;
    // Mean changed lines of the class's last saved diffs, when there are any.
    virtual std::optional<double> AvgPatchLines(const Class& c) = 0;
    // The class's recent delegations that succeeded and failed, weighted, and
    // how long ago it was last delegated.
    virtual ClassOutcomes ClassCounts(const Class& c) = 0;
    // Explored delegations and all routed requests of the last 7 days.
    virtual ExploreCounts Explore() = 0;
    // The class's last kFeatureWindow feature rows, oldest first.
    virtual std::vector<FeatureRow> FeatureRows(const Class& c) = 0;
    // Of the last kCatchWindow bad changes of the check and type, those that
    // were caught and those that slipped through.
    virtual Counts RCounts(const std::string& check, const std::string& type) = 0;
    // Past routing-transistor answers of the check with their outcomes, oldest first.
    virtual std::vector<calib::Outcome> RouteOutcomes(const std::string& check) = 0;
    // Runs use on the pair replayed over RouteOutcomes (gate "route"); an
    // error when the pair cannot be built.
    virtual Status RoutePair(const std::string& check, const std::string& name,
                             const std::vector<calib::GateSpec>& specs, double strength,
                             const std::function<void(const calib::Pair&)>& use);
};

class Ledger;

struct HostRates {
    double input = 0;      // dollars per token
    double output = 0;
    double cacheRead = 0;
};

// A JSON array of numbers, or none: the features of a route as stored.
std::optional<std::vector<double>> FeatureArray(std::string_view text);

// Remaining host turns of a task when nothing better is known.
inline constexpr double kDefaultTurns = 20;

// What one delegation call costs the host: it writes the call, reads the
// result once and carries it in its cached context for the remaining turns.
double HostOverhead(const HostRates& rates, double turns, int64_t callTokens, int64_t resultTokens);

// Stats answered with SQL over the journal. A failing query answers zeros,
// an empty list or "unavailable": no error leaves here.
class JournalStats : public Stats {
public:
    explicit JournalStats(journal::DB* db, std::shared_ptr<router::Ledger> ledger = nullptr)
        : DB(db), Ledger(std::move(ledger)) {}

    journal::DB* DB;
    // Answers the queries from memory when present, kept up to date from the
    // rows that changed; the SQL reads every row each time.
    std::shared_ptr<router::Ledger> Ledger;
    std::function<HostRates()> Rates;             // may be absent
    std::function<double()> Turns;                // expected remaining host turns; may be absent
    std::function<double(const Class&)> Prior;    // the router's class prior; may be absent
    std::optional<kov::Context> Context;          // absent: one that never fires

    std::optional<double> AvgGonkaUSD(const Class& c) override;
    std::optional<double> AvgH() override;
    std::optional<double> AvgPatchLines(const Class& c) override;
    ClassOutcomes ClassCounts(const Class& c) override;
    ExploreCounts Explore() override;
    std::vector<FeatureRow> FeatureRows(const Class& c) override;
    Counts RCounts(const std::string& check, const std::string& type) override;
    std::vector<calib::Outcome> RouteOutcomes(const std::string& check) override;
    Status RoutePair(const std::string& check, const std::string& name, const std::vector<calib::GateSpec>& specs,
                     double strength, const std::function<void(const calib::Pair&)>& use) override;

private:
    kov::Context ctx() const;
};

}  // namespace kov::router
