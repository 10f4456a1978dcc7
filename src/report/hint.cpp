/*
 * Builds the one-line hint naming which change types pay off. Per type it sums NetK1 over changes
 * that have a commit; types with at least kMinChangesForHint changes go to the worth list when the
 * sum is positive, else to the not-worth list. Sums of 0.2 over three "a" changes and -0.1 over
 * four "b" changes give "a. Not worth it: b."
 */
#include <map>

#include "base/strings.hpp"
#include "report/report.hpp"

namespace kov::report {

namespace {

constexpr int kMinChangesForHint = 3;

}  // namespace

std::string Hint(const Report& r) {
    struct Sum {
        double net = 0;
        int n = 0;
    };
    std::map<std::string, Sum> byType;  // sorted, so both lists come out sorted
    for (const ChangeSaving& c : r.Method1.Changes) {
        if (c.Outcome == "no commit yet") continue;
        Sum& s = byType[c.Type];
        s.net += c.NetK1;
        ++s.n;
    }
    std::vector<std::string> worth, notWorth;
    for (const auto& [type, s] : byType) {
        if (s.n < kMinChangesForHint) continue;
        (s.net > 0 ? worth : notWorth).push_back(type);
    }
    if (worth.empty() && notWorth.empty()) return "no data yet.";
    if (notWorth.empty()) return base::join(worth, ", ") + ".";
    const std::string others = "Not worth it: " + base::join(notWorth, ", ") + ".";
    if (worth.empty()) return "nothing yet. " + others;
    return base::join(worth, ", ") + ". " + others;
}

}  // namespace kov::report
