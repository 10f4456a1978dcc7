// The journal series behind the HTML page's charts.
#include <algorithm>
#include <map>

#include "calib/math.hpp"
#include "report/html.hpp"
#include "report/random.hpp"

namespace kov::report {

namespace {

// Keeps changes with no task, or whose task has an empty exclude field; it is appended to each
// query's WHERE clause.
constexpr const char* kCounted = "(task_id = '' OR task_id IN (SELECT id FROM tasks WHERE exclude = ''))";
constexpr int kBandResamples = 400;
constexpr int64_t kWeekMs = 7LL * 86400000;
// 1970-01-01 was a Thursday; weeks start on Monday.
constexpr int64_t kMondayOffsetMs = 4LL * 86400000;
constexpr int kBeliefBins = 10;

// A change enters the series only if it is in Method1 and the journal has its applied time, so a
// failed query leaves the series empty.
std::vector<Charts::Point> savingSeries(const Context& ctx, const Inputs& in, const Report& r) {
    std::map<std::string, int64_t> appliedAt;
    if (auto rows = in.DB->query(ctx, std::string("SELECT id, applied_at FROM changes WHERE status = 'applied' AND "
                                                  "applied_at IS NOT NULL AND ") +
                                          kCounted)) {
        for (const auto& row : *rows) appliedAt[row.text(0)] = row.integer(1);
    }
    struct Event {
        int64_t ts;
        double usd;
    };
    std::vector<Event> events;
    for (const ChangeSaving& c : r.Method1.Changes) {
        auto it = appliedAt.find(c.ID);
        if (it == appliedAt.end()) continue;
        // A surviving change earns K1 less its review cost; any other outcome only costs the
        // review.
        events.push_back({it->second, (c.Outcome == "survived" ? c.K1 : 0) - c.Review});
    }
    // The sort is stable, so changes applied at the same instant keep their Method1 order.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.ts < b.ts; });
    const size_t n = events.size();
    std::vector<Charts::Point> out(n);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) out[i] = {events[i].ts, sum += events[i].usd, 0, 0};
    if (n == 0) return out;

    // Each replicate weighs every change by how often a resample of all the
    // changes drew it; its running sums give the band at every time.
    std::vector<std::vector<double>> atPoint(n, std::vector<double>(kBandResamples));
    Rng rng(kSeed);
    std::vector<int> weight(n);
    for (int b = 0; b < kBandResamples; ++b) {
        std::fill(weight.begin(), weight.end(), 0);
        // There are n draws with replacement: for n = 3 and draws 0, 0, 2, the weights are 2, 0, 1
        // and the running sums are 2u0, 2u0, 2u0 + u2.
        for (size_t k = 0; k < n; ++k) ++weight[uniformIndex(rng, n)];
        double running = 0;
        for (size_t i = 0; i < n; ++i) atPoint[i][b] = running += weight[i] * events[i].usd;
    }
    // Percentiles turns the kBandResamples sums at each point into that point's Lo and Hi.
    for (size_t i = 0; i < n; ++i) std::tie(out[i].Lo, out[i].Hi) = Percentiles(std::move(atPoint[i]));
    return out;
}

std::vector<Charts::Week> weeks(const Context& ctx, const Inputs& in) {
    std::map<int64_t, Charts::Week> byWeek;
    auto rows = in.DB->query(ctx, std::string("SELECT created_at, status, outcome FROM changes WHERE ") + kCounted);
    if (!rows) return {};
    for (const auto& row : *rows) {
        const std::string status = row.text(1);
        const auto outcome = row.optInteger(2);
        int k;
        // Applied with no outcome is 2, applied with outcome 1 is 0, applied with any other
        // outcome is 1, then undone 3, escalate 4, self 5, and other statuses are skipped; the
        // page picks each bar's colour and label by this same index.
        if (status == "applied") k = !outcome ? 2 : *outcome == 1 ? 0 : 1;
        else if (status == "undone") k = 3;
        else if (status == "escalate") k = 4;
        else if (status == "self") k = 5;
        else continue;
        const int64_t t = row.integer(0) - kMondayOffsetMs;
        // This is floor division to the previous Monday. Created_at 0, a Thursday, gives t = -4
        // days; truncation gives week 0, but the negative remainder moves it to -1, so start = -7
        // + 4 = -3 days, the Monday before.
        const int64_t start = (t / kWeekMs - (t % kWeekMs < 0 ? 1 : 0)) * kWeekMs + kMondayOffsetMs;
        Charts::Week& w = byWeek[start];
        w.Start = start;
        ++w.Counts[k];
    }
    std::vector<Charts::Week> out;
    for (auto& [start, w] : byWeek) out.push_back(w);
    return out;
}

std::vector<Charts::BeliefBin> belief(const Context& ctx, const Inputs& in) {
    std::array<Charts::BeliefBin, kBeliefBins> bins{};
    auto rows = in.DB->query(ctx, std::string("SELECT belief_mnat, outcome FROM changes WHERE status IN ('applied', "
                                              "'undone') AND outcome IS NOT NULL AND belief_mnat IS NOT NULL AND ") +
                                      kCounted);
    if (!rows) return {};
    for (const auto& row : *rows) {
        // The stored integer divided by 1000 goes through calib::Sigmoid to give a probability.
        const double p = calib::Sigmoid(static_cast<double>(row.integer(0)) / 1000);
        // p = 0.83 lands in bin 8, covering [0.8, 0.9); p = 1 would give 10 and is clamped into
        // bin 9.
        const int i = std::clamp(static_cast<int>(std::floor(p * kBeliefBins)), 0, kBeliefBins - 1);
        bins[i].Stated += p;
        bins[i].Survived += row.integer(1) == 1 ? 1 : 0;
        ++bins[i].N;
    }
    std::vector<Charts::BeliefBin> out;
    for (int i = 0; i < kBeliefBins; ++i) {
        Charts::BeliefBin b = bins[i];
        // Empty bins are dropped, and Stated and Survived become the bin's mean belief and
        // surviving share.
        if (b.N == 0) continue;
        b.Lo = static_cast<double>(i) / kBeliefBins;
        b.Hi = static_cast<double>(i + 1) / kBeliefBins;
        b.Stated /= static_cast<double>(b.N);
        b.Survived /= static_cast<double>(b.N);
        out.push_back(b);
    }
    return out;
}

}  // namespace

Charts LoadCharts(const Context& ctx, const Inputs& in, const Report& r) {
    return Charts{savingSeries(ctx, in, r), weeks(ctx, in), belief(ctx, in)};
}

}  // namespace kov::report
