// The parsers' edge cases, on small outputs written out in the tests.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "compress/compress.hpp"
#include "print.hpp"
#include "support/testsupport.hpp"
#include "compress/internal.hpp"

namespace kov::compress {
namespace {

// Runs a parser over text as Compress would split it.
Result parse(Parser parser, const std::string& text, const std::string& root = "/r") {
    // Uses the same cleaning and splitting as Compress, so each parser sees lines exactly as it
    // would in a real run.
    auto n = normalize(text);
    // Options is built from the root alone.
    return parser(n.lines, Options{root});
}

// Reduces failures to their keys, for tests that care only about which failures were found.
std::vector<std::string> keys(const Result& r) {
    std::vector<std::string> out;
    for (const auto& f : r.Failures) out.push_back(Key(f));
    return out;
}

// --- go ---------------------------------------------------------------

TEST(CompressGo, MessagesBelongToTheCurrentTestOnlyWhenItFails) {
    // The log line before any test and the one from a passing test are both dropped. The bare
    // "FAIL" line is not a package, so three packages are counted, one of them cached.
    Result r = parse(parseGo,
                     "    early_test.go:1: before any test\n"
                     "=== RUN   TestPass\n"
                     "    a_test.go:5: just logging\n"
                     "--- PASS: TestPass (0.00s)\n"
                     "=== RUN   TestFail\n"
                     "    a_test.go:9: boom\n"
                     "--- FAIL: TestFail (0.00s)\n"
                     "FAIL\n"
                     "FAIL\tex/a\t0.01s\n"
                     "ok  \tex/b\t(cached)\n"
                     "ok  \tex/c\t0.2s\n");
    EXPECT_TRUE(r.Parsed);
    EXPECT_EQ(r.Failures, (std::vector<Failure>{{"TestFail", "a_test.go", 9, "boom", {}}}));
    // Counted as the runner reports results: the passing test too.
    EXPECT_EQ(r.Summary, "1 failed, 1 passed in 3 packages; FAIL ex/a");
}

// A failing parent is kept without detail, while its failing subtest carries the message. Indented
// continuation lines join with a space and separate log calls with "; ", and blank continuations
// are dropped. Of the testify block only the Error field and its continuation survive. Counts:
// three failed (not the parent TestSplit), one passed (the even subtest) and one skipped.
TEST(CompressGo, OneFailurePerTestAndCountsOfTestsNotParents) {
    Result r = parse(parseGo,
                     "--- FAIL: TestSplit (0.00s)\n"
                     "    --- FAIL: TestSplit/odd (0.00s)\n"
                     "        s_test.go:29: Split(100, 3) = 99\n"
                     "    --- PASS: TestSplit/even (0.00s)\n"
                     "--- FAIL: TestParse (0.00s)\n"
                     "    p_test.go:41: first\n"
                     "    p_test.go:42: second\n"
                     "        goes on here\n"
                     "        \n"
                     "        and here\n"
                     "--- FAIL: TestAssert (0.00s)\n"
                     "    a_test.go:21: \n"
                     "        \tError Trace:\ta_test.go:20\n"
                     "        \tError:      \tNot equal: \n"
                     "        \t            \texpected: 1\n"
                     "        \tTest:       \tTestAssert\n"
                     "--- SKIP: TestLater (0.00s)\n"
                     "FAIL\n"
                     "FAIL\tex/m\t0.01s\n");
    EXPECT_EQ(r.Failures, (std::vector<Failure>{
                              {"TestSplit", "", 0, "", {}},
                              {"TestSplit/odd", "s_test.go", 29, "Split(100, 3) = 99", {}},
                              {"TestParse", "p_test.go", 41, "first; second goes on here and here", {}},
                              {"TestAssert", "a_test.go", 21, "Error: Not equal: expected: 1", {}},
                          }));
    EXPECT_EQ(r.Summary, "3 failed, 1 passed, 1 skipped in 1 package; FAIL ex/m");
}

// go.mod has a comment before its module line. Package example.com/shop/cart lies in cart/, the
// module's own package lies at the root, and a package outside the module leaves the file bare.
TEST(CompressGo, MessageFilesAreLocatedInTheirPackageDirectory) {
    // go test names the file without its directory; the module path of the
    // root's go.mod and the package line tell where the file lives.
    kov::test::TempDir root;
    // root / "go.mod" joins the file name onto the temporary root.
    std::ofstream(root / "go.mod") << "// shop\nmodule example.com/shop\n\ngo 1.19\n";
    const std::string out =
        "--- FAIL: TestTotal (0.00s)\n    cart_test.go:7: Total = 3, want 5\nFAIL\nFAIL\texample.com/shop/cart\t0.01s\n"
        "--- FAIL: TestRoot (0.00s)\n    root_test.go:3: bad\nFAIL\nFAIL\texample.com/shop\t0.01s\n"
        "--- FAIL: TestDep (0.00s)\n    dep_test.go:4: bad\nFAIL\nFAIL\tgolang.org/x/other\t0.01s\n";
    Result r = parse(parseGo, out, root.path());
    ASSERT_EQ(r.Failures.size(), 3u);
    EXPECT_EQ(r.Failures[0].File, "cart/cart_test.go");
    EXPECT_EQ(r.Failures[1].File, "root_test.go");
    EXPECT_EQ(r.Failures[2].File, "dep_test.go");
}

// "[setup failed]" is treated like a build failure and renamed to "[build failed]" in the summary.
TEST(CompressGo, SetupFailedIsABuildFailure) {
    Result r = parse(parseGo, "FAIL\tex/m [setup failed]\n");
    EXPECT_TRUE(r.BuildFailed);
    EXPECT_EQ(r.Summary, "FAIL ex/m [build failed]");
    EXPECT_TRUE(r.Failures.empty());
}

TEST(CompressGo, PanicFrames) {
    std::string stack;
    for (int i = 1; i <= 8; ++i) {
        stack += "ex/m.f" + std::to_string(i) + "(0x1, 0x2)\n\t/r/m/f" + std::to_string(i) + ".go:" + std::to_string(10 * i) +
                 " +0x1d\n";
    }
    // No "--- FAIL" line appears, so the failure goes to the test named by "=== RUN".
    Result r = parse(parseGo,
                     "=== RUN   TestDeep\n"
                     "panic: deep trouble [recovered, repanicked]\n"
                     "\tpanic: deep trouble\n\ngoroutine 7 [running]:\n" +
                         stack + "FAIL\tex/m\t0.01s\n");
    ASSERT_EQ(r.Failures.size(), 1u);
    const Failure& f = r.Failures[0];
    EXPECT_EQ(f.Test, "TestDeep");
    // The "[recovered, repanicked]" suffix is dropped from the message.
    EXPECT_EQ(f.Msg, "panic: deep trouble");
    // The first project frame, relativized from /r, gives the location (m/f1.go:10).
    EXPECT_EQ(f.File, "m/f1.go");
    EXPECT_EQ(f.Line, 10);
    // The next frames become the stack, four at most (f2 to f5), as "file:line function" with
    // arguments and offsets removed.
    EXPECT_EQ(f.Stack, (std::vector<std::string>{"m/f2.go:20 ex/m.f2", "m/f3.go:30 ex/m.f3", "m/f4.go:40 ex/m.f4",
                                                 "m/f5.go:50 ex/m.f5"}));
    // Only package results appear, since no test result lines were printed.
    EXPECT_EQ(r.Summary, "FAIL ex/m");
}

// Frames only in the Go source tree and the module cache give no location and no stack.
TEST(CompressGo, PanicInLibraryOnlyHasNoLocation) {
    Result r = parse(parseGo,
                     "--- FAIL: TestLib (0.00s)\n"
                     "panic: nil map\n\ngoroutine 5 [running]:\n"
                     "encoding/json.Marshal(...)\n\t/usr/local/go/src/encoding/json/encode.go:161 +0x1\n"
                     "ex.com/dep.Do()\n\t/home/u/go/pkg/mod/ex.com/dep@v1/do.go:3 +0x1\n"
                     "FAIL\tex/m\t0.01s\n");
    EXPECT_EQ(r.Failures, (std::vector<Failure>{{"TestLib", "", 0, "panic: nil map", {}}}));
}

// The panic in init has no test, so its Failure has an empty Test. ex/o fails with nothing else
// reported, so the package line itself becomes the failure. ex/m already has the panic, so it adds
// no second entry.
TEST(CompressGo, PackageFailingWithoutATestIsStillAFailure) {
    // A panic outside any test (init, TestMain) and a plain non-zero exit.
    Result r = parse(parseGo,
                     "panic: config missing\n\ngoroutine 1 [running]:\n"
                     "ex/m.init.0()\n\t/r/m/init.go:7 +0x1\n"
                     "FAIL\tex/m\t0.01s\n"
                     "ok  \tex/n\t0.01s\n"
                     "exit status 3\n"
                     "FAIL\tex/o\t0.01s\n");
    EXPECT_TRUE(r.Parsed);
    EXPECT_EQ(r.Failures, (std::vector<Failure>{{"", "m/init.go", 7, "panic: config missing", {}},
                                                {"", "", 0, "FAIL ex/o", {}}}));
    EXPECT_EQ(r.Summary, "FAIL ex/m; FAIL ex/o; ok 1 package(s)");
}

// "./" and the root prefix are stripped from compiler error paths, and the column is dropped.
TEST(CompressGo, CompileErrorsWithoutTests) {
    Result r = parse(parseGo,
                     "# ex/m\n./a.go:3:2: undefined: x\n/r/b.go:4:1: syntax error\nFAIL\tex/m [build failed]\nFAIL\n");
    EXPECT_TRUE(r.BuildFailed);
    EXPECT_EQ(keys(r), (std::vector<std::string>{"a.go: undefined: x", "b.go: syntax error"}));
}

// Same-named failures from two packages stay separate. TestN9's logging is dropped because that
// test passes.
TEST(CompressGo, LargeRunOverManyPackages) {
    // 80,000 tests over 400 packages (a line table of some megabytes); two
    // packages have a failing test of the same name.
    std::string out;
    for (int p = 0; p < 400; ++p) {
        bool failing = p == 10 || p == 300;
        for (int t = 0; t < 200; ++t) {
            std::string name = "TestN" + std::to_string(t);
            bool fails = failing && t == 7;
            out += "=== RUN   " + name + "\n";
            // Using the package index as the line number keeps the two TestN7 failures distinct.
            if (fails) out += "    a_test.go:" + std::to_string(p) + ": boom\n";
            if (t == 9) out += "    a_test.go:1: only logging\n";
            out += std::string("--- ") + (fails ? "FAIL" : "PASS") + ": " + name + " (0.00s)\n";
        }
        out += (failing ? "FAIL\nFAIL\tex/p" : "PASS\nok  \tex/p") + std::to_string(p) + "\t0.1s\n";
    }
    // Goes through Compress with a go argv, so detection by command line is exercised as well.
    Result r = Compress({"go", "test", "-v", "./..."}, out, "/r");
    EXPECT_EQ(r.Failures, (std::vector<Failure>{{"TestN7", "a_test.go", 10, "boom", {}}, {"TestN7", "a_test.go", 300, "boom", {}}}));
    EXPECT_EQ(r.Summary, "2 failed, 79998 passed in 400 packages; FAIL ex/p10; FAIL ex/p300");
}

// --- cargo --------------------------------------------------------------

TEST(CompressCargo, PanicLayouts) {
    // Both panic layouts are read: the new one puts the message on the lines after "panicked at
    // file:line:col:", while the old one quotes it before the location. A thread id is ignored,
    // and an assertion's left and right values are folded into the message. A test listed twice as
    // FAILED gives one entry. t::current is listed too but already has a block, so no duplicate
    // appears, and listed-only tests come after the block failures.
    Result r = parse(parseCargo,
                     "---- t::current stdout ----\n"
                     "thread 't::current' panicked at src/lib.rs:12:9:\n"
                     "assertion `left == right` failed\n"
                     "  left: 1\n"
                     " right: 2\n"
                     "note: run with `RUST_BACKTRACE=1` environment variable to display a backtrace\n"
                     "---- t::older stdout ----\n"
                     "thread 't::older' panicked at 'called `Option::unwrap()` on a `None` value', src/a.rs:3:5\n"
                     "---- t::with_id stdout ----\n"
                     "thread 't::with_id' (4242) panicked at /r/src/b.rs:7:1:\n\nexplicit panic\n\n"
                     "---- t::side stdout ----\n"
                     "thread 't::side' panicked at src/c.rs:1:1:\n  left: 3\n right: 4\n"
                     "---- t::spawns stdout ----\n"
                     "thread '<unnamed>' panicked at src/d.rs:2:1:\nworker failed\n"
                     "test t::listed ... FAILED\n"
                     "test t::listed ... FAILED\n"
                     "test t::current ... FAILED\n"
                     "test result: FAILED. 0 passed; 6 failed\n"
                     "test result: ok. 1 passed; 0 failed\n");
    EXPECT_TRUE(r.Parsed);
    EXPECT_EQ(r.Failures,
              (std::vector<Failure>{
                  {"t::current", "src/lib.rs", 12, "assertion `left == right` failed: left 1, right 2", {}},
                  {"t::older", "src/a.rs", 3, "called `Option::unwrap()` on a `None` value", {}},
                  {"t::with_id", "src/b.rs", 7, "explicit panic", {}},
                  {"t::side", "src/c.rs", 1, "left: 3: right 4", {}},
                  // A thread the test started panicked: the failure is the test's.
                  {"t::spawns", "src/d.rs", 2, "worker failed", {}},
                  {"t::listed", "", 0, "", {}},
              }));
    // Every "test result:" line is kept, joined with "; ".
    EXPECT_EQ(r.Summary, "test result: FAILED. 0 passed; 6 failed; test result: ok. 1 passed; 0 failed");
}

// The first error's " --> " line follows at once. The second error's arrives four lines later and
// is dropped. Warnings are ignored, and an error code is put in front of the message.
TEST(CompressCargo, CompilerErrorsNeedALocationWithinThreeLines) {
    Result r = parse(parseCargo,
                     "error[E0425]: cannot find value `x` in this scope\n"
                     " --> src/lib.rs:2:5\n"
                     "error: expected one of `;` or `}`\n"
                     "  |\n  |\n  |\n"
                     " --> src/lib.rs:9:1\n"
                     "error: unused import\n  --> /r/src/m.rs:1:5\n"
                     "warning: unused variable\n --> src/lib.rs:4:9\n"
                     "error: could not compile `x` (lib) due to 2 previous errors\n");
    EXPECT_TRUE(r.Parsed);
    EXPECT_TRUE(r.BuildFailed);
    EXPECT_EQ(r.Failures, (std::vector<Failure>{{"", "src/lib.rs", 2, "E0425: cannot find value `x` in this scope", {}},
                                                {"", "src/m.rs", 1, "unused import", {}}}));
    EXPECT_EQ(r.Summary, "error: could not compile `x` (lib) due to 2 previous errors");
}

// A compile error inside a doc test's stdout block fails that test and does not count as a build
// failure.
TEST(CompressCargo, DocTestThatDoesNotCompileIsAFailedTest) {
    Result r = parse(parseCargo,
                     "running 1 test\n"
                     "test src/lib.rs - f (line 3) ... FAILED\n\n"
                     "failures:\n\n"
                     "---- src/lib.rs - f (line 3) stdout ----\n"
                     "error[E0425]: cannot find value `y` in this scope\n"
                     " --> src/lib.rs:4:1\n"
                     "  |\n"
                     "error: aborting due to 1 previous error\n\n"
                     "Couldn't compile the test.\n\n"
                     "failures:\n    src/lib.rs - f (line 3)\n\n"
                     "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out\n");
    EXPECT_TRUE(r.Parsed);
    EXPECT_FALSE(r.BuildFailed);
    // rustdoc places the error in the real file.
    EXPECT_EQ(r.Failures, (std::vector<Failure>{{"src/lib.rs - f (line 3)", "src/lib.rs", 4,
                                                 "E0425: cannot find value `y` in this scope", {}}}));
}

// "could not compile" alone marks a build failure but leaves nothing parsed.
TEST(CompressCargo, OnlyCouldNotCompileFallsBackToTheTail) {
    std::string out = "   Compiling x v0.1.0\nerror: linking with `cc` failed: exit status: 1\nerror: could not compile `x` (lib)\n";
    Result p = parse(parseCargo, out);
    EXPECT_TRUE(p.BuildFailed);
    EXPECT_FALSE(p.Parsed);
    Result r = Compress({"cargo", "test"}, out, "/r");
    EXPECT_FALSE(r.Parsed);
    // The fallback header is just the runner name, and the leading spaces of "Compiling" are
    // trimmed.
    EXPECT_EQ(Text(r),
              "cargo\nCompiling x v0.1.0\nerror: linking with `cc` failed: exit status: 1\nerror: could not compile `x` (lib)\n");
}

// --- jest and vitest ------------------------------------------------------

TEST(CompressJest, BodyLocationAndValues) {
    // A block's first body line is the message, with Expected and Received folded into it. The
    // code frame is skipped, and node_modules frames are passed over, so src/a.test.js:2 is the
    // location. "Test suite failed to run" marks a build failure with no test name. The "Summary
    // of all failing tests" repeat adds no duplicate.
    Result r = parse(parseJest,
                     "FAIL src/a.test.js\n"
                     "  ● suite › adds\n\n"
                     "    expect(received).toBe(expected)\n\n"
                     "    Expected: 3\n    Received: 4\n\n"
                     "      1 | test('adds', () => {\n"
                     "    > 2 |   expect(add(1, 2)).toBe(3);\n"
                     "        |                     ^\n\n"
                     "      at Object.<anonymous> (node_modules/lib/x.js:9:9)\n"
                     "      at Object.<anonymous> (/r/src/a.test.js:2:21)\n"
                     "      at later (/r/src/b.js:5:5)\n\n"
                     "  ● Test suite failed to run\n\n"
                     "    SyntaxError: /r/src/bad.test.js: Unexpected token (3:4)\n\n"
                     "Summary of all failing tests\n"
                     "FAIL src/a.test.js\n  ● suite › adds\n\n    again\n\n"
                     "Test Suites: 1 failed, 1 total\n"
                     "Tests:       1 failed, 1 total\n");
    EXPECT_TRUE(r.Parsed);
    EXPECT_TRUE(r.BuildFailed);
    EXPECT_EQ(r.Failures, (std::vector<Failure>{
                              {"suite › adds", "src/a.test.js", 2, "expect(received).toBe(expected) (expected 3, received 4)", {}},
                              {"", "src/bad.test.js", 3, "SyntaxError: Unexpected token", {}},
                          }));
    EXPECT_EQ(r.Summary, "Test Suites: 1 failed, 1 total; Tests: 1 failed, 1 total");
}

// The Console block under PASS, holding console.log output, yields nothing. Under FAIL, a block
// named Console that holds an assertion is a failure.
TEST(CompressJest, ConsoleOutputIsNoFailureButATestNamedConsoleIs) {
    Result r = parse(parseJest,
                     "PASS src/a.test.js\n"
                     "  ● Console\n\n"
                     "    console.log\n      hello\n\n      at Object.log (src/a.test.js:3:11)\n\n"
                     "FAIL src/b.test.js\n"
                     "  ● Console\n\n"
                     "    expect(received).toBe(expected)\n\n"
                     "      at Object.toBe (src/b.test.js:4:5)\n");
    EXPECT_EQ(r.Failures, (std::vector<Failure>{{"Console", "src/b.test.js", 4, "expect(received).toBe(expected)", {}}}));
}

// A trailing duration ("12ms", "3s") is cut from the name, and the file path is split from the
// test path. The first ❯ frame outside node_modules gives the location; with no frame the line is
// 0.
TEST(CompressJest, VitestLayout) {
    Result r = parse(parseJest,
                     " × src/a.test.ts > math > adds 12ms\n"
                     "AssertionError: expected 4 to be 3\n"
                     " ❯ node_modules/chai/index.js:1:1\n"
                     " ❯ src/a.test.ts:7:20\n"
                     " FAIL  src/b.test.ts > parses 3s\n"
                     "Error: bad\n"
                     " Test Files  2 failed (2)\n"
                     "      Tests  2 failed (2)\n");
    EXPECT_TRUE(r.Parsed);
    EXPECT_EQ(r.Failures, (std::vector<Failure>{{"math > adds", "src/a.test.ts", 7, "AssertionError: expected 4 to be 3", {}},
                                                {"parses", "src/b.test.ts", 0, "Error: bad", {}}}));
    EXPECT_EQ(r.Summary, "Test Files: 2 failed (2); Tests: 2 failed (2)");
}

// --- maven and gradle -----------------------------------------------------

TEST(CompressJVM, Layouts) {
    // Surefire's "[ERROR]   pkg.Class.method:line msg" loses the package and gets Class.java as
    // its file. Gradle's "X > m() FAILED" takes the exception line and the frame in the test's own
    // class (CartTest.java:17, not Other.java). A Kotlin "e:" line is a failure with no test.
    Result r = parse(parseJVM,
                     "[INFO] Tests run: 1, Failures: 0, Errors: 0, Skipped: 0\n"
                     "[ERROR]   com.acme.shop.CartTest.addsItems:42 expected:<1> but was:<2>\n"
                     "CartTest > totals() FAILED\n"
                     "    java.lang.AssertionError: nope\n"
                     "        at com.acme.CartTest.totals(CartTest.java:17)\n"
                     "        at com.acme.Other.run(Other.java:99)\n"
                     "e: /r/src/main/kotlin/App.kt:5:13 Unresolved reference: foo\n"
                     "BUILD FAILED in 2s\n"
                     "3 tests completed, 2 failed\n");
    EXPECT_TRUE(r.Parsed);
    EXPECT_TRUE(r.BuildFailed);  // the Kotlin compiler line
    EXPECT_EQ(r.Failures, (std::vector<Failure>{{"CartTest.addsItems", "CartTest.java", 42, "expected:<1> but was:<2>", {}},
                                                {"CartTest.totals", "CartTest.java", 17, "java.lang.AssertionError: nope", {}},
                                                {"", "src/main/kotlin/App.kt", 5, "Unresolved reference: foo", {}}}));
    EXPECT_EQ(r.Summary, "3 tests completed, 2 failed");  // the last summary wins
}

// Only Maven's compilation marker sets BuildFailed; Gradle's BUILD FAILED and "Compilation failed"
// lines do not.
TEST(CompressJVM, CompileFailureMarkers) {
    struct Case {
        const char* line;
        bool build;
    } cases[] = {
        {"BUILD FAILED", false},
        {"[ERROR] COMPILATION ERROR : ", true},
        {"> Compilation failed; see the compiler error output for details.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(parseJVM, c.line).BuildFailed, c.build) << c.line;
}

// --- lint and type checks ---------------------------------------------------

TEST(CompressLint, ESLintFindingBeforeAnyFileIsIgnored) {
    Result r = parse(parseESLint, "  1:1  error  Stray  some-rule\n/r/a.js\n  2:3  error  Missing  semi\n");
    EXPECT_EQ(r.Failures, (std::vector<Failure>{{"semi", "a.js", 2, "Missing", {}}}));
}

TEST(CompressLint, TscAndRuff) {
    // The summary counts tsc errors.
    Result tsc = parse(parseTSC, "a.ts(1,2): error TS1005: ';' expected.\n");
    EXPECT_EQ(tsc.Summary, "1 error(s)");
    // Empty output counts as parsed, with nothing to report; unrelated text does not.
    EXPECT_TRUE(parse(parseTSC, "").Parsed);
    EXPECT_FALSE(parse(parseTSC, "\n\nsomething else").Parsed);
    // Ruff's "[*]" fix marker is removed, so both messages compare equal.
    Result ruff = parse(parseRuff, "a.py:1:1: F401 [*] `os` imported but unused\nb.py:2:1: F401 `os` imported but unused\n");
    ASSERT_EQ(ruff.Failures.size(), 2u);
    EXPECT_EQ(ruff.Failures[0].Msg, ruff.Failures[1].Msg);
    EXPECT_FALSE(parse(parseRuff, "All checks passed!").Parsed);
}

// --- pytest ------------------------------------------------------------------

TEST(CompressPytest, BlocksJoinedWithShortSummary) {
    // Blocks from the ERRORS and FAILURES sections are matched to short-summary entries
    // ("TestK.test_c[1-x]" to "…::TestK::test_c[1-x]"), which supply the full node id. An entry
    // without a block has no location, and a block without an entry keeps its title and comes
    // last. The location is the last project line (t/test_a.py:20, not dist-packages), and "E"
    // lines give the message. The Interrupted and final result lines make up the summary, without
    // their decoration.
    Result r = parse(parsePytest,
                     "============ ERRORS ============\n"
                     "____ ERROR at teardown of test_b ____\n"
                     "E   OSError: busy\n"
                     "t/test_a.py:9: OSError\n"
                     "============ FAILURES ============\n"
                     "____ TestK.test_c[1-x] ____\n"
                     "E   assert 1 == 2\n"
                     "/usr/lib/python3/dist-packages/lib.py:5: in f\n"
                     "t/test_a.py:20: AssertionError\n"
                     "____ test_lonely ____\n"
                     "E   boom\n"
                     "t/test_b.py:3: Exception\n"
                     "===== short test summary info =====\n"
                     "FAILED t/test_a.py::TestK::test_c[1-x] - assert 1 == 2\n"
                     "ERROR t/test_a.py::test_b - OSError: busy\n"
                     "FAILED t/test_a.py::test_gone\n"
                     "!!!!! Interrupted: 2 errors during collection !!!!!\n"
                     "===== 2 failed, 1 error in 0.12s =====\n");
    EXPECT_TRUE(r.Parsed);
    EXPECT_FALSE(r.BuildFailed);
    EXPECT_EQ(r.Failures, (std::vector<Failure>{{"t/test_a.py::TestK::test_c[1-x]", "t/test_a.py", 20, "assert 1 == 2", {}},
                                                {"t/test_a.py::test_b", "t/test_a.py", 9, "OSError: busy", {}},
                                                {"t/test_a.py::test_gone", "", 0, "", {}},
                                                {"test_lonely", "t/test_b.py", 3, "boom", {}}}));
    EXPECT_EQ(r.Summary, "Interrupted: 2 errors during collection; 2 failed, 1 error in 0.12s");
}

// A library location is used only because no project line exists, and it is relativized like any
// other path.
TEST(CompressPytest, LibraryLocationOnlyWhenNoProjectOne) {
    Result r = parse(parsePytest,
                     "=== FAILURES ===\n"
                     "___ test_x ___\n"
                     "/r/venv/lib/python3.11/site-packages/p.py:7: in g\n"
                     "E   ValueError\n");
    EXPECT_EQ(r.Failures, (std::vector<Failure>{{"test_x", "venv/lib/python3.11/site-packages/p.py", 7, "ValueError", {}}}));
}

// --- every runner: the runner's own count of failed tests ----------------

TEST(CompressGuard, FailedTestsTheSummaryCountsAreNeverDropped) {
    // The placeholder added for failed tests the summary counts but the output does not name.
    const std::string more = "1 more failed test(s) not shown in the output";
    struct Case {
        const char* runner;
        Parser parser;
        std::string output;
        // Failures expected in this order.
        std::vector<Failure> want;
    } cases[] = {
        // Named by the harness's list, then one more it does not name.
        {"cargo", parseCargo,
         "test a ... FAILED\n\nfailures:\n    a\n    b\n\ntest result: FAILED. 0 passed; 3 failed; 0 ignored\n",
         {{"a", "", 0, "", {}}, {"b", "", 0, "", {}}, {"", "", 0, more, {}}}},
        {"jest", parseJest, "FAIL src/a.test.js\n  ● adds\n\n    boom\n\nTests:       2 failed, 2 total\n",
         {{"adds", "src/a.test.js", 0, "boom", {}}, {"", "", 0, more, {}}}},
        {"vitest", parseJest, " FAIL  src/a.test.ts > adds\nError: boom\n      Tests  2 failed (2)\n",
         {{"adds", "src/a.test.ts", 0, "Error: boom", {}}, {"", "", 0, more, {}}}},
        // Verbose mode names both; the block stands for the first.
        {"pytest", parsePytest,
         "t/test_a.py::test_b FAILED [ 50%]\nt/test_a.py::test_c FAILED [100%]\n"
         "=== FAILURES ===\n___ test_b ___\nE   boom\nt/test_a.py:3: Exception\n=== 2 failed in 0.10s ===\n",
         {{"test_b", "t/test_a.py", 3, "boom", {}}, {"t/test_a.py::test_c", "", 0, "", {}}}},
        // Surefire names each failed test; only one has a detail line.
        {"maven", parseJVM,
         "[ERROR] Tests run: 2, Failures: 2, Errors: 0, Skipped: 0, Time elapsed: 0.1 s <<< FAILURE! - in demo.ATest\n"
         "[ERROR] a(demo.ATest)  Time elapsed: 0 s  <<< FAILURE!\n"
         "[ERROR] b(demo.ATest)  Time elapsed: 0 s  <<< FAILURE!\n"
         "[ERROR] Failures: \n[ERROR]   ATest.a:5 boom\n"
         "[ERROR] Tests run: 2, Failures: 2, Errors: 0, Skipped: 0\n",
         {{"ATest.a", "ATest.java", 5, "boom", {}}, {"ATest.b", "", 0, "", {}}}},
        {"gradle", parseJVM, "ATest > a FAILED\n    java.lang.AssertionError at ATest.java:3\n\n2 tests completed, 2 failed\n",
         {{"ATest.a", "ATest.java", 3, "java.lang.AssertionError", {}}, {"", "", 0, more, {}}}},
    };
    // Each parser is run directly, so the count check is proved per parser and not by Compress
    // alone.
    for (const auto& c : cases) {
        Result r = parse(c.parser, c.output);
        EXPECT_TRUE(r.Parsed) << c.runner;
        EXPECT_EQ(r.Failures, c.want) << c.runner;
    }
}

}  // namespace
}  // namespace kov::compress
