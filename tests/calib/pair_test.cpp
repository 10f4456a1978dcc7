#include <gtest/gtest.h>

#include <cmath>

#include "base/json.hpp"
#include "calib/pair.hpp"

namespace kov::calib {
namespace {

std::map<std::string, Prior> priors() {
    auto p = LoadPriors();
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : std::map<std::string, Prior>{};
}

Pair enginePair(double strength = 25) {
    auto ps = priors();
    std::vector<GateSpec> specs = {
        {"exec:test", Kind::Other, ps.at("exec_raw"), false},
        {"ds:m", Kind::Model, ps.at("t2.ds_raw"), false},
    };
    auto pair = NewPair("exec:test", specs, strength);
    EXPECT_TRUE(pair.ok());
    return *pair;
}

TEST(Priors, CarryTheShippedValues) {
    const auto ps = priors();
    ASSERT_EQ(ps.size(), 2u);
    const Prior& e = ps.at("exec_raw");
    EXPECT_EQ(e.A, 2.354146552900663);
    EXPECT_EQ(e.B, -0.640967929869984);
    EXPECT_EQ(e.BaseMilli, 1284);
    EXPECT_EQ(e.Base(), 1.284);
    EXPECT_EQ(e.Iaa, 0.122796308641602);
    EXPECT_EQ(e.Iab, 0.11564498840582947);
    EXPECT_EQ(e.Ibb, 0.122796308641602);
    EXPECT_EQ(e.N, 533);
    const Prior& d = ps.at("t2.ds_raw");
    EXPECT_EQ(d.A, 0.2606353477746858);
    EXPECT_EQ(d.B, 0.24716541973327147);
    EXPECT_EQ(d.BaseMilli, 1284);
    EXPECT_EQ(d.Iaa, 3.3270050703104954);
    EXPECT_EQ(d.Iab, 0.4831666061520366);
    EXPECT_EQ(d.Ibb, 0.14267020634680835);
    EXPECT_EQ(d.N, 533);

    auto r = RoutingPrior();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->A, 0.26);
    EXPECT_EQ(r->B, 0);
    EXPECT_EQ(r->BaseMilli, 0);
    EXPECT_EQ(r->Iaa, d.Iaa);
    EXPECT_EQ(r->Ibb, d.Ibb);
    EXPECT_EQ(r->N, 533);
}

TEST(NewPair, RefusesNoGatesAndMixedBases) {
    auto empty = NewPair("exec:x", {}, 25);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "pair exec:x has no gates");

    Prior a, b;
    a.BaseMilli = 1284;
    b.BaseMilli = 1285;
    auto mixed = NewPair("exec:x", {{"a", Kind::Other, a, false}, {"b", Kind::Model, b, false}}, 25);
    ASSERT_FALSE(mixed.ok());
    EXPECT_EQ(mixed.error().message(), "pair exec:x mixes source bases");
}

TEST(Evaluate, FreshPairWithBothSignals) {
    const Pair p = enginePair();
    const double p0 = (25 * Sigmoid(1.284) + 1) / 27;
    EXPECT_NEAR(p.Base, std::log(p0 / (1 - p0)), 1e-15);

    const Belief b = p.Evaluate({{"exec:test", 1, true}, {"ds:m", -1.5, false}, {"ds:unknown", 9, false}},
                                {}, Rho{});
    const double execShift = 2.354146552900663 - 0.640967929869984 - 1.284;
    const double dsShift = 0.2606353477746858 * -1.5 + 0.24716541973327147 - 1.284;
    EXPECT_NEAR(b.Logit, p.Base + (execShift + dsShift) / 1.2, 1e-12);
    EXPECT_EQ(b.Milli, 332);
    EXPECT_DOUBLE_EQ(b.P, Sigmoid(0.332));
    EXPECT_FALSE(b.Ready());
    EXPECT_EQ(base::writeJson(ToJson(b.Evidence)),
              R"({"calib":"exec:test","base":1.165,"gates":[)"
              R"({"gate":"exec:test","signal":"passed","shift":0.429,"weight":0.833,"local_n":0,"prior_n0":25},)"
              R"({"gate":"ds:m","signal":"-1.500","shift":-1.428,"weight":0.833,"local_n":0,"prior_n0":25}],)"
              R"("skipped":[],"logit":0.332})");
}

