/*
 * Checks Hint, which reads the Type, NetK1 and Outcome of each change in a report's Method1 and
 * names the change types worth delegating and those not. A type is judged only once it has three
 * changes with a known outcome, and a change without a commit does not count. The worth-it types
 * come first in alphabetical order, followed by a Not worth it list.
 */
#include <gtest/gtest.h>

#include "report/report.hpp"

namespace kov::report {
namespace {

// Builds a report holding only the given changes; every other field keeps its default.
Report withChanges(const std::vector<std::tuple<std::string, double, std::string>>& changes) {
    Report r;
    for (const auto& [type, net, outcome] : changes) {
        ChangeSaving c;
        c.Type = type;
        c.NetK1 = net;
        c.Outcome = outcome;
        r.Method1.Changes.push_back(c);
    }
    return r;
}

TEST(Hint, TypesWithThreeKnownOutcomesSortedIntoWorthAndNotWorth) {
    const struct {
        std::vector<std::tuple<std::string, double, std::string>> changes;
        std::string want;
    } cases[] = {
        {{}, "no data yet."},
        {{{"tests", 1, "survived"}, {"tests", 1, "survived"}}, "no data yet."},
        // Changes without a commit yet do not count towards the three.
        {{{"tests", 1, "survived"}, {"tests", 1, "survived"}, {"tests", 1, "no commit yet"}}, "no data yet."},
        {{{"tests", 0.01, "survived"},
          {"tests", 0.01, "survived"},
          {"tests", 0.01, "not survived"},
          {"tests", -0.01, "survived"},
          {"refactor", -0.01, "survived"},
          {"refactor", 0.005, "survived"},
          {"refactor", -0.005, "survived"}},
         "tests. Not worth it: refactor."},
        {{{"bugfix", 0, "survived"}, {"bugfix", 0, "survived"}, {"bugfix", 0, "survived"}},
         "nothing yet. Not worth it: bugfix."},
        {{{"tests", 1, "survived"},
          {"tests", 1, "survived"},
          {"tests", 1, "survived"},
          {"feature", 1, "survived"},
          {"feature", 1, "survived"},
          {"feature", 1, "survived"}},
         "feature, tests."},
    };
    // In the fourth case the tests nets add to +0.02 and the refactor nets to -0.01. In the fifth,
    // nets of zero put bugfix among the not-worth types, so a type needs a positive net to be
    // worth it.
    for (const auto& c : cases) EXPECT_EQ(Hint(withChanges(c.changes)), c.want);
}

}  // namespace
}  // namespace kov::report
