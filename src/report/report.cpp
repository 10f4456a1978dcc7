/*
 * Assembles the savings report from the journal, prices and config. A failure in the method 1
 * ledger or in loading tasks aborts the whole build through TRY. The metering flag, delegation
 * counts, routing diagnostics and rechecks never fail it.
 */
#include <ctime>

#include "report/report.hpp"

namespace kov::report {

namespace {

std::string rfc3339(base::WallTime t) {
    const time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    // The format yields 20 characters, well within the buffer, and to_time_t has already dropped
    // any fraction of a second.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

kov::Result<Report> Build(const Context& ctx, const Inputs& in, const config::Config& cfg) {
    Report r;
    r.Generated = rfc3339(in.DB->Now());
    r.PricesVerified = in.Prices.verified;
    auto usage = in.DB->queryRow(ctx, "SELECT count(*) FROM host_usage");
    // True only when the query succeeds, returns a row and counts at least one message; a failed
    // query leaves it false.
    r.HostJournal = usage && *usage && (*usage)->integer(0) > 0;
    r.Method1 = TRY(ComputeMethod1(ctx, in));
    const auto tasks = TRY(LoadTasks(ctx, *in.DB, in.Prices));
    r.Method2 = ComputeMethod2(tasks);
    const PerTaskFigures per = PerTask(tasks);
    r.PerTask = {per.USD[0], per.USD[1]};
    r.AcceptedShare = per.AcceptedShare;
    r.ReviewCycles = per.ReviewCycles;
    r.Delegation = CountDelegation(ctx, in);
    r.Routing = ComputeRouting(ctx, in, cfg);
    r.Recheck = RecheckDue(ctx, in);
    return r;
}

}  // namespace kov::report
