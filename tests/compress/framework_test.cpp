// The framework: cleaning, detection, the shared routines, the fallback and
// the rendered text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "compress/compress.hpp"
#include "print.hpp"
#include "compress/internal.hpp"

namespace kov::compress {
namespace {

std::vector<std::string> asStrings(const NormalizedLines& n) { return {n.lines.begin(), n.lines.end()}; }

// Bare CR counts as a line break and CRLF folds into one, so "a\r\r\nb" gives "a", "", "b". A
// trailing newline adds no empty last line, but empty input still yields one empty line, and
// "\n\n" collapses to that same single empty line.
TEST(CompressNormalize, CleansAndSplits) {
    struct Case {
        std::string in;
        std::vector<std::string> want;
    } cases[] = {
        {"", {""}},
        {"\n\n", {""}},
        {"a\nb\n\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"10%\r50%\r100%\n", {"10%", "50%", "100%"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"\x1b[31mFAIL\x1b[0m x\x1b[2K", {"FAIL x"}},
        {"\x1b[?25lhidden\x1b[?25h", {"hidden"}},
        {"\x1b]0;title\x07text", {"text"}},
        {"\x1b]8;;http://x\x07link\x1b]8;;\x07", {"link"}},
        // Hyperlinks ended by ESC backslash, and the character-set reset
        // that follows a colour reset in some tools' output.
        {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\ done", {"link done"}},
        {"\x1b[0m\x1b(Bplain", {"plain"}},
        // Not escape sequences: kept as they are.
        {"\x1b]no bell", {"\x1b]no bell"}},
        {"a\x1b", {"a\x1b"}},
        {"\x1b[12", {"\x1b[12"}},
        // An escape between CR and LF goes first, so CRLF still folds.
        {"a\r\x1b[0m\nb", {"a", "b"}},
    };
    // base::quote makes the escape bytes of the failing input visible in the failure message.
    for (const auto& c : cases) EXPECT_EQ(asStrings(normalize(c.in)), c.want) << base::quote(c.in);
}

// 200,000 escape openers without a terminator are followed by a single BEL. The test checks that
// normalize still finishes, which it could not do if it rescanned the rest of the input from every
// opener.
TEST(CompressNormalize, ManyUnterminatedEscapesStayLinear) {
    std::string in;
    for (int i = 0; i < 200000; ++i) in += "\x1b]x";
    in += "\x07tail";
    auto n = normalize(in);
    // ASSERT rather than EXPECT, so the test stops before lines[0] is read when the split is
    // wrong.
    ASSERT_EQ(n.lines.size(), 1u);
    EXPECT_EQ(n.lines[0], "tail");  // the first command runs to the only BEL
}

// Matching is exact and case-sensitive on the command name: a directory prefix is ignored, but
// "go.exe" and "Go" are not recognised. An empty argv, or an unknown tool such as make, yields "".
// npm, yarn and pnpm all map to "npm", which only names the launcher, not the test runner.
TEST(CompressDetect, ByArgv) {
    struct Case {
        std::vector<std::string> argv;
        std::string want;
    } cases[] = {
        {{"go", "test", "./..."}, "go"},
        {{"/usr/local/go/bin/go", "vet", "./..."}, "go"},
        {{"go", "build"}, "go"},
        {{"go.exe", "test"}, ""},
        {{"python", "-m", "pytest", "-q"}, "pytest"},
        {{"py.test"}, "pytest"},
        {{"cargo", "test"}, "cargo"},
        {{"npx", "jest"}, "jest"},
        {{"npx", "vitest", "run"}, "vitest"},
        {{"node_modules/.bin/eslint", "."}, "eslint"},
        {{"npx", "tsc", "--noEmit"}, "tsc"},
        {{"ruff", "check"}, "ruff"},
        {{"mvn", "test"}, "maven"},
        {{"./mvnw", "verify"}, "maven"},
        {{"./gradlew", "test"}, "gradle"},
        {{"gradle", "check"}, "gradle"},
        {{"npm", "test"}, "npm"},
        {{"yarn", "test"}, "npm"},
        {{"pnpm", "test"}, "npm"},
        {{"make", "check"}, ""},
        {{"Go", "test"}, ""},
        {{}, ""},
        // Order decides: pytest comes before cargo, jest before npm.
        {{"cargo", "pytest"}, "pytest"},
        {{"npm", "exec", "jest"}, "jest"},
        // Command line and output agree: tsc before eslint.
        {{"npx", "npm-run-all", "eslint", "tsc"}, "tsc"},
    };
    for (const auto& c : cases) EXPECT_EQ(detectByArgv(c.argv), c.want) << testing::PrintToString(c.argv);
}

// Each output line maps to a runner through known markers. "\n● x" fails because the jest marker
// needs indentation before the bullet, and a newline may not supply it.
TEST(CompressDetect, ByContent) {
    struct Case {
        std::string output;
        std::string want;
    } cases[] = {
        {"--- FAIL: TestX (0.00s)", "go"},
        {"=== RUN   TestX", "go"},
        {"ok  \texample.com/m\t0.01s", "go"},
        {"FAIL\texample.com/m [build failed]", "go"},
        {"x [build failed]", "go"},
        {"===== FAILURES =====", "pytest"},
        {"== test session starts ==", "pytest"},
        {"test result: ok. 1 passed", "cargo"},
        {"---- tests::a stdout ----", "cargo"},
        {"error[E0308]: mismatched types", "cargo"},
        {"Test Suites: 1 failed", "jest"},
        {"  ● a › b", "jest"},
        {" Test Files  1 failed (1)", "vitest"},
        {" ❯ src/a.test.ts (1 test)", "vitest"},
        {"FAIL src/a.test.ts > a > b", "vitest"},
        {"src/a.ts(1,2): error TS2322: x", "tsc"},
        {"src/a.ts:1:2 - error TS2322: x", "tsc"},
        {"✖ 3 problems (3 errors, 0 warnings)", "eslint"},
        {"✖ 1 problem (1 error, 0 warnings)", "eslint"},
        {"a.py:1:2: F401 unused", "ruff"},
        {"[INFO] Scanning for projects...", "maven"},
        {"CalcTest > adds() FAILED", "gradle"},
        {"nothing known here\nat all", ""},
        // List order, not line order: the pytest line comes first but go wins.
        {"===== FAILURES =====\n--- FAIL: TestX (0.00s)", "go"},
        {"✖ 1 problem (1 error, 0 warnings)\nsrc/a.ts(1,2): error TS2322: x", "tsc"},
        // A match that would run across a newline is no match.
        {"\n● x", ""},
        {"\n\n  ● x", "jest"},
    };
    for (const auto& c : cases) {
        auto n = normalize(c.output);
        // Detection runs twice: once on normalize's own lines, and once on views into separately
        // allocated strings.
        EXPECT_EQ(detectByContent(n.lines), c.want) << c.output;
        // The same lines, not back to back in one buffer.
        std::vector<std::string> copies(n.lines.begin(), n.lines.end());
        std::vector<std::string_view> views(copies.begin(), copies.end());
        // Both runs must agree, so detection may not depend on the lines lying next to one another
        // in memory.
        EXPECT_EQ(detectByContent(views), c.want) << c.output;
    }
}

TEST(CompressDetect, LongRunsOfBlankLinesStayLinear) {
    // Each multi-line match of "^\s+● " starts at the first blank line and
    // spans all of them; the line-by-line check must not restart per line.
    std::string out(2000000, '\n');
    // Starts at column zero, so it cannot match the indented-bullet pattern.
    out += "● not indented\n";
    // 100,000 spaces with no bullet: whitespace that would feed a pattern running across lines.
    out += std::string(100000, ' ') + "\n";
    out += "  ● indented";
    auto n = normalize(out);
    // Only the last line, indented and with a bullet, makes the jest match.
    EXPECT_EQ(detectByContent(n.lines), "jest");
}

// npm names no test runner, so detect falls back to the content of the output.
TEST(CompressDetect, NpmFallsToContent) {
    auto n = normalize("> x@1 test\n> jest\n\nTest Suites: 1 passed, 1 total");
    // The jest "Test Suites:" summary decides the runner.
    EXPECT_EQ(detect({"npm", "test"}, n.lines), "jest");
    auto none = normalize("> x@1 test\n> node run.js\nboom");
    EXPECT_EQ(detect({"npm", "test"}, none.lines), "");
    // With no runner found, Runner stays empty and Text heads the raw lines with "output" instead
    // of a runner name.
    Result r = Compress({"npm", "test"}, "> x@1 test\n> node run.js\nboom", "/r");
    EXPECT_EQ(r.Runner, "");
    EXPECT_EQ(Text(r), "output\n> x@1 test\n> node run.js\nboom\n");
}

// The root is stripped only at a path-component boundary, so "/rx/a.go" is kept whole. A path
// equal to the root stays as it is, and a leading "./" goes even with an empty root. Other
// relative paths, including "../", are left unchanged.
TEST(CompressRoutines, Relativize) {
    struct Case {
        const char *path, *root, *want;
    } cases[] = {
        {"/r/a/b.go", "/r", "a/b.go"},  {"/r", "/r", "/r"},          {"/rx/a.go", "/r", "/rx/a.go"},
        {"./a.go", "/r", "a.go"},       {"./a.go", "", "a.go"},      {"/r/a.go", "", "/r/a.go"},
        {"a.go", "/r", "a.go"},         {"../a.go", "/r", "../a.go"},
    };
    for (const auto& c : cases) EXPECT_EQ(relativize(c.path, c.root), c.want) << c.path << " " << c.root;
}

// Relative and empty paths count as the project's own. An absolute path counts only under a
// non-empty root, and never inside dependency or toolchain directories such as node_modules,
// site-packages, the cargo registry, the Go module cache or the Go source tree. Even
// "/usr/local/go/src/..." under root "/usr/local" is rejected, as are pseudo-paths like
// "<anonymous>" and "node:".
TEST(CompressRoutines, IsProjectPath) {
    struct Case {
        const char *path, *root;
        bool want;
    } cases[] = {
        {"src/a.js", "/r", true},
        {"", "/r", true},
        {"/r/src/a.js", "/r", true},
        {"/other/a.js", "/r", false},
        {"/r/src/a.js", "", false},
        {"node_modules/x/a.js", "/r", false},
        {"/r/node_modules/x/a.js", "/r", false},
        {"/usr/lib/python3.11/json/decoder.py", "/r", false},
        {"/r/venv/lib/python3.11/site-packages/x.py", "/r", false},
        {"/home/u/.cargo/registry/src/x.rs", "/home/u", false},
        {"/rustc/abc/library/core/src/panicking.rs", "/r", false},
        {"/home/u/go/pkg/mod/example.com/x.go", "/home/u", false},
        {"/usr/local/go/src/testing/testing.go", "/usr/local", false},
        {"<anonymous>", "/r", false},
        {"node:internal/timers", "/r", false},  // Node's own modules
    };
    for (const auto& c : cases) EXPECT_EQ(isProjectPath(c.path, c.root), c.want) << c.path;
}

TEST(CompressRoutines, Clip) {
    // Surrounding spaces are trimmed before the length is measured.
    EXPECT_EQ(clip("  short  "), "short");
    std::string exact(200, 'a');
    EXPECT_EQ(clip(exact), exact);
    // 201 bytes: the first 200 are kept and the ellipsis is appended.
    EXPECT_EQ(clip(exact + "b"), exact + "…");
    // 100 three-byte characters: cut back to 198 bytes, never inside one.
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "€";
    std::string want;
    for (int i = 0; i < 66; ++i) want += "€";
    // The result is 198 bytes of text plus the 3-byte ellipsis, 201 bytes in all.
    EXPECT_EQ(clip(wide), want + "…");
}

// Lines that differ only in their digits form one group. The group shows its first line with " …
// ×N" and keeps the order of first appearance. Groups need not be adjacent (the two "ok" lines
// merge), digit runs may differ in length ("a1" and "a22"), and a single line gets no suffix.
TEST(CompressRoutines, Dedupe) {
    EXPECT_EQ(dedupe({"error 1 at 10", "ok", "error 2 at 20", "error 3 at 30", "ok"}),
              (std::vector<std::string>{"error 1 at 10 … ×3", "ok … ×2"}));
    EXPECT_EQ(dedupe({"a1", "a22", "b"}), (std::vector<std::string>{"a1 … ×2", "b"}));
    EXPECT_TRUE(dedupe({}).empty());
}

// 40 error lines are followed by 60 lines that alternate between empty and "step N". The odd
// indices are empty and dropped, leaving 30 step lines (40, 42, … 98) that collapse into one entry
// after the errors.
TEST(CompressUnknown, KeepsFailureLinesThenTheTail) {
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) lines.push_back("Error: disk " + std::to_string(i) + " failed");
    for (int i = 40; i < 100; ++i) lines.push_back(i % 2 ? "" : "step " + std::to_string(i));
    std::vector<std::string_view> views(lines.begin(), lines.end());
    Result r = parseUnknown(views);
    EXPECT_FALSE(r.Parsed);
    ASSERT_EQ(r.Tail.size(), 2u);
    EXPECT_EQ(r.Tail[0], "Error: disk 0 failed … ×40");
    EXPECT_EQ(r.Tail[1], "step 40 … ×30");
}

// Dedupe runs first and gives "x…x … ×2" (250 x's plus the suffix). Clip then cuts it at 200
// bytes, so the ×2 count is cut away with the rest.
TEST(CompressUnknown, ClippingFollowsDeduplication) {
    std::string longLine(250, 'x');
    std::vector<std::string_view> views{longLine, longLine};
    Result r = parseUnknown(views);
    ASSERT_EQ(r.Tail.size(), 1u);
    EXPECT_EQ(r.Tail[0], std::string(200, 'x') + "…");
}

// The runner came from argv, so it is kept even though nothing was parsed. The header is then just
// the name, and the raw lines follow.
TEST(Compress, RecognisedRunnerWithUnrecognisedOutputKeepsItsName) {
    Result r = Compress({"go", "test", "./..."}, "signal: segmentation fault\nexit status 2", "/r");
    EXPECT_EQ(r.Runner, "go");
    EXPECT_FALSE(r.Parsed);
    EXPECT_EQ(Text(r), "go\nsignal: segmentation fault\nexit status 2\n");
}

// The noisy copy adds colours, CRLF endings and a CR-separated progress line. Both copies must
// detect as go from the content alone, because npm names no test runner, and both must render
// identically.
TEST(Compress, AnsiAndProgressLinesParseLikePlainText) {
    std::string plain = "=== RUN   TestA\n    a_test.go:3: bad\n--- FAIL: TestA (0.00s)\nFAIL\tex/m\t0.1s\n";
    std::string noisy =
        "\x1b[1m=== RUN   TestA\x1b[0m\r\n    a_test.go:3: \x1b[31mbad\x1b[0m\r\n"
        "building 10%\rbuilding 100%\r\n--- FAIL: TestA (0.00s)\r\nFAIL\tex/m\t0.1s\r\n";
    Result a = Compress({"npm", "test"}, plain, "/r");
    Result b = Compress({"npm", "test"}, noisy, "/r");
    EXPECT_EQ(a.Runner, "go");
    EXPECT_EQ(b.Runner, "go");
    EXPECT_EQ(Text(a), Text(b));
    EXPECT_EQ(Text(a), "go: 1 failed in 1 package; FAIL ex/m\nTestA a_test.go:3: bad\n");
}

// Whenever the runner's summary reports failures, the result holds at least one Failure. Failures
// the summary counts beyond the parsed ones become "N more failed test(s)…". A failure that no
// parser counts becomes "failures without details:" followed by the summary's parts joined with ";
// ".
TEST(Compress, SummaryThatReportsFailuresAlwaysCarriesOne) {
    struct Case {
        std::vector<std::string> argv;
        std::string output;
        std::string wantMsg;
    } cases[] = {
        // The parsers count what the runner's own summary counts.
        {{"pytest", "-q", "--tb=no", "-rN"}, ".F.\n1 failed, 2 passed in 0.05s", "1 more failed test(s) not shown in the output"},
        {{"npx", "jest"}, "Tests:       1 failed, 1 total", "1 more failed test(s) not shown in the output"},
        {{"mvn", "test"}, "[ERROR] Tests run: 2, Failures: 0, Errors: 1, Skipped: 0", "1 more failed test(s) not shown in the output"},
        {{"cargo", "test"}, "test result: FAILED. 0 passed; 1 failed; 0 ignored", "1 more failed test(s) not shown in the output"},
        // A failure no parser counts: an error outside any test.
        {{"npx", "vitest"}, "      Tests  1 passed (1)\n     Errors  1 error", "failures without details: Tests: 1 passed (1); Errors: 1 error"},
    };
    for (const auto& c : cases) {
        Result r = Compress(c.argv, c.output, "/r");
        EXPECT_TRUE(r.Parsed) << c.output;
        ASSERT_EQ(r.Failures.size(), 1u) << c.output;
        EXPECT_EQ(r.Failures[0].Msg, c.wantMsg);
    }
    // Passing summaries add nothing.
    for (std::string ok : {"3 passed in 0.01s", "1 passed, 2 xfailed in 0.01s"}) {
        EXPECT_TRUE(Compress({"pytest"}, ok, "/r").Failures.empty()) << ok;
    }
    EXPECT_TRUE(Compress({"mvn", "test"}, "[INFO] Tests run: 2, Failures: 0, Errors: 0, Skipped: 0", "/r").Failures.empty());
}

// A parent with no file and no message is dropped only when one of its subtests, "TestA/..." with
// a slash, is listed. TestC stays because it has a message of its own, and TestAB is not a child
// of TestA.
TEST(CompressText, DropsBareParentsOfListedSubtests) {
    Result r;
    r.Runner = "go";
    r.Parsed = true;
    // Failure fields in order: Test, File, Line, Msg, Stack.
    r.Failures = {{"TestA", "", 0, "", {}}, {"TestA/sub", "a_test.go", 4, "bad", {}}, {"TestB", "", 0, "", {}},
                  {"TestC", "", 0, "own message", {}}, {"TestC/x", "", 0, "m", {}}, {"TestAB", "", 0, "", {}}};
    EXPECT_EQ(Text(r), "go\nTestA/sub a_test.go:4: bad\nTestB\nTestC own message\nTestC/x m\nTestAB\n");
}

TEST(CompressText, FailureLines) {
    struct Case {
        Failure f;
        const char* want;
    } cases[] = {
        {{"T", "f.go", 3, "m", {}}, "T f.go:3: m"},
        {{"T", "", 0, "", {}}, "T"},
        {{"", "f.go", 0, "m", {}}, "f.go: m"},
        {{"f.py", "f.py", 2, "m", {}}, "f.py:2: m"},
        {{"", "", 0, "m", {}}, "m"},
        {{"T", "", 0, "m", {}}, "T m"},
    };
    for (const auto& c : cases) EXPECT_EQ(failureLine(c.f), c.want);
}

// The header is "runner [build failed]: summary". Stack frames follow their failure indented by
// two spaces, and the warning count comes last.
TEST(CompressText, HeaderStackAndWarnings) {
    Result r;
    r.Runner = "cargo";
    r.BuildFailed = true;
    r.Summary = "error: could not compile `x`";
    r.Parsed = true;
    r.Failures = {{"T", "a.go", 1, "panic: x", {"b.go:2 f", "c.go:3 g"}}};
    r.Warnings = 2;
    EXPECT_EQ(Text(r), "cargo [build failed]: error: could not compile `x`\nT a.go:1: panic: x\n  b.go:2 f\n  c.go:3 g\nwarnings: 2\n");
    r.Parsed = false;
    r.Tail = {"last line"};
    // With Parsed false, Failures and Warnings are still set but not shown; only the Tail follows
    // the header.
    EXPECT_EQ(Text(r), "cargo [build failed]: error: could not compile `x`\nlast line\n");
}

// Several findings for one file and rule collapse to "file: rule ×N — message; lines …" with the
// lines in ascending order (3 5 9). A single finding keeps the "file:line: rule — message" form,
// and each file is grouped separately.
TEST(CompressText, GroupedByFileAndRule) {
    Result r;
    r.Runner = "eslint";
    r.Parsed = true;
    r.Grouped = true;
    r.Failures = {{"semi", "a.js", 9, "Missing semicolon.", {}}, {"eqeqeq", "a.js", 4, "Use ===", {}},
                  {"semi", "a.js", 3, "Missing semicolon!", {}}, {"semi", "b.js", 1, "Missing semicolon.", {}},
                  {"semi", "a.js", 5, "x", {}}};
    EXPECT_EQ(groupedLines(r.Failures),
              (std::vector<std::string>{"a.js: semi ×3 — Missing semicolon.; lines 3 5 9", "a.js:4: eqeqeq — Use ===",
                                        "b.js:1: semi — Missing semicolon."}));
}

// The line number is not part of the key, so the same message on another line of the same file
// gives the same key.
TEST(CompressKey, TestNameElseFileAndMessage) {
    EXPECT_EQ(Key({"TestA", "a.go", 1, "m", {}}), "TestA");
    EXPECT_EQ(Key({"", "a.go", 1, "undefined: x", {}}), "a.go: undefined: x");
}

// Re-running only some tests: each runner's own selection by name added to
// the check's command line, the check's own options kept.
TEST(CompressFramework, SelectTestsTable) {
    using Argv = std::vector<std::string>;
    // A writable directory that SelectTests receives along with the command.
    const std::string dir = ::testing::TempDir();
    struct Case {
        std::string name, runner;
        Argv argv, tests;
        // nullopt means the runner or command cannot re-run tests by name.
        std::optional<Argv> want;
    };
    // go cuts subtests to their top-level name, merges duplicates, escapes regex characters
    // (TestB\.x), anchors the pattern and adds it before -args. pytest adds --maxfail=0 to undo -x
    // and passes node ids, and a bare name has no module to select. cargo adds --no-fail-fast once
    // and puts names with --exact after its "--". jest through npm needs "--". Jest's › and
    // vitest's > separators become a space, with parentheses and plus escaped.
    const std::vector<Case> cases = {
        {"go: top-level tests, later -run wins", "go", {"go", "test", "-run", "TestOther", "./..."},
         {"TestA/case_1", "TestA", "TestB.x"},
         Argv{"go", "test", "-run", "TestOther", "./...", "-run", R"(^(?:TestA|TestB\.x)$)"}},
        {"go: before -args", "go", {"go", "test", "./...", "-args", "-flag"}, {"TestA"},
         Argv{"go", "test", "./...", "-run", "^(?:TestA)$", "-args", "-flag"}},
        {"go vet selects nothing", "go", {"go", "vet", "./..."}, {"TestA"}, std::nullopt},
        {"pytest: node ids, -x undone", "pytest", {"python3", "-m", "pytest", "-x", "-q"},
         {"tests/test_a.py::test_b[1-2]"},
         Argv{"python3", "-m", "pytest", "-x", "-q", "--maxfail=0", "tests/test_a.py::test_b[1-2]"}},
        {"pytest: a name without its module", "pytest", {"pytest"}, {"test_b"}, std::nullopt},
        {"cargo: whole names in every target", "cargo", {"cargo", "test", "--offline"}, {"tests::adds"},
         Argv{"cargo", "test", "--offline", "--no-fail-fast", "--", "tests::adds", "--exact"}},
        {"cargo: after its own --", "cargo", {"cargo", "test", "--no-fail-fast", "--", "--test-threads=1"},
         {"it_works"}, Argv{"cargo", "test", "--no-fail-fast", "--", "--test-threads=1", "it_works", "--exact"}},
        {"jest through npm", "jest", {"npm", "test"}, {"cart › totals prices (1+1)"},
         Argv{"npm", "test", "--", "-t", R"(^(?:cart totals prices \(1\+1\))$)"}},
        {"vitest", "vitest", {"npx", "vitest", "run"}, {"mul > stale expectation", "calc > old failure"},
         Argv{"npx", "vitest", "run", "-t", "^(?:mul stale expectation|calc old failure)$"}},
        {"maven cannot select", "maven", {"mvn", "test"}, {"CalcTest.adds"}, std::nullopt},
        {"a failure without a test name", "go", {"go", "test", "./..."}, {""}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SelectTests(c.argv, c.runner, c.tests, dir), c.want) << c.name;
    }
}

}  // namespace
}  // namespace kov::compress