TEST(Evaluate, SingleSignalHasWeightOneAndNoSignalGivesNullGates) {
    const Pair p = enginePair();
    const Belief b = p.Evaluate({{"exec:test", 1, true}}, {"ds:m"}, Rho{});
    EXPECT_NEAR(b.Logit, p.Base + 2.354146552900663 - 0.640967929869984 - 1.284, 1e-12);
    EXPECT_EQ(b.Milli, 1594);
    EXPECT_TRUE(b.Ready());
    ASSERT_EQ(b.Evidence.Gates.size(), 1u);
    EXPECT_EQ(b.Evidence.Gates[0].Weight, 1);
    EXPECT_EQ(b.Evidence.Skipped, std::vector<std::string>{"ds:m"});

    const Belief none = p.Evaluate({{"other", 1, true}}, {}, Rho{});
    EXPECT_EQ(none.Milli, Milli(p.Base));
    EXPECT_EQ(base::writeJson(ToJson(none.Evidence)),
              R"({"calib":"exec:test","base":1.165,"gates":null,"skipped":[],"logit":1.165})");
}

TEST(Belief, ReadyFromMilliNats) {
    Belief b;
    b.Milli = 1385;
    EXPECT_FALSE(b.Ready());
    b.Milli = 1386;
    EXPECT_TRUE(b.Ready());
}

TEST(Observe, RefitsEveryFifthObservationOnly) {
    Pair p = enginePair();
    const Prior prior = p.gate("exec:test")->Spec.Prior;
    for (int i = 0; i < 4; ++i) p.Observe({{"exec:test", 1}}, i % 2 == 0);
    EXPECT_EQ(p.gate("exec:test")->A, prior.A);
    EXPECT_EQ(p.gate("exec:test")->B, prior.B);
    EXPECT_EQ(p.gate("exec:test")->LocalN(), 4);
    EXPECT_EQ(p.gate("ds:m")->LocalN(), 0);  // no ds value given
    p.Observe({{"exec:test", 1}}, false);
    EXPECT_NE(p.gate("exec:test")->A, prior.A);
    EXPECT_EQ(p.N, 5);
    EXPECT_EQ(p.Pos, 2);
    EXPECT_NEAR(p.Base, BaseLogit(2, 5, 25, 1.284), 1e-15);
    EXPECT_FALSE(p.Drift());

    // Replay is Observe in order.
    Pair q = enginePair();
    std::vector<Outcome> history;
    for (int i = 0; i < 4; ++i) history.push_back({{{"exec:test", 1}}, i % 2 == 0});
    history.push_back({{{"exec:test", 1}}, false});
    q.Replay(history);
    EXPECT_EQ(q.gate("exec:test")->A, p.gate("exec:test")->A);
    EXPECT_EQ(q.Base, p.Base);
}

TEST(Observe, OutcomesTheCalibrationGetsWrongTripTheDriftGuard) {
    // Failing checks whose changes were right: the calibrated logit is far
    // below what the outcomes show, by more than one nat each time.
    Pair p = enginePair();
    int drifted = -1;
    for (int i = 0; i < 40; ++i) {
        p.Observe({{"exec:test", -1}, {"ds:m", 0.5}}, true);
        if (drifted < 0 && p.Drift()) drifted = i + 1;
    }
    ASSERT_GT(drifted, 1);
    ASSERT_LT(drifted, 10);
    const Gate* exec = p.gate("exec:test");
    EXPECT_TRUE(exec->Drift);
    EXPECT_EQ(exec->N0, 0);
    EXPECT_GE(exec->VilleM(), 20);
    EXPECT_EQ(p.BaseN0, 0);
    // The base is the plain local rate (pos+1)/(n+2).
    EXPECT_NEAR(p.Base, std::log((40.0 + 1) / (40 + 2 - 41)), 1e-12);
    // The drifted gate was refitted from local data: a failing check now
    // says the change is probably right.
    EXPECT_GT(exec->Logit(-1, p.Base), 1.0);

    const Belief b = p.Evaluate({{"exec:test", -1, false}, {"ds:m", 0.5, false}}, {}, Rho{});
    const auto j = ToJson(b.Evidence);
    EXPECT_EQ(j["drift"], true);
    EXPECT_EQ(j["gates"][0]["drift"], true);
    EXPECT_EQ(j["gates"][0]["prior_n0"], 0);
    EXPECT_EQ(j["gates"][0]["signal"], "failed");
    EXPECT_FALSE(j["gates"][1].contains("drift"));
    EXPECT_EQ(j["gates"][1]["prior_n0"], 25);
    EXPECT_EQ(j["base"], round3(std::log(41.0)));
}

TEST(Observe, LargeHistoriesStayFinite) {
    Pair p = enginePair();
    for (int i = 0; i < 3000; ++i) {
        p.Observe({{"exec:test", i % 3 ? 1.0 : -1.0}, {"ds:m", (i % 17) - 8.0}}, i % 3 != 0 || i % 7 == 0);
    }
    const Belief b = p.Evaluate({{"exec:test", 1, true}, {"ds:m", 3, false}}, {}, Rho{});
    EXPECT_TRUE(std::isfinite(b.Logit));
    EXPECT_GT(b.P, 0.5);
}

}  // namespace
}  // namespace kov::calib
