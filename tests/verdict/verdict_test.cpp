#include <gtest/gtest.h>

#include "base/json.hpp"
#include "verdict/verdict.hpp"

namespace kov::verdict {
namespace {

using Names = std::vector<std::string>;

// A parsed run whose failures are named tests (file "x_test.go", line 7).
Run parsed(const Names& failing, int exit = -2) {
    verdict::Run r;
    r.Res.Parsed = true;
    for (const auto& name : failing) r.Res.Failures.push_back({name, "x_test.go", 7, "boom", {}});
    r.Exit = exit == -2 ? (failing.empty() ? 0 : 1) : exit;
    return r;
}

Run unparsed(int exit) {
    verdict::Run r;
    r.Exit = exit;
    return r;
}

Run timedOut() {
    verdict::Run r;
    r.Exit = -1;
    r.TimedOut = true;
    return r;
}

Run buildFailed() {
    Run r = parsed({}, 2);
    r.Res.BuildFailed = true;
    return r;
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
        Verdict v = Judge(c.type, c.expected, c.base, c.candidate);
        EXPECT_EQ(v.OK, c.ok) << c.name;
        EXPECT_EQ(v.Retry, c.retry) << c.name;
        EXPECT_EQ(v.Mode, c.mode) << c.name;
        EXPECT_EQ(v.Reason, c.reason) << c.name;
        if (!c.explanation.empty()) {
            EXPECT_EQ(v.Explanation, c.explanation) << c.name;
        }
        EXPECT_EQ(v.NewFailures, c.fresh) << c.name;
        EXPECT_EQ(v.Fixed, c.fixed) << c.name;
        EXPECT_EQ(v.Allowed, c.allowed) << c.name;
    }
}

TEST(Verdict, AllowedCasesNameTheFirstTenWithFileAndLine) {
    Names twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back("TestNew" + std::to_string(i));
    verdict::Run candidate = parsed(twelve);
    candidate.Res.Failures.push_back({"TestNoFile", "", 0, "no location", {}});
    Names expected = twelve;
    expected.push_back("TestNoFile");
    Verdict v = Judge("tests", expected, parsed({}), candidate);
    ASSERT_TRUE(v.OK);
    ASSERT_EQ(v.AllowedCases.size(), kMaxAllowedCases);
    EXPECT_EQ(v.AllowedCases.front(), "TestNew0 x_test.go:7: boom");
    EXPECT_EQ(v.AllowedCases.back(), "TestNew9 x_test.go:7: boom");
}

TEST(Verdict, KeysCountEachFailureOnceAndFallBackToFileAndMessage) {
    verdict::Run r;
    r.Res.Failures = {{"A", "a.go", 1, "x", {}}, {"A", "a.go", 2, "y", {}}, {"", "lint.js", 3, "no-unused-vars", {}}};
    EXPECT_EQ(r.keys(), (Names{"A", "lint.js: no-unused-vars"}));
}

TEST(Verdict, SplitExpectedTable) {
    struct Case {
        std::string name;
        verdict::Run run;
        Names expected, wantExpected, wantUnexpected;
    };
    const std::vector<Case> cases = {
        {"all expected", parsed({"TestA", "TestA/sub"}), {"TestA/sub"}, {"TestA", "TestA/sub"}, {}},
        {"mixed", parsed({"TestA", "TestB"}), {"TestA"}, {"TestA"}, {"TestB"}},
        {"timed out, nothing parsed", timedOut(), {"TestA"}, {}, {"(unreadable or failed build)"}},
        {"failed build keeps its keys", [] {
             verdict::Run r = buildFailed();
             r.Res.Failures.push_back({"", "main.go", 3, "undefined: x", {}});
             return r;
         }(),
         {}, {}, {"main.go: undefined: x"}},
        {"unreadable but passed", unparsed(0), {}, {}, {}},
    };
    for (const auto& c : cases) {
        Split s = SplitExpected(c.expected, c.run);
        EXPECT_EQ(s.Expected, c.wantExpected) << c.name;
        EXPECT_EQ(s.Unexpected, c.wantUnexpected) << c.name;
    }
    // A failed build without parsed failures still reads as failing.
    EXPECT_EQ(SplitExpected({}, unparsed(2)).Unexpected, Names{"(unreadable or failed build)"});
}

TEST(Verdict, JsonWritesEmptyListsAndLeavesOutWhatIsUnset) {
    Verdict clean = Judge("other", {}, parsed({}), parsed({}));
    EXPECT_EQ(base::writeJson(clean.toJson()),
              R"({"ok":true,"mode":"diff","base_failures":[],"new_failures":[],"fixed":[]})");
    Verdict broken = Judge("bugfix", {}, parsed({"A"}), buildFailed());
    EXPECT_EQ(base::writeJson(broken.toJson()),
              R"({"ok":false,"mode":"diff","compile":true,"reason":"the change does not compile",)"
              R"("base_failures":["A"],"new_failures":[],"fixed":[]})");
}

TEST(Verdict, TopLevelTable) {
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
