/*
 * Checks scenario parsing: a full document whose values, defaults and timed events are read back,
 * a table of invalid documents each of which must fail with a message naming the offending key,
 * and every example under docs/scenarios, which must load. kOneClass supplies the one valid class
 * list that most invalid cases append, so each case fails only on the key it varies. Events are
 * checked through at(class, request), which returns the figures in force for that class at that
 * request index.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.hpp"
#include "simulate/scenario.hpp"
#include "support/testsupport.hpp"

namespace kov::simulate {
namespace {

// The smallest valid class list; its unnamed class gets the name tests/test, which the event cases
// refer to.
constexpr const char* kOneClass = R"(
classes:
  - {type: tests, check: test}
)";

TEST(Scenario, DefaultsAndEventsThatAddUp) {
    auto s = ParseScenario(R"(
requests: 300
seed: 7
interval_s: [60, 120]
host: {in: 3, out: 15, cache_read: 0.3}
settings:
  router: {loss_usd: 5}
  delegate: {max_attempts: 2}
classes:
  - name: small
    type: tests
    check: test
    share: 2
    lines: [5, 20]
    right: 0.8
    gate: {right: [2, 0.5]}
  - {type: bugfix, check: lint, lines: 40}
events:
  - {at: 200, class: small, catch: 0.5}
  - {at: 100, class: small, right: 0.4}
)");
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->requests, 300);
    EXPECT_EQ(s->seed, 7u);
    EXPECT_EQ(s->intervalLo, 60);
    EXPECT_EQ(s->intervalHi, 120);
    EXPECT_EQ(s->host.out, 15);
    EXPECT_EQ(s->host.cache_write, 6.25);  // the built-in rate of the host model where not given
    EXPECT_EQ(s->settings.router.loss_usd, 5);
    EXPECT_EQ(s->settings.delegate.max_attempts, 2);
    // Settings the document leaves out keep their defaults, such as router.k_cost at 3.
    EXPECT_EQ(s->settings.router.k_cost, 3);  // every other setting keeps its default
    ASSERT_EQ(s->classes.size(), 2u);
    // A class without a name is named type/check, here bugfix/lint.
    EXPECT_EQ(s->classes[1].name, "bugfix/lint");
    // A single number for lines sets both ends of the range, 40 to 40.
    EXPECT_EQ(s->classes[1].figures.linesLo, 40);
    EXPECT_EQ(s->classes[1].figures.linesHi, 40);
    EXPECT_EQ(s->classes[0].figures.gate.right.mean, 2);
    EXPECT_EQ(s->classes[0].figures.gate.wrong.mean, -1);  // a key the class does not give keeps its default

    // Events in request order; each starts from the figures before it.
    EXPECT_EQ(s->at(0, 99).right, 0.8);
    EXPECT_EQ(s->at(0, 100).right, 0.4);
    // At 150 only the right event has applied, so catch is still the value the class has without
    // events.
    EXPECT_EQ(s->at(0, 150).caught, 0.9);
    // The catch event at 200 starts from the figures after the event at 100, so right stays 0.4
    // alongside the new catch 0.5.
    EXPECT_EQ(s->at(0, 200).right, 0.4);
    EXPECT_EQ(s->at(0, 200).caught, 0.5);
    // Class 1 has no events and gives no right, so it keeps the value a class gets without one.
    EXPECT_EQ(s->at(1, 250).right, 0.5);
}

// Each case pairs a document with a part of the expected error; keys are named with their full
// path, such as classes[0].gate.right or events[0].at.
TEST(Scenario, InvalidOnesNameTheKey) {
    const struct {
        std::string text;
        std::string want;  // a part of the error
    } cases[] = {
        {"", "the document: is empty"},
        {"requets: 10\n" + std::string(kOneClass), "requets is not a scenario key"},
        {"requests: 0\n" + std::string(kOneClass), "requests: want 1 to"},
        {"requests: many\n" + std::string(kOneClass), "(requests)"},
        {"seed: -1\n" + std::string(kOneClass), "seed: is negative"},
        {"interval_s: [10, 5]\n" + std::string(kOneClass), "interval_s: the low end is above the high end"},
        {"interval_s: 0\n" + std::string(kOneClass), "interval_s: want at least 0.001 seconds"},
        {"host: {out: -1}\n" + std::string(kOneClass), "host.out: -1 is negative"},
        {"host: {price: 1}\n" + std::string(kOneClass), "host.price is not a scenario key"},
        {"settings: {router: {los_usd: 1}}\n" + std::string(kOneClass), "router.los_usd is not a setting"},
        {"settings: {routr: {}}\n" + std::string(kOneClass), "routr is not a setting"},
        {"settings: {delegate: {max_attempts: x}}\n" + std::string(kOneClass), "delegate.max_attempts"},
        {"classes: []", "classes: want a list of at least one class"},
        {"classes:\n  - {check: test}", "classes[0].type: is required"},
        {"classes:\n  - {type: tests, check: test, rigth: 0.5}", "classes[0].rigth is not a scenario key"},
        {"classes:\n  - {type: tests, check: test, right: 1.5}", "classes[0].right: 1.5 is not a probability"},
        {"classes:\n  - {type: tests, check: test, catch: -0.1}", "classes[0].catch: -0.1 is not a probability"},
        {"classes:\n  - {type: tests, check: test, lines: [20, 5]}", "classes[0].lines: the low end"},
        {"classes:\n  - {type: tests, check: test, lines: 0}", "classes[0].lines: want whole numbers"},
        {"classes:\n  - {type: tests, check: test, lines: 2.5}", "classes[0].lines: want whole numbers"},
        {"classes:\n  - {type: tests, check: test, gate: {right: [1, -1]}}", "classes[0].gate.right: the deviation"},
        {"classes:\n  - {type: tests, check: test, gate: {right: 1}}", "classes[0].gate.right: want a list"},
        {"classes:\n  - {type: tests, check: test, route: {maybe: [1, 1]}}", "classes[0].route.maybe is not"},
        {"classes:\n  - {type: tests, check: test, fee_usd: -1}", "classes[0].fee_usd: -1 is negative"},
        {"classes:\n  - {type: tests, check: test, share: 0}", "classes: the shares add up to 0"},
        {"classes:\n  - {type: a, check: c}\n  - {type: a, check: c}", "classes[1].name: two classes are named a/c"},
        {std::string(kOneClass) + "events:\n  - {at: 5, class: nope}", "events[0].class: no class is named \"nope\""},
        {std::string(kOneClass) + "events:\n  - {class: tests/test}", "events[0].at: is required"},
        {std::string(kOneClass) + "events:\n  - {at: 5, class: tests/test, type: x}", "events[0].type is not a"},
        {std::string(kOneClass) + "events:\n  - {at: 5, class: tests/test, undo: 2}", "events[0].undo: 2 is not"},
        {std::string(kOneClass) + "events:\n  - {at: 5, class: tests/test, share: 0}", "events[0].share: leaves"},
        {"classes: [", "scenario: yaml: line"},
    };
    // Every case must fail, and its message must contain want; the document and the actual message
    // are printed on a mismatch.
    for (const auto& c : cases) {
        auto s = ParseScenario(c.text);
        ASSERT_FALSE(s.ok()) << c.text;
        EXPECT_TRUE(base::contains(s.error().message(), c.want)) << c.text << "\n→ " << s.error().message();
    }
}

// Loads every file in docs/scenarios and counts them, so an emptied or moved directory cannot
// pass; a file that does not exist must fail to load.
TEST(Scenario, TheDocumentedExamplesParse) {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(test::sourceDir() + "/docs/scenarios")) {
        auto s = LoadScenario(entry.path().string());
        EXPECT_TRUE(s.ok()) << entry.path() << ": " << (s.ok() ? "" : s.error().message());
        ++found;
    }
    EXPECT_GE(found, 3);
    auto missing = LoadScenario(test::sourceDir() + "/docs/scenarios/none.yaml");
    EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace kov::simulate
