// The report as one self-contained HTML page: what a person would rather see
// than read, drawn as inline SVG, with nothing fetched from anywhere.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "report/report.hpp"

namespace kov::report {

struct Charts {
    // Cumulative net saving (k = 1) of applied changes by application time,
    // with a 95% bootstrap band.
    struct Point {
        int64_t TS = 0;
        double Net = 0, Lo = 0, Hi = 0;
    };
    std::vector<Point> Saving;

    // Delegations per week (Monday 00:00 UTC) by how they ended.
    static constexpr std::array<const char*, 6> kOutcomes = {
        "applied, survived", "applied, not survived", "applied, no commit yet", "undone", "escalated", "self"};
    struct Week {
        int64_t Start = 0;
        std::array<int64_t, kOutcomes.size()> Counts{};
    };
    std::vector<Week> Weeks;

    // The belief stated for applied changes against the share that survived.
    struct BeliefBin {
        double Lo = 0, Hi = 0, Stated = 0, Survived = 0;
        int64_t N = 0;
    };
    std::vector<BeliefBin> Belief;
};

Charts LoadCharts(const Context& ctx, const Inputs& in, const Report& r);
std::string Html(const Report& r, const Charts& c);

}  // namespace kov::report
