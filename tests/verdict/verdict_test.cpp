/*
 * Tests for judging a candidate's check run against the original tree's run (Judge), for sorting
 * failures into expected and unexpected ones (SplitExpected), for finding the failures a cut-short
 * base run never reached (Unsettled), and for trimming a test name to its top-level test
 * (TopLevel). Runs are built by small helpers: parsed, unparsed, timedOut, buildFailed and
 * cutShort. A run's failure keys come from its parsed failures, and when nothing explains a failed
 * exit, from its exit status or timeout. Most tests are tables that check the verdict's OK, Retry,
 * Mode, reason texts and failure lists. One test checks that a cancelled Context makes both Judge
 * and SplitExpected return an error.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "verdict/verdict.hpp"

namespace kov::verdict {
namespace {

using Names = std::vector<std::string>;

// A parsed run whose failures are named tests (file "x_test.go", line 7).
Run parsed(const Names& failing, int exit = -2) {
    // An exit of -2 means the exit is derived from the failures: 0 with none and 1 with any. Any
    // other value is used as given, so a run can also fail with nothing parsed.
    verdict::Run r;
    r.Res.Parsed = true;
    for (const auto& name : failing) r.Res.Failures.push_back({name, "x_test.go", 7, "boom", {}});
    r.Exit = exit == -2 ? (failing.empty() ? 0 : 1) : exit;
    return r;
}

// Res is left at its defaults, so the run is not parsed and only its exit status is known.
Run unparsed(int exit) {
    verdict::Run r;
    r.Exit = exit;
    return r;
}

// Exit -1 together with TimedOut. Its only key is "(timed out)".
Run timedOut() {
    verdict::Run r;
    r.Exit = -1;
    r.TimedOut = true;
    return r;
}

// A parsed run with exit 2 and no failures, flagged as a failed build.
Run buildFailed() {
    Run r = parsed({}, 2);
    r.Res.BuildFailed = true;
    return r;
}

// A background context shared by every call. It is never cancelled itself;
// AnEndedCallEndsTheMatching derives a cancelled one from it.
const Context bg = Context::background();

// On an error this fails the test and returns a default Verdict, so the table loops keep comparing
// instead of reading an unset value.
Verdict judge(std::string_view type, const Names& expected, const Run& base, const Run& candidate,
              const Run* rerun = nullptr) {
    auto v = Judge(bg, type, expected, base, candidate, rerun);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? *v : Verdict{};
}

Split split(const Names& expected, const Run& run) {
    auto s = SplitExpected(bg, expected, run);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : Split{};
}

TEST(Verdict, JudgeTable) {
    struct Case {
        std::string name;
        std::string type;
        Names expected;
        verdict::Run base, candidate;
        bool ok, retry;
        std::string mode, reason, explanation;
        Names fresh, fixed, allowed;
    };
    // The fields in order are name, type, expected, base, candidate, ok, retry, mode, reason,
    // explanation, new failures, fixed and allowed. Mode becomes "whole" when the base timed out
    // or did not build, or when the candidate's output was not parsed. A tests task with an
    // unexpected failure does not retry.
    const std::vector<Case> cases = {
        {"bugfix fixes one of two", "bugfix", {}, parsed({"A", "B"}), parsed({"B"}), true, false, "diff", "",
         "judged against the original tree: no unexpected new failures; fixed: A; 1 failure(s) pre-existing on the "
         "original tree",
         {}, {"A"}, {}},
        {"bugfix fixes nothing", "bugfix", {}, parsed({"A"}), parsed({"A"}), false, true, "diff",
         "nothing fixed: still failing as on the original tree: A",
         "judged against the original tree: no unexpected new failures; 1 failure(s) pre-existing on the original "
         "tree",
         {}, {}, {}},
        {"refactor keeps a failure", "refactor", {}, parsed({"A"}), parsed({"A"}), true, false, "diff", "",
         "judged against the original tree: no unexpected new failures; 1 failure(s) pre-existing on the original "
         "tree",
         {}, {}, {}},
        {"feature keeps a failure", "feature", {}, parsed({"A"}), parsed({"A"}), true, false, "diff", "", "", {}, {},
         {}},
        {"feature breaks a test", "feature", {}, parsed({}), parsed({"C"}), false, true, "diff",
         "new failures that did not fail on the original tree: C", "", {"C"}, {}, {}},
        {"clean base, clean candidate", "other", {}, parsed({}), parsed({}), true, false, "diff", "",
         "judged against the original tree: no unexpected new failures", {}, {}, {}},
        {"tests: failing sub-test expected, parent follows", "tests", {"TestX/case1"}, parsed({}),
         parsed({"TestX", "TestX/case1"}), true, false, "diff", "",
         "judged against the original tree: no unexpected new failures; new tests failing on the current code, as "
         "expected: TestX, TestX/case1",
         {"TestX", "TestX/case1"}, {}, {"TestX", "TestX/case1"}},
        {"tests: parent failed on the base tree", "tests", {}, parsed({"TestY"}), parsed({"TestY", "TestY/case2"}),
         true, false, "diff", "", "", {"TestY/case2"}, {}, {"TestY/case2"}},
        {"tests: module path and parametrised case", "tests", {"test_b"}, parsed({}),
         parsed({"tests/test_a.py::test_b", "tests/test_a.py::test_b[1]"}), true, false, "diff", "", "",
         {"tests/test_a.py::test_b", "tests/test_a.py::test_b[1]"}, {}, {"tests/test_a.py::test_b",
                                                                       "tests/test_a.py::test_b[1]"}},
        {"tests: unexpected failure, no retry", "tests", {"TestX"}, parsed({}), parsed({"TestX", "TestZ"}), false,
         false, "diff", "new tests fail that are not expected to fail: TestZ", "", {"TestX", "TestZ"}, {}, {"TestX"}},
        {"candidate does not compile", "bugfix", {}, parsed({"A"}), buildFailed(), false, true, "diff",
         "the change does not compile", "", {}, {}, {}},
        {"base timed out, candidate passes", "bugfix", {}, timedOut(), parsed({}), true, false, "whole", "",
         "judged by the whole check result", {}, {}, {}},
        {"base did not build", "bugfix", {}, buildFailed(), unparsed(1), false, true, "whole",
         "the check failed (judged by the whole result: the original tree did not build or the output was not "
         "readable)",
         "judged by the whole check result", {}, {}, {}},
        {"candidate unreadable", "bugfix", {}, parsed({"A"}), unparsed(1), false, true, "whole",
         "the check failed (judged by the whole result: the original tree did not build or the output was not "
         "readable)",
         "judged by the whole check result", {}, {}, {}},
    };
    for (const auto& c : cases) {
        Verdict v = judge(c.type, c.expected, c.base, c.candidate);
        EXPECT_EQ(v.OK, c.ok) << c.name;
        EXPECT_EQ(v.Retry, c.retry) << c.name;
        EXPECT_EQ(v.Mode, c.mode) << c.name;
        EXPECT_EQ(v.Reason, c.reason) << c.name;
        // An empty explanation in a case means it is not checked, not that it must be empty.
        if (!c.explanation.empty()) {
            EXPECT_EQ(v.Explanation, c.explanation) << c.name;
        }
        EXPECT_EQ(v.NewFailures, c.fresh) << c.name;
        EXPECT_EQ(v.Fixed, c.fixed) << c.name;
        EXPECT_EQ(v.Allowed, c.allowed) << c.name;
    }
}

// Thirteen expected failures, of which only the first kMaxAllowedCases are listed, in order. Each
// is listed as "name file:line: message".
TEST(Verdict, AllowedCasesNameTheFirstTenWithFileAndLine) {
    Names twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back("TestNew" + std::to_string(i));
    verdict::Run candidate = parsed(twelve);
    candidate.Res.Failures.push_back({"TestNoFile", "", 0, "no location", {}});
    Names expected = twelve;
    expected.push_back("TestNoFile");
    Verdict v = judge("tests", expected, parsed({}), candidate);
    ASSERT_TRUE(v.OK);
    ASSERT_EQ(v.AllowedCases.size(), kMaxAllowedCases);
    EXPECT_EQ(v.AllowedCases.front(), "TestNew0 x_test.go:7: boom");
    EXPECT_EQ(v.AllowedCases.back(), "TestNew9 x_test.go:7: boom");
}

TEST(Verdict, KeysCountEachFailureOnceAndFallBackToFileAndMessage) {
    verdict::Run r;
    // Two failures of test A count as one key. A failure with no test name is keyed as "file:
    // message".
    r.Res.Failures = {{"A", "a.go", 1, "x", {}}, {"A", "a.go", 2, "y", {}}, {"", "lint.js", 3, "no-unused-vars", {}}};
    EXPECT_EQ(r.keys(), (Names{"A", "lint.js: no-unused-vars"}));
}

TEST(Verdict, SplitExpectedTable) {
    struct Case {
        std::string name;
        verdict::Run run;
        Names expected, wantExpected, wantUnexpected;
    };
    // The fields are name, run, expected, then the wanted Expected and the wanted Unexpected. A
    // timed-out or failed run with nothing parsed gets a key named by how it ended. An unparsed
    // run that exited 0 has no keys.
    const std::vector<Case> cases = {
        {"all expected", parsed({"TestA", "TestA/sub"}), {"TestA/sub"}, {"TestA", "TestA/sub"}, {}},
        {"mixed", parsed({"TestA", "TestB"}), {"TestA"}, {"TestA"}, {"TestB"}},
        {"timed out, nothing parsed", timedOut(), {"TestA"}, {}, {"(timed out)"}},
        // A run that failed with nothing a parser could read is still a failure.
        {"failed, nothing parsed", parsed({}, 1), {}, {}, {"(exit status 1)"}},
        {"failed build keeps its keys", [] {
             // A build error with a location keeps the key "file: message" even though no test
             // ran.
             verdict::Run r = buildFailed();
             r.Res.Failures.push_back({"", "main.go", 3, "undefined: x", {}});
             return r;
         }(),
         {}, {}, {"main.go: undefined: x"}},
        {"unreadable but passed", unparsed(0), {}, {}, {}},
        // The parent needs every failing test under it, not only its direct
        // children: the grandchild is not expected, so neither is A.
        {"listed child, unexpected grandchild", parsed({"A", "A/b", "A/b/c"}), {"A/b"}, {"A/b"}, {"A", "A/b/c"}},
        {"sub-tests without their parent failing", parsed({"A/b/c", "A/b/d", "A"}), {"A/b/c", "A/b/d"},
         {"A/b/c", "A/b/d", "A"}, {}},
        {"a listed module path", parsed({"t/a.py::C::test_x[1]", "t/a.py::C::test_y"}), {"C::test_x"},
         {"t/a.py::C::test_x[1]"}, {"t/a.py::C::test_y"}},
    };
    for (const auto& c : cases) {
        Split s = split(c.expected, c.run);
        EXPECT_EQ(s.Expected, c.wantExpected) << c.name;
        EXPECT_EQ(s.Unexpected, c.wantUnexpected) << c.name;
    }
    // A failed run without parsed failures still reads as failing, named by how it ended.
    EXPECT_EQ(split({}, unparsed(2)).Unexpected, Names{"(exit status 2)"});
}


// A run that did not pass is never a pass: when no failure read from its
// output explains it (a coverage floor, a hook, a session error), a failure
// named by its exit status stands for it, new unless the original tree's
// run failed the same way.
TEST(Verdict, ExitStatusIsEvidence) {
    struct Case {
        std::string name, type;
        verdict::Run base, candidate;
        bool ok;
        Names fresh, fixed;
    };
    // Traced for "another exit status": the base's key "(exit status 1)" is missing from the
    // candidate, so it counts as fixed, while "(exit status 3)" is new.
    const std::vector<Case> cases = {
        {"fix that trips the coverage floor", "bugfix", parsed({"A"}), parsed({}, 1), false, {"(exit status 1)"}, {"A"}},
        {"refactor that trips it", "refactor", parsed({}), parsed({}, 1), false, {"(exit status 1)"}, {}},
        {"original tree failed the same way", "refactor", parsed({}, 1), parsed({}, 1), true, {}, {}},
        {"another exit status is another failure", "refactor", parsed({}, 1), parsed({}, 3), false,
         {"(exit status 3)"}, {"(exit status 1)"}},
        {"fix of a failure nothing explained", "bugfix", parsed({}, 1), parsed({}), true, {}, {"(exit status 1)"}},
        {"exit 0 with a parsed failure stays a failure", "feature", parsed({}), parsed({"C"}, 0), false, {"C"}, {}},
    };
    for (const auto& c : cases) {
        Verdict v = judge(c.type, {}, c.base, c.candidate);
        EXPECT_EQ(v.OK, c.ok) << c.name;
        EXPECT_EQ(v.NewFailures, c.fresh) << c.name;
        EXPECT_EQ(v.Fixed, c.fixed) << c.name;
    }
    verdict::Run floor = parsed({}, 1);
    // unexplained() names its failure by the exit status. Its message is "last lines: " followed
    // by the run's last lines joined with " | ".
    floor.Res.LastLines = {"FAIL Required test coverage of 90% not reached.", "== 3 passed in 0.03s =="};
    auto f = floor.unexplained();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Test, "(exit status 1)");
    EXPECT_EQ(f->Msg, "last lines: FAIL Required test coverage of 90% not reached. | == 3 passed in 0.03s ==");
    EXPECT_EQ(timedOut().keys(), Names{"(timed out)"});
    EXPECT_FALSE(parsed({"A"}).unexplained());
    EXPECT_FALSE(parsed({}).unexplained());
}

// A complete run is just the parsed one with Complete set. An incomplete run also carries Stopped,
// which shows in parentheses in the reason.
Run cutShort(const Names& failing, bool complete = false) {
    Run r = parsed(failing);
    r.Res.Complete = complete;
    if (!complete) r.Res.Stopped = "a panic ended example.com/m/a's tests";
    return r;
}

// A base run cut short never reached some tests: a candidate failure it does
// not list is judged by a re-run of that test on the original tree, and left
// to the host when no re-run could settle it.
TEST(Verdict, BaseRunCutShort) {
    // The wording used whenever B stays unsettled, whether because no re-run was given or because
    // the re-run was cut short again.
    const std::string stopped =
        "the original tree's run stopped early (a panic ended example.com/m/a's tests), so whether these failed there "
        "too is unknown: B";
    // Three re-runs: one that finishes with B failing, one that passes, and one cut short with
    // nothing failing, which therefore settles nothing.
    const verdict::Run failsThere = cutShort({"B"}, true);
    const verdict::Run passesThere = parsed({});
    const verdict::Run cutAgain = cutShort({});
    struct Case {
        std::string name, type;
        Names expected;
        verdict::Run base, candidate;
        const verdict::Run* rerun;
        bool ok, retry;
        std::string reason;
        Names baseFailures, fresh, unreached;
    };
    // When a re-run fails B, B joins BaseFailures and is not new. A tests task that expects B
    // needs no re-run. A complete base makes B new as usual, with a retry.
    const std::vector<Case> cases = {
        {"no re-run: left to the host", "bugfix", {}, cutShort({"A"}), parsed({"B"}), nullptr, false, false, stopped,
         {"A"}, {}, {"B"}},
        {"re-run fails it too: pre-existing", "bugfix", {}, cutShort({"A"}), parsed({"B"}), &failsThere, true, false,
         "", {"A", "B"}, {}, {}},
        {"re-run passes it: new", "bugfix", {}, cutShort({"A"}), parsed({"B"}), &passesThere, false, true,
         "new failures that did not fail on the original tree: B", {"A"}, {"B"}, {}},
        {"re-run cut short again", "bugfix", {}, cutShort({"A"}), parsed({"B"}), &cutAgain, false, false, stopped,
         {"A"}, {}, {"B"}},
        {"expected by a tests task", "tests", {"B"}, cutShort({}), parsed({"B"}), nullptr, true, false, "", {}, {"B"},
         {}},
        {"complete base: new as ever", "bugfix", {}, cutShort({"A"}, true), parsed({"B"}), nullptr, false, true,
         "new failures that did not fail on the original tree: B", {"A"}, {"B"}, {}},
    };
    for (const auto& c : cases) {
        Verdict v = judge(c.type, c.expected, c.base, c.candidate, c.rerun);
        // Unlike a timed-out base, a cut-short base keeps the diff mode.
        EXPECT_EQ(v.Mode, "diff") << c.name;
        EXPECT_EQ(v.OK, c.ok) << c.name;
        EXPECT_EQ(v.Retry, c.retry) << c.name;
        EXPECT_EQ(v.Reason, c.reason) << c.name;
        EXPECT_EQ(v.BaseFailures, c.baseFailures) << c.name;
        EXPECT_EQ(v.NewFailures, c.fresh) << c.name;
        EXPECT_EQ(v.Unreached, c.unreached) << c.name;
    }
    // Only what a cut-short base run does not list needs a look.
    EXPECT_EQ(Unsettled(cutShort({"A"}), parsed({"A", "B"})).size(), 1u);
    EXPECT_TRUE(Unsettled(cutShort({"A"}, true), parsed({"A", "B"})).empty());
    // A base that did not build reached none of its tests: the candidate that
    // builds and passes fixed it, one with a failure there is left to the host.
    verdict::Run broken = buildFailed();
    // The base's only key is the build error, so the candidate's TestOld is unreached rather than
    // pre-existing.
    broken.Res.Failures.push_back({"", "calc.go", 3, "undefined: x", {}});
    EXPECT_TRUE(judge("bugfix", {}, broken, parsed({})).OK);
    Verdict v = judge("bugfix", {}, broken, parsed({"TestOld"}));
    EXPECT_FALSE(v.OK);
    EXPECT_EQ(v.Unreached, Names{"TestOld"});
    EXPECT_NE(v.Reason.find("stopped early (the code did not build)"), std::string::npos) << v.Reason;
    // The Unreached list is written under the JSON key "unreached".
    EXPECT_EQ(base::writeJson(v.toJson()).find(R"("unreached":["TestOld"])") != std::string::npos, true);
}

// Tens of thousands of failing sub-tests under a few parents: each parent is
// expected exactly when all of its own are.
TEST(Verdict, ManySubTestsAreMatchedThroughTheirParents) {
    // All 40000 wide cases are expected, so TestWide is too. The last deep case is not expected,
    // so neither is TestDeep/group nor TestDeep. That gives 1 + 40000 + 999 expected failures.
    constexpr int kWide = 40000;
    constexpr int kDeep = 1000;
    Names failing = {"TestWide", "TestDeep", "TestDeep/group"};
    Names expected;
    for (int i = 0; i < kWide; ++i) {
        failing.push_back("TestWide/case" + std::to_string(i));
        expected.push_back("TestWide/case" + std::to_string(i));
    }
    for (int i = 0; i < kDeep; ++i) {
        failing.push_back("TestDeep/group/case" + std::to_string(i));
        if (i != kDeep - 1) expected.push_back("TestDeep/group/case" + std::to_string(i));
    }
    Split s = split(expected, parsed(failing));
    EXPECT_EQ(s.Expected.size(), 1u + kWide + kDeep - 1);
    EXPECT_EQ(s.Unexpected, (Names{"TestDeep", "TestDeep/group", "TestDeep/group/case999"}));
    // TestWide comes first in the failing list, and it also comes first in Expected.
    EXPECT_EQ(s.Expected.front(), "TestWide");

    // The same failures as a test task's candidate: the one unexpected case
    // keeps the candidate out.
    Verdict v = judge("tests", expected, parsed({}), parsed(failing));
    EXPECT_FALSE(v.OK);
    // The verdict allows exactly the failures that SplitExpected found expected, even though the
    // candidate is rejected.
    EXPECT_EQ(v.Allowed.size(), s.Expected.size());
    EXPECT_EQ(v.Reason,
              "new tests fail that are not expected to fail: TestDeep, TestDeep/group, TestDeep/group/case999");
}

TEST(Verdict, AnEndedCallEndsTheMatching) {
    // Cancelled before the call, so each function returns "context canceled" instead of a result.
    const Context ended = bg.withCancel();
    ended.cancel();
    auto v = Judge(ended, "tests", {}, parsed({}), parsed({"TestA", "TestA/b"}));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "context canceled");
    auto s = SplitExpected(ended, {}, parsed({"TestA"}));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "context canceled");
}

// A reason names a few failures and counts the rest; a reply that lists the
// failures beside it points at that list instead.
TEST(Verdict, ReasonsStayShort) {
    Names many;
    for (int i = 0; i < 300; ++i) many.push_back("TestCase" + std::to_string(i));
    // A 504-character name checks that a single long name is cut. In the reason it keeps "Test"
    // and 113 x's, then an ellipsis.
    many[1] = "Test" + std::string(500, 'x');
    struct Case {
        std::string name, type;
        verdict::Run base, candidate;
        std::string reason, brief;
    } cases[] = {
        {"new failures", "bugfix", parsed({}), parsed(many),
         "new failures that did not fail on the original tree: TestCase0, Test" + std::string(113, 'x') +
             "…, TestCase2, TestCase3, TestCase4 and 295 more",
         "new failures that did not fail on the original tree: 300, in new_failures"},
        {"nothing fixed", "bugfix", parsed(many), parsed(many),
         "nothing fixed: still failing as on the original tree: TestCase0, Test" + std::string(113, 'x') +
             "…, TestCase2, TestCase3, TestCase4 and 295 more",
         "nothing fixed: still failing as on the original tree: 300, in base_failures"},
        {"unexpected tests", "tests", parsed({}), parsed(many),
         "new tests fail that are not expected to fail: TestCase0, Test" + std::string(113, 'x') +
             "…, TestCase2, TestCase3, TestCase4 and 295 more",
         "new tests fail that are not expected to fail: 300, the new_failures not in allowed_failures"},
        {"does not compile", "bugfix", parsed(many), buildFailed(), "the change does not compile", ""},
    };
    for (const auto& c : cases) {
        Verdict v = judge(c.type, {}, c.base, c.candidate);
        EXPECT_EQ(v.Reason, c.reason) << c.name;
        EXPECT_EQ(v.BriefReason, c.brief) << c.name;
    }
    Verdict fixedMany = judge("bugfix", {}, parsed(many), parsed({}));
    // The list of fixed failures in the explanation is shortened in the same way.
    EXPECT_EQ(fixedMany.Explanation,
              "judged against the original tree: no unexpected new failures; fixed: TestCase0, Test" +
                  std::string(113, 'x') + "…, TestCase2, TestCase3, TestCase4 and 295 more");
}

TEST(Verdict, JsonWritesEmptyListsAndLeavesOutWhatIsUnset) {
    Verdict clean = judge("other", {}, parsed({}), parsed({}));
    // Empty lists are written as [], while reason and compile are left out when unset.
    EXPECT_EQ(base::writeJson(clean.toJson()),
              R"({"ok":true,"mode":"diff","base_failures":[],"new_failures":[],"fixed":[]})");
    Verdict broken = judge("bugfix", {}, parsed({"A"}), buildFailed());
    EXPECT_EQ(base::writeJson(broken.toJson()),
              R"({"ok":false,"mode":"diff","compile":true,"reason":"the change does not compile",)"
              R"("base_failures":["A"],"new_failures":[],"fixed":[]})");
}

TEST(Verdict, TopLevelTable) {
    // Slash-style names lose everything from the first '/' or '['. Names containing "::" keep
    // their path and classes and lose only the bracketed parameters. A name that starts with '/'
    // or '[' stays as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"TestX/case1", "TestX"}, {"test_a[1]", "test_a"}, {"/rooted", "/rooted"},
        {"[x]", "[x]"},         {"plain", "plain"},       {"TestX/a[1]", "TestX"},
        {"tests/test_a.py::test_b[1]", "tests/test_a.py::test_b"},
        {"tests/test_a.py::TestCart::test_total[2-3]", "tests/test_a.py::TestCart::test_total"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(TopLevel(in), want) << in;
}

}  // namespace
}  // namespace kov::verdict
