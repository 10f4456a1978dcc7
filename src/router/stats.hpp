// What the router learns from the journal. Every answer is recomputed at
// each routing decision; nothing is cached.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

struct ExploreCounts {
    int64_t explored = 0;   // delegations chosen by exploration
    int64_t delegated = 0;  // all delegations
};

class Stats {
public:
    virtual ~Stats() = default;
    // Mean model spend of the class's delegations, when there is any.
    virtual std::optional<double> AvgGonkaUSD(const Class& c) = 0;
    // Mean host overhead of one delegation in dollars, when known.
    virtual std::optional<double> AvgH() = 0;
    // Mean changed lines of the class's saved diffs, when there are any.
    virtual std::optional<double> AvgPatchLines(const Class& c) = 0;
    // Past delegations of the class that succeeded and failed.
    virtual Counts ClassCounts(const Class& c) = 0;
    // Explored and all delegations of the last 7 days.
    virtual ExploreCounts Explore() = 0;
    virtual std::vector<FeatureRow> FeatureRows(const Class& c) = 0;
    // Bad changes of the check (any type) that were caught, and that slipped through.
    virtual Counts RCheck(const std::string& check) = 0;
    // The same for one type.
    virtual Counts RCounts(const std::string& check, const std::string& type) = 0;
    // Past routing-transistor answers of the check with their outcomes, oldest first.
    virtual std::vector<calib::Outcome> RouteOutcomes(const std::string& check) = 0;
};

struct HostRates {
    double input = 0;      // dollars per token
    double output = 0;
    double cacheRead = 0;
};

// Remaining host turns of a task when nothing better is known.
inline constexpr double kDefaultTurns = 20;

// What one delegation call costs the host: it writes the call, reads the
// result once and carries it in its cached context for the remaining turns.
double HostOverhead(const HostRates& rates, double turns, int64_t callTokens, int64_t resultTokens);

// Stats answered with SQL over the journal. A failing query answers zeros,
// an empty list or "unavailable": no error leaves here.
class JournalStats : public Stats {
public:
    explicit JournalStats(journal::DB* db) : DB(db) {}

    journal::DB* DB;
    std::function<HostRates()> Rates;             // may be absent
    std::function<double()> Turns;                // expected remaining host turns; may be absent
    std::function<double(const Class&)> Prior;    // the router's class prior; may be absent
    std::optional<kov::Context> Context;          // absent: one that never fires

    std::optional<double> AvgGonkaUSD(const Class& c) override;
    std::optional<double> AvgH() override;
    std::optional<double> AvgPatchLines(const Class& c) override;
    Counts ClassCounts(const Class& c) override;
    ExploreCounts Explore() override;
    std::vector<FeatureRow> FeatureRows(const Class& c) override;
    Counts RCheck(const std::string& check) override;
    Counts RCounts(const std::string& check, const std::string& type) override;
    std::vector<calib::Outcome> RouteOutcomes(const std::string& check) override;

private:
    kov::Context ctx() const;
};

}  // namespace kov::router
