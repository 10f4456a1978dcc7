// The savings report: did delegating save the user money, counted in the host
// model's own prices, and how well does the delegation machinery behave.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"
#include "prices/prices.hpp"

namespace kov::report {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What every report computation reads.
struct Inputs {
    journal::DB* DB = nullptr;
    std::string Repo;
    prices::Table Prices;
    std::string HostModel;    // the model assumed for a task without metered usage
    int64_t ToolsTokens = 0;  // the tool catalogue as the host sees it
};

// Method 1: a ledger that prices, change by change and check by check, the
// host tokens saved and the host tokens and model fees spent.
struct ChangeSaving {
    std::string ID;
    std::string Status;
    std::string DecidedBy;  // empty: the engine applied it; "host": forced
    std::string Outcome;    // "survived", "not survived" or "no commit yet"
    std::string Type;
    int64_t Lines = 0;
    int64_t PatchTokens = 0;
    double K1 = 0;
    int64_t CallTokens = 0;
    int64_t ResultTokens = 0;
    int64_t ReadTokens = 0;
    int64_t Reads = 0;
    double TurnsAfter = 0;
    bool TurnsGuessed = false;
    double Review = 0;
    double NetK1 = 0;
    std::optional<double> PerLine;
    std::optional<double> KData;
};

struct Method1 {
    double Saved = 0;
    std::optional<double> SavedKData;
    double Spent = 0;
    double Net = 0;
    std::optional<double> NetKData;
    double DelegationSpent = 0;
    double ChecksSaved = 0;
    double ChecksSpent = 0;
    double DescriptionsSpent = 0;
    double UndoSpent = 0;
    double GonkaUSD = 0;
    int64_t Uncommitted = 0;
    std::vector<ChangeSaving> Changes;
};

// One finished, non-excluded task.
struct TaskCost {
    std::string ID, User, Type, Size, Phase;
    double USD = 0;     // host spend
    int64_t Lines = 0;  // lines added
    bool Accepted = false;
    int64_t Cycles = 0;  // review cycles
};

// A point estimate with its 95% bootstrap interval; NaN where it cannot be
// computed.
struct Estimate {
    double Value = kNaN;
    double Lo = kNaN;
    double Hi = kNaN;
    int64_t N = 0;
};

struct Method2Row {
    std::string Group;
    Estimate Baseline, KOV, Reduction;
};

struct Delegation {
    int64_t Self = 0, Delegated = 0, Applied = 0, Escalated = 0, Undone = 0, Survived = 0, NotSurvived = 0,
            FalseBlocks = 0, Missed = 0, HostApplied = 0, HostNotSurvived = 0, ServiceTokens = 0;
    double GonkaUSD = 0;
};

// One reliability bin of the router's success forecasts.
struct Bin {
    double Lo = 0, Hi = 0, Pred = 0, Actual = 0;
    int64_t N = 0;
};

// How often a check stops a bad diff, per check and change type.
struct RRow {
    std::string Check, Type;
    double Mean = 0, Lo = 0, Hi = 0;
    int64_t Caught = 0, Total = 0;
};

struct Routing {
    std::vector<Bin> Reliability;
    std::optional<double> ExpNegW;
    std::vector<std::string> Drift;
    std::optional<double> CxMedianRatio;
    int64_t CxN = 0;
    std::vector<RRow> R;
    double RegretDelegated = 0, RegretSelf = 0;
    int64_t FlipHalfL = 0, FlipDoubleL = 0, Explore = 0, ExploreApplied = 0, ExploreSurvived = 0;
};

struct Report {
    std::string Generated;  // RFC 3339, UTC, whole seconds
    bool PricesVerified = false;
    bool HostJournal = false;  // at least one metered host message
    report::Method1 Method1;
    std::vector<Method2Row> Method2;
    std::vector<Estimate> PerTask;  // host $ per accepted task: baseline, with KOV
    std::array<double, 2> AcceptedShare{0, 0};
    std::array<double, 2> ReviewCycles{0, 0};
    report::Delegation Delegation;
    report::Routing Routing;
    std::vector<std::string> Recheck;
};

// --- outcomes ---

// A multiset of normalised lines (white space runs made single, ends trimmed).
using LineBag = std::unordered_map<std::string, int64_t>;
LineBag AddedLines(std::string_view diff);

// Settles, from the repository's HEAD, whether applied changes (and the
// escalated diffs of finished tasks) survived: 1 when at least 80% of their
// added lines are in HEAD, else 0.
struct Resolver {
    std::string Repo;
    journal::DB* DB = nullptr;

    // The number of changes resolved.
    kov::Result<int64_t> Resolve(const Context& ctx) const;
};

// Writes a change's outcome as the resolver settles it.
kov::Status RecordOutcome(const Context& ctx, journal::DB& db, const std::string& id, bool survived);

// --- method 1 and its inputs ---

// Fills the actual host cost of self-routed changes of finished tasks;
// returns how many routes it filled.
kov::Result<int64_t> FillCxActual(const Context& ctx, const Inputs& in);
kov::Result<Method1> ComputeMethod1(const Context& ctx, const Inputs& in);
kov::Result<std::vector<TaskCost>> LoadTasks(const Context& ctx, journal::DB& db, const prices::Table& table);

// --- method 2 ---

inline constexpr int kResamples = 2000;
inline constexpr uint64_t kSeed = 20261102;
inline constexpr uint64_t kSeedKOV = 20261103;

// The deterministic generator of every bootstrap and draw.
using Rng = std::mt19937_64;

std::vector<Method2Row> ComputeMethod2(const std::vector<TaskCost>& tasks);
Estimate Metric(const std::vector<TaskCost>& tasks);
Estimate Reduction(const std::vector<TaskCost>& baseline, const std::vector<TaskCost>& kov);
Estimate MeanCI(const std::vector<double>& xs);
// The 2.5th and 97.5th percentiles of the finite values; NaN when none.
std::pair<double, double> Percentiles(std::vector<double> xs);

struct PerTaskFigures {
    std::array<Estimate, 2> USD;  // baseline, kov
    std::array<double, 2> AcceptedShare{0, 0};
    std::array<double, 2> ReviewCycles{0, 0};
};
PerTaskFigures PerTask(const std::vector<TaskCost>& tasks);

// --- routing diagnostics ---

Delegation CountDelegation(const Context& ctx, const Inputs& in);
Routing ComputeRouting(const Context& ctx, const Inputs& in, const config::Config& cfg);
std::vector<std::string> RecheckDue(const Context& ctx, const Inputs& in);
double BetaDraw(Rng& rng, double a, double b);
double GammaDraw(Rng& rng, double shape);

// --- the whole report ---

kov::Result<Report> Build(const Context& ctx, const Inputs& in, const config::Config& cfg);
std::string Markdown(const Report& r);
// The report as a JSON document (estimates and unset figures as null).
base::Json ToJson(const Report& r);

// The delegation hint for the host's instruction file: the change types
// worth delegating here, and those not worth it, from at least 3 changes
// with a known outcome each; "no data yet." without any.
std::string Hint(const Report& r);

}  // namespace kov::report
