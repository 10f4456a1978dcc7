// Method 2: whole tasks compared, host dollars per 100 changed lines without
// the tools (phase "baseline") and with them (phase "kov"), each with a
// seeded bootstrap interval so the same journal always gives the same report.
#include <algorithm>
#include <map>

#include "report/random.hpp"
#include "report/report.hpp"

namespace kov::report {

namespace {

// What the bootstrap needs of an accepted task: its dollars and lines.
struct Cost {
    double usd;
    int64_t lines;
};

// Only accepted tasks enter any dollars-per-line figure.
std::vector<Cost> accepted(const std::vector<TaskCost>& tasks) {
    std::vector<Cost> out;
    for (const auto& t : tasks)
        if (t.Accepted) out.push_back({t.USD, t.Lines});
    return out;
}

double per100Lines(const std::vector<Cost>& tasks) {
    double usd = 0;
    int64_t lines = 0;
    for (const auto& t : tasks) usd += t.usd, lines += t.lines;
    // A pooled ratio rather than a mean of ratios. For example, $2 over 50 lines and $1 over 150
    // lines give 3/200×100 = 1.5. With zero lines the result is NaN.
    return lines == 0 ? kNaN : usd / static_cast<double>(lines) * 100;
}

// Draws from.size() tasks with replacement. into is resized and reused across resamples, and from
// must not be empty.
void resample(Rng& rng, const std::vector<Cost>& from, std::vector<Cost>& into) {
    into.resize(from.size());
    for (auto& t : into) t = from[uniformIndex(rng, from.size())];
}

}  // namespace

// Drops NaN and infinite figures, such as resamples with zero lines, then takes nearest-rank 2.5%
// and 97.5% points. With 1000 values, last is 999 and the indexes are 25 and 974.
std::pair<double, double> Percentiles(std::vector<double> xs) {
    std::erase_if(xs, [](double x) { return !std::isfinite(x); });
    if (xs.empty()) return {kNaN, kNaN};
    std::sort(xs.begin(), xs.end());
    const double last = static_cast<double>(xs.size() - 1);
    return {xs[static_cast<size_t>(std::round(0.025 * last))], xs[static_cast<size_t>(std::round(0.975 * last))]};
}

Estimate Metric(const std::vector<TaskCost>& tasks) {
    const auto sample = accepted(tasks);
    Estimate e;
    e.N = static_cast<int64_t>(sample.size());
    // With no accepted tasks the estimate keeps its defaults and N is 0.
    if (sample.empty()) return e;
    e.Value = per100Lines(sample);
    Rng rng(kSeed);
    std::vector<double> figures(kResamples);
    std::vector<Cost> draw;
    for (double& f : figures) {
        resample(rng, sample, draw);
        f = per100Lines(draw);
    }
    std::tie(e.Lo, e.Hi) = Percentiles(std::move(figures));
    return e;
}

Estimate Reduction(const std::vector<TaskCost>& baseline, const std::vector<TaskCost>& kov) {
    const auto base = accepted(baseline), with = accepted(kov);
    Estimate e;
    e.N = static_cast<int64_t>(base.size() + with.size());
    // Computed before the empty check. An empty side has zero lines, so its per100Lines is NaN and
    // the value is NaN. For example, 1.2 against 2.0 per 100 lines gives 0.4.
    e.Value = 1 - per100Lines(with) / per100Lines(base);
    if (base.empty() || with.empty()) return e;
    // Each side has its own seeded generator, so one side's draws do not shift with the other
    // side's size.
    Rng baseRng(kSeed), kovRng(kSeedKOV);
    std::vector<double> figures(kResamples);
    std::vector<Cost> drawBase, drawKOV;
    for (double& f : figures) {
        resample(kovRng, with, drawKOV);
        resample(baseRng, base, drawBase);
        f = 1 - per100Lines(drawKOV) / per100Lines(drawBase);
    }
    std::tie(e.Lo, e.Hi) = Percentiles(std::move(figures));
    return e;
}

// Bootstraps the mean with kSeed. An empty input returns the default estimate with N 0.
Estimate MeanCI(const std::vector<double>& xs) {
    Estimate e;
    if (xs.empty()) return e;
    e.N = static_cast<int64_t>(xs.size());
    auto mean = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return s / static_cast<double>(v.size());
    };
    e.Value = mean(xs);
    Rng rng(kSeed);
    std::vector<double> figures(kResamples), draw(xs.size());
    for (double& f : figures) {
        for (double& d : draw) d = xs[uniformIndex(rng, xs.size())];
        f = mean(draw);
    }
    std::tie(e.Lo, e.Hi) = Percentiles(std::move(figures));
    return e;
}

// Each task joins its user group, its type group and its type/size group. "all" comes first, then
// the groups in std::map byte order, and phases other than baseline and kov are ignored.
std::vector<Method2Row> ComputeMethod2(const std::vector<TaskCost>& tasks) {
    std::map<std::string, std::vector<TaskCost>> groups;  // byte order
    for (const auto& t : tasks) {
        groups["user:" + t.User].push_back(t);
        groups["type:" + t.Type].push_back(t);
        groups["type:" + t.Type + "/" + t.Size].push_back(t);
    }
    std::vector<std::pair<std::string, const std::vector<TaskCost>*>> ordered = {{"all", &tasks}};
    for (const auto& [name, members] : groups) ordered.emplace_back(name, &members);

    std::vector<Method2Row> rows;
    for (const auto& [name, members] : ordered) {
        std::vector<TaskCost> baseline, kov;
        for (const auto& t : *members) {
            if (t.Phase == "baseline") baseline.push_back(t);
            else if (t.Phase == "kov") kov.push_back(t);
        }
        rows.push_back(Method2Row{name, Metric(baseline), Metric(kov), Reduction(baseline, kov)});
    }
    return rows;
}

// Index 0 is baseline and index 1 is kov. Shares and cycles are over all tasks of the phase,
// dollars only over accepted ones, and a phase with no tasks keeps the default share and cycles.
PerTaskFigures PerTask(const std::vector<TaskCost>& tasks) {
    PerTaskFigures out;
    const char* phases[2] = {"baseline", "kov"};
    for (int i = 0; i < 2; ++i) {
        int64_t n = 0, acceptedN = 0, cycles = 0;
        std::vector<double> usd;
        for (const auto& t : tasks) {
            if (t.Phase != phases[i]) continue;
            ++n;
            cycles += t.Cycles;
            if (t.Accepted) ++acceptedN, usd.push_back(t.USD);
        }
        if (n > 0) {
            out.AcceptedShare[i] = static_cast<double>(acceptedN) / static_cast<double>(n);
            out.ReviewCycles[i] = static_cast<double>(cycles) / static_cast<double>(n);
        }
        out.USD[i] = MeanCI(usd);
    }
    return out;
}

}  // namespace kov::report
