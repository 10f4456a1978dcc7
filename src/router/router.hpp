// The delegate-or-self decision. An estimated probability q that a
// delegation succeeds (a Beta posterior per task class, shifted by a small
// logistic model over request features and, on close calls, by a routing
// question to the transistor) is compared with the break-even probability q*
// of a cost model. A bounded share of requests that fall short are delegated
// anyway by Thompson sampling, so the router keeps learning.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "calib/combine.hpp"
#include "calib/platt.hpp"
#include "config/config.hpp"
#include "router/regress.hpp"
#include "router/stats.hpp"

namespace kov::router {

// A listed file as the router sees it.
struct RoutingFile {
    std::string Path;     // relative to the repository root
    std::string Content;  // current text; empty for a file that does not exist
    bool Exists = false;
};

// What the router is asked about.
struct Subtask {
    std::string Task;
    std::string Check;
    std::string Type;
    int64_t EstLines = 0;  // 0 when not given
    std::optional<double> HostConfidence;  // not used by the decision
    std::vector<RoutingFile> Files;
};

// The answer; the engine journals every field but Reason.
struct Route {
    bool Delegate = false;
    double Q = 0;
    double QStar = 0;  // +inf when the failure cost is not positive
    std::string Reason;
    bool Explore = false;
    std::optional<double> RouteRaw;  // only when the routing transistor answered
    double R = 0;       // probability that a bad change is caught
    double CxPred = 0;  // predicted host cost of writing the change
    double H = 0;       // host overhead of a delegation
    double Cg = 0;      // expected model fee
    double L = 0;       // loss of a bad change that slips through
    std::string SizeClass;
    std::vector<double> Features;
    std::optional<bool> RouteOK;  // only when the routing transistor was asked
};

// The routing question: can the task be done in one patch from these
// files? The caller builds the prompt and asks its transistor; the answer is
// the raw log-odds of yes.
using AskFn = std::function<Result<double>(const kov::Context&, const std::string& task,
                                           const std::vector<RoutingFile>& files)>;
// The host's cost per changed line for a change type, when known.
using PerLineFn = std::function<std::optional<double>(const std::string& type)>;

// The reasons of a route, as the host reads them.
inline constexpr const char* kReasonNoCheck = "no check";
inline constexpr const char* kReasonTooSmall = "too small: overhead exceeds saving";
inline constexpr const char* kReasonDelegate = "delegate";
inline constexpr const char* kReasonExplore = "explore";
inline constexpr const char* kReasonBelow = "q below threshold";

class Router {
public:
    Router(const config::Config& cfg, std::shared_ptr<router::Stats> stats, const calib::Prior& prior,
           uint64_t seed);

    config::Router Cfg;
    config::Delegate Delegate;  // only gonka_deadline_s is used
    std::shared_ptr<router::Stats> Stats;
    AskFn Ask;  // may be absent
    calib::Prior Prior;  // prior of the routing gate
    calib::Rho Rho;
    PerLineFn PerLine;  // may be absent

    router::Route Route(const kov::Context& ctx, const Subtask& st);
    double ClassPrior(const Class& c) const;

private:
    double routingShift(const std::string& check, double raw) const;
    double featureShift(const Class& cls, const std::vector<double>& features);
    double combine(const std::vector<std::pair<calib::Kind, double>>& shifts) const;
    struct Costs {
        double cx, cg, h;
    };
    bool explore(const Class& cls, const ClassOutcomes& seen, const Costs& costs);

    std::mutex mu_;  // guards gen_: every draw happens under it
    Generator gen_;
    struct CachedModel {
        size_t size = 0;  // rows it was fitted to
        std::optional<FeatureModel> model;
    };
    std::mutex modelsMu_;  // guards models_
    std::map<std::string, std::pair<uint64_t, CachedModel>> models_;  // by class: rows' hash, fit
};

// New: the router over the configuration's router, delegate and combine
// settings, seeded with the seed.
std::unique_ptr<Router> New(const config::Config& cfg, std::shared_ptr<Stats> stats, const calib::Prior& prior,
                            uint64_t seed);

// "S" up to 20 estimated lines, "M" up to 100, "L" above; below 1 counts as 20.
std::string SizeClass(int64_t estLines);
// ln(1+x) of: tokens of the task text, listed files, tokens of their
// contents, estimated lines.
std::vector<double> Features(const Subtask& st);
// The break-even success probability of a delegation.
double QStar(double cx, double cg, double h, double r, double loss);

}  // namespace kov::router
