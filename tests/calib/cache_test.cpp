#include <gtest/gtest.h>

#include <random>

#include "base/json.hpp"
#include "calib/cache.hpp"

namespace kov::calib {
namespace {

std::vector<GateSpec> specs() {
    const auto priors = *LoadPriors();
    return {{"exec:test", Kind::Other, priors.at("exec_raw"), false},
            {"ds:m", Kind::Model, priors.at("t2.ds_raw"), false}};
}

// A history whose second half contradicts the transistor's prior, so the
// drift guard fires somewhere in it.
std::vector<Outcome> history(int n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> noise(0, 1);
    std::vector<Outcome> out;
    for (int i = 0; i < n; ++i) {
        Outcome o;
        o.D = gen() % 10 < 6;
        o.Raws["exec:test"] = (gen() % 10 < 8) == o.D ? 1 : -1;
        const double sign = i < n / 2 ? 1 : -1;
        if (gen() % 5 != 0) o.Raws["ds:m"] = noise(gen) + sign * (o.D ? 6 : -6);
        out.push_back(std::move(o));
    }
    return out;
}

std::string beliefOf(const Pair& p) {
    auto b = p.Evaluate({{"exec:test", 1, true}, {"ds:m", 1.7, false}}, {}, Rho{});
    return std::to_string(b.Milli) + " " + base::writeJson(ToJson(b.Evidence)) + " " + std::to_string(b.Logit);
}

std::string fresh(const std::vector<Outcome>& outcomes) {
    auto p = *NewPair("exec:test", specs(), 25);
    p.Replay(outcomes);
    return beliefOf(p);
}

TEST(PairCache, GivesThePairAFullReplayBuilds) {
    const auto all = history(400, 7);
    PairCache cache;
    bool drifted = false;
    // Growing by one row, by several, not at all; then a shorter history and
    // an earlier row that changed (an outcome resolved later) start over.
    for (size_t n : {0, 1, 2, 3, 50, 51, 51, 199, 200, 400, 120}) {
        std::vector<Outcome> prefix(all.begin(), all.begin() + static_cast<long>(n));
        auto p = cache.Build("exec:test", specs(), 25, prefix);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(beliefOf(*p), fresh(prefix)) << n;
        drifted = drifted || p->Drift();
    }
    EXPECT_TRUE(drifted);  // the comparison covered a drift

    auto changed = all;
    changed[10].D = !changed[10].D;
    auto p = cache.Build("exec:test", specs(), 25, changed);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(beliefOf(*p), fresh(changed));

    // Another prior strength is another pair.
    auto weaker = cache.Build("exec:test", specs(), 5, all);
    auto direct = *NewPair("exec:test", specs(), 5);
    direct.Replay(all);
    EXPECT_EQ(beliefOf(*weaker), beliefOf(direct));
}

}  // namespace
}  // namespace kov::calib
