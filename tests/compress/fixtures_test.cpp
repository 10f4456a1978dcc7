// The compressor over output captured from the real tools (see
// tests/fixtures/compress/README.md): every failing test, compile error and
// finding the tool printed must come out with its file and line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "compress/compress.hpp"
#include "compress/internal.hpp"
#include "print.hpp"
#include "support/testsupport.hpp"

namespace kov::compress {
namespace {

std::string fixture(const std::string& rel) {
    auto text = base::readFile(test::sourceDir() + "/tests/fixtures/compress/" + rel);
    EXPECT_TRUE(text.ok()) << rel;
    return text.ok() ? *text : std::string();
}

struct Want {
    std::string test;
    std::string file;
    int line;
    std::string msgPart;  // a part of the message
};

// Every wanted failure is present, in this order, and nothing else.
void expectFailures(const Result& r, const std::vector<Want>& want) {
    ASSERT_EQ(r.Failures.size(), want.size()) << Text(r);
    for (size_t i = 0; i < want.size(); ++i) {
        const Failure& f = r.Failures[i];
        EXPECT_EQ(f.Test, want[i].test) << i << "\n" << Text(r);
        EXPECT_EQ(f.File, want[i].file) << i << "\n" << Text(r);
        EXPECT_EQ(f.Line, want[i].line) << i << "\n" << Text(r);
        EXPECT_NE(f.Msg.find(want[i].msgPart), std::string::npos) << i << ": " << f.Msg;
    }
}

std::vector<Want> jestCartFailures() {
    return {
        {"cart › totals prices", "src/cart.test.js", 5, "toBe(expected) // Object.is equality (expected 6, received 7)"},
        {"cart › applies a discount", "src/cart.js", 7, "TypeError: unknown discount code: BROKEN"},
        {"items equal", "src/cart.test.js", 19, "toEqual(expected) // deep equality"},
        {"", "src/syntax.test.js", 4, "SyntaxError: Unexpected token, expected \",\""},
    };
}

TEST(CompressFixtures, GoTest) {
    const std::string packages =
        " in 4 packages; FAIL example.com/shop/broken [build failed]; FAIL example.com/shop/calc; "
        "FAIL example.com/shop/exiter";
    // Without -v go prints no result for a test that passed.
    for (auto [name, counts] : {std::pair{"go/go_test.txt", "3 failed"}, {"go/go_test_v.txt", "3 failed, 3 passed"}}) {
        SCOPED_TRACE(name);
        Result r = Compress({"go", "test", "./..."}, fixture(name), "/tmp/kov-fixtures/go");
        EXPECT_EQ(r.Runner, "go");
        EXPECT_TRUE(r.Parsed);
        EXPECT_TRUE(r.BuildFailed);
        EXPECT_EQ(r.Summary, counts + packages);
        expectFailures(r, {
                              {"TestAdd", "calc_test.go", 7, "Add(2, 2) = 5, want 4"},
                              {"TestDiv", "", 0, ""},
                              {"TestDiv/odd", "calc_test.go", 19, "Div(7, 2) = 3, want 4"},
                              {"TestNth", "calc/calc.go", 10, "panic: runtime error: index out of range [5] with length 3"},
                              {"", "broken/broken_test.go", 6, "undefined: four"},
                              {"", "broken/broken_test.go", 9, "declared but not used"},
                              {"", "vetme/vetme.go", 7, "fmt.Sprintf format %d"},
                              // TestMain exited non-zero after every test passed.
                              {"", "", 0, "FAIL example.com/shop/exiter"},
                          });
        EXPECT_EQ(r.Failures[3].Msg, "panic: runtime error: index out of range [5] with length 3");
        EXPECT_EQ(r.Failures[3].Stack, std::vector<std::string>{"calc/calc_test.go:25 example.com/shop/calc.TestNth"});
        // The parent TestDiv has no message of its own: only its subtest shows.
        std::string text = Text(r);
        EXPECT_EQ(text.find("TestDiv\n"), std::string::npos) << text;
        EXPECT_NE(text.find("TestNth calc/calc.go:10: panic: runtime error"), std::string::npos) << text;
        EXPECT_NE(text.find("  calc/calc_test.go:25 example.com/shop/calc.TestNth\n"), std::string::npos) << text;
    }
}

// Sorted by key, for runners whose layouts list the same failures in a
// different order.
std::vector<Failure> byKey(std::vector<Failure> failures) {
    std::sort(failures.begin(), failures.end(), [](const Failure& a, const Failure& b) { return Key(a) < Key(b); });
    return failures;
}

// Every failure a reader is shown names the file and line the output gave.
void expectEveryShownFailureLocated(const Result& r) {
    for (const Failure* f : Shown(r.Failures)) {
        EXPECT_FALSE(f->File.empty()) << failureLine(*f);
        EXPECT_GT(f->Line, 0) << failureLine(*f);
    }
}

// A module whose tests fail in two of its three packages: sub-tests, a test
// that logs before it fails, two messages from one test, messages that go on
// over several lines (an assertion helper's labelled columns among them), a
// helper marked as such, and a panic.
TEST(CompressFixtures, GoModuleFailingInTwoPackages) {
    const std::string dir = test::sourceDir() + "/tests/fixtures/compress/go/bank";
    const std::string packages = " in 3 packages; FAIL example.com/bank/ledger; FAIL example.com/bank/money";
    struct Case {
        const char* file;
        std::string summary;
    } cases[] = {
        {"go/go_two_packages.txt", "9 failed" + packages},
        {"go/go_two_packages_v.txt", "9 failed, 5 passed, 1 skipped" + packages},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // As if captured in the fixture's own directory, so that the module
        // and the panic's absolute frames are found there.
        Result r = Compress({"go", "test", "./..."}, base::replaceAll(fixture(c.file), "/tmp/kov-fixtures/go-two", dir),
                            dir);
        EXPECT_TRUE(r.Parsed);
        EXPECT_FALSE(r.BuildFailed);
        EXPECT_EQ(r.Summary, c.summary);
        auto parallel = [&](const std::string& account) {
            return Want{"TestParallel/" + account, "ledger/ledger_test.go", 20,
                        "checking " + account + "; Balance(" + account + ") = 3.00, want 3.01"};
        };
        expectFailures(r, {
                              {"TestParallel", "", 0, ""},
                              parallel("cash"),
                              parallel("bank"),
                              {"TestLines", "ledger/lines_test.go", 15,
                               "Lines() mismatch: got: [\"1.00\" \"2.50\"] want: [\"1.00\" \"2.50\" \"0.00\"]"},
                              {"TestLinesEmpty", "ledger/lines_test.go", 21,
                               "Error: Expected value not to be nil. Messages: no amounts should give an empty list"},
                              {"TestPost", "ledger/ledger.go", 12, "panic: assignment to entry in nil map"},
                              {"TestString", "money/money_test.go", 7, "String() = \"-1.-50\", want \"-1.50\""},
                              {"TestSplit", "", 0, ""},
                              {"TestSplit/odd", "money/money_test.go", 29, "Split(100, 3) adds up to 99, want 100"},
                              {"TestSplit/many", "money/money_test.go", 29, "Split(7, 5) adds up to 5, want 7"},
                              {"TestParse", "money/money_test.go", 41,
                               "Parse(12.5) = 1205, want 1250; second complaint about 1205"},
                          });
        // The parents only group their failing sub-tests: one row for each
        // failing test, each with its place.
        EXPECT_EQ(Shown(r.Failures).size(), 9u);
        expectEveryShownFailureLocated(r);
    }
}

// A test that dies of the last exception of a chain ("raise ... from",
// or an exception while handling another) is reported with that one.
TEST(CompressFixtures, PytestChainedExceptions) {
    for (const char* name : {"pytest/pytest_chained.txt", "pytest/pytest_chained_color.txt"}) {
        SCOPED_TRACE(name);
        Result r = Compress({"python3", "-m", "pytest"}, fixture(name), "/tmp/kov-fixtures/pytest/chained");
        EXPECT_TRUE(r.Parsed);
        EXPECT_EQ(r.Summary.substr(0, 22), "5 failed, 1 passed in ");
        const std::string id = "tests/test_catalog.py::";
        expectFailures(r, {
                              {id + "test_first_sku_of_empty_catalog", "stock/catalog.py", 9,
                               "stock.catalog.CatalogError: catalog is empty"},
                              {id + "test_price_of_unknown_sku", "stock/catalog.py", 16,
                               "ValueError: invalid literal for int() with base 10: 'b2'"},
                              {id + "test_load_reads_pairs", "stock/catalog.py", 23, "RuntimeError: bad catalog line"},
                              {id + "test_plain_assert", "tests/test_catalog.py", 19, "AssertionError: assert 5 == 6"},
                              {id + "test_prices[a2-7]", "tests/test_catalog.py", 24, "AssertionError: assert 8 == 7"},
                          });
        for (const auto& f : r.Failures) EXPECT_EQ(f.Msg.find("StopIteration"), std::string::npos) << f.Msg;
    }
}

// Vitest 4 on a TypeScript project: failures in tests, in the code they
// call, in a hook, in suites that do not load (a missing import, a syntax
// error), a time-out, and a thrown string (no stack, so no place). The
// default reporter plain and in colour, and the verbose one, which lists
// every failure with its message before detailing it.
TEST(CompressFixtures, VitestEveryFailureWithItsLine) {
    const std::vector<Failure> want = byKey({
        {"with a broken fixture", "test/hooks.test.ts", 5, "Error: fixture database missing", {}},
        {"", "test/import.test.ts", 2,
         "Error: Cannot find module '../src/missing' imported from /tmp/kov-fixtures/vitest/ledger/test/import.test.ts",
         {}},
        {"", "test/syntax.test.ts", 4, "Error: Transform failed with 1 error:", {}},
        {"balance > sums one account", "test/ledger.test.ts", 12,
         "AssertionError: expected 301 to be 300 // Object.is equality", {}},
        {"balance > is zero for an unknown account", "test/ledger.test.ts", 16,
         "AssertionError: expected 1 to deeply equal +0", {}},
        {"parseAmount > parses 3", "src/ledger.ts", 15, "RangeError: not an amount: \"3\"", {}},
        {"rates > knows the pound", "src/ledger.ts", 23, "Error: no rate for GBP", {}},
        {"rates > answers quickly", "test/ledger.test.ts", 39, "Error: Test timed out in 50ms.", {}},
        {"format > keeps two decimals", "test/ledger.test.ts", 51,
         "AssertionError: expected '12.34' to match object { text: '12.34' }", {}},
        {"format > writes thousands with a separator", "test/ledger.test.ts", 55,
         "AssertionError: expected '1234.56' to be '1,234.56' // Object.is equality", {}},
        {"report header", "test/report.test.ts", 6,
         "AssertionError: expected [ '1.00', '2.50' ] to strictly equal [ '1.00', '2.50', '0.00' ]", {}},
        {"throws a plain string", "test/throws.test.ts", 0, "Unknown Error: out of paper", {}},
        {"compares nested objects", "test/throws.test.ts", 8,
         "AssertionError: expected { id: 1, tags: [ 'a' ] } to deeply equal { id: 1, tags: [ 'b' ] }", {}},
    });
    for (const char* name :
         {"vitest/vitest_ledger.txt", "vitest/vitest_ledger_color.txt", "vitest/vitest_ledger_verbose.txt"}) {
        SCOPED_TRACE(name);
        Result r = Compress({"npx", "vitest", "run"}, fixture(name), "/tmp/kov-fixtures/vitest/ledger");
        EXPECT_EQ(r.Runner, "vitest");
        EXPECT_TRUE(r.Parsed);
        EXPECT_TRUE(r.BuildFailed);  // two suites did not load
        EXPECT_EQ(r.Summary, "Test Files: 6 failed (6); Tests: 10 failed | 4 passed | 1 skipped (15)");
        EXPECT_EQ(byKey(r.Failures), want) << Text(r);
    }
}

TEST(CompressFixtures, GoVet) {
    Result r = Compress({"go", "vet", "./vetme", "./calc"}, fixture("go/go_vet.txt"), "/tmp/kov-fixtures/go");
    EXPECT_TRUE(r.Parsed);
    expectFailures(r, {{"", "vetme/vetme.go", 7, "fmt.Sprintf format %d has arg name of wrong type string"}});
    EXPECT_EQ(Text(r), "go\nvetme/vetme.go:7: fmt.Sprintf format %d has arg name of wrong type string\n");
}

TEST(CompressFixtures, CargoTest) {
    for (const char* name : {"cargo/cargo_test_backtrace.txt", "cargo/cargo_test_no_fail_fast.txt"}) {
        SCOPED_TRACE(name);
        Result r = Compress({"cargo", "test", "--offline"}, fixture(name), "/tmp/kov-fixtures/cargo/ledger");
        EXPECT_TRUE(r.Parsed);
        EXPECT_FALSE(r.BuildFailed);
        ASSERT_GE(r.Failures.size(), 2u);
        EXPECT_EQ(r.Failures[0].Test, "tests::adds");
        EXPECT_EQ(r.Failures[0].File, "src/lib.rs");
        EXPECT_EQ(r.Failures[0].Line, 15);
        EXPECT_EQ(r.Failures[0].Msg, "assertion `left == right` failed: left 5, right 4");
        EXPECT_EQ(r.Failures[1].Test, "tests::first_of_empty");
        EXPECT_EQ(r.Failures[1].File, "src/lib.rs");
        EXPECT_EQ(r.Failures[1].Line, 6);
        EXPECT_EQ(r.Failures[1].Msg, "index out of bounds: the len is 0 but the index is 0");
    }
    Result r = Compress({"cargo", "test"}, fixture("cargo/cargo_test_no_fail_fast.txt"), "/tmp/kov-fixtures/cargo/ledger");
    ASSERT_EQ(r.Failures.size(), 3u);
    EXPECT_EQ(r.Failures[2], (Failure{"integration_adds", "tests/api.rs", 3,
                                      "assertion `left == right` failed: one plus one: left 3, right 2", {}}));
    EXPECT_EQ(r.Summary.substr(0, 30), "test result: FAILED. 1 passed;");
    EXPECT_NE(r.Summary.find("; test result: ok. 0 passed"), std::string::npos);
}

TEST(CompressFixtures, CargoBuildFailed) {
    Result r = Compress({"cargo", "test"}, fixture("cargo/cargo_build_failed.txt"), "/tmp/kov-fixtures/cargo/broken");
    EXPECT_TRUE(r.Parsed);
    EXPECT_TRUE(r.BuildFailed);
    EXPECT_EQ(r.Summary, "error: could not compile `broken` (lib) due to 2 previous errors");
    expectFailures(r, {{"", "src/lib.rs", 3, "E0599: no method named `len` found for type `i32`"},
                       {"", "src/lib.rs", 8, "E0308: mismatched types"}});
}

TEST(CompressFixtures, CargoTestBinaryThatDiedIsAFailure) {
    // The aborted binary lists no failing test and prints no result line,
    // while the other targets pass.
    Result r = Compress({"cargo", "test", "--no-fail-fast"}, fixture("cargo/cargo_crash.txt"),
                        "/tmp/kov-fixtures/cargo/crashy");
    EXPECT_TRUE(r.Parsed);
    expectFailures(r, {{"", "", 0, "test failed, to rerun pass `--lib`"}});
}

TEST(CompressFixtures, CargoFailingDoctestIsNotLost) {
    Result r = Compress({"cargo", "test", "--no-fail-fast"}, fixture("cargo/cargo_doctest.txt"),
                        "/tmp/kov-fixtures/cargo/doccy");
    EXPECT_TRUE(r.Parsed);
    // The doctest runs in a thread named main from a generated file; the
    // failure carries the doc-test's name and the file and line it gives.
    expectFailures(r, {{"tests::doubles", "src/lib.rs", 14, "assertion `left == right` failed: left 6, right 7"},
                       {"src/lib.rs - double (line 3)", "src/lib.rs", 3, "left 4, right 5"}});
}

// Outputs in which failures were lost or misplaced: every failed test the
// runner reports comes out once, at the project location the output gives.
TEST(CompressFixtures, EveryFailureTheRunnerReports) {
    struct Case {
        const char* file;
        std::vector<std::string> argv;
        const char* root;
        bool buildFailed;
        std::string summary;
        std::vector<Want> want;
    };
    const Case cases[] = {
        {"cargo/cargo_cart.txt",
         {"cargo", "test", "--no-fail-fast"},
         "/tmp/kov-fixtures/cargo/cart",
         false,
         "test result: FAILED. 3 passed; 5 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.03s; "
         "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 1.74s",
         {
             {"cart::tests::empty_total_is_zero", "src/cart.rs", 62, "failed: left 0, right 1"},
             // #[should_panic] tests that returned normally.
             {"parse::tests::bad_price_panics", "src/parse.rs", 40, "test did not panic as expected"},
             {"cart::tests::names_in_order", "src/cart.rs", 57, "right [\"ink\", \"pen\"]"},
             {"parse::tests::negative_quantity_panics", "src/parse.rs", 33, "test did not panic as expected"},
             {"parse::tests::price_without_dot", "src/parse.rs", 8, "price needs a dot"},
             {"src/cart.rs - cart::Cart::total (line 19)", "src/cart.rs", 19, "failed: left 300, right 301"},
         }},
        // Gradle 4 with JUnit 4: no "()" after the method; the default
        // exception format gives the test class's frame on the exception line,
        // the full one gives frames, of which the first in the project counts.
        {"gradle/gradle_junit4.txt",
         {"gradle", "test"},
         "/tmp/kov-fixtures/gradle/shop",
         false,
         "4 tests completed, 3 failed",
         {
             {"com.example.shop.CartTest.averageOfEmptyCart", "CartTest.java", 28, "java.lang.ArithmeticException"},
             {"com.example.shop.CartTest.namesInOrder", "CartTest.java", 23, "java.lang.AssertionError"},
             {"com.example.shop.CartTest.namesListed", "CartTest.java", 36, "java.lang.AssertionError"},
         }},
        {"gradle/gradle_junit4_full.txt",
         {"./gradlew", "test"},
         "/tmp/kov-fixtures/gradle/shop",
         false,
         "4 tests completed, 3 failed",
         {
             {"com.example.shop.CartTest.averageOfEmptyCart", "Cart.java", 24, "java.lang.ArithmeticException: / by zero"},
             {"com.example.shop.CartTest.namesInOrder", "CartTest.java", 23, "java.lang.AssertionError"},
             {"com.example.shop.CartTest.namesListed", "CartTest.java", 36, "expected:<[pen, ink]> but was:<[ink, pen]>"},
         }},
        // The error names the project file; the deepest frame is the
        // standard library's ast.py.
        {"pytest/pytest_syntax_error.txt",
         {"python3", "-m", "pytest"},
         "/tmp/kov-fixtures/pytest/orders",
         true,
         "Interrupted: 1 error during collection; 1 error in 1.07s",
         {{"tests/test_orders.py", "tests/test_orders.py", 6, "SyntaxError: invalid syntax"}}},
        // The summary reporter alone prints the failures only below "Summary
        // of all failing tests", or, under its threshold, not at all.
        {"jest/jest_summary_reporter.txt",
         {"npx", "jest", "--ci"},
         "/tmp/kov-fixtures/jest",
         true,
         "Test Suites: 2 failed, 1 passed, 3 total; Tests: 3 failed, 2 passed, 5 total",
         jestCartFailures()},
        {"jest/jest_summary_reporter_short.txt",
         {"npx", "jest", "--ci", "--reporters=summary"},
         "/tmp/kov-fixtures/jest",
         false,
         "Test Suites: 2 failed, 1 passed, 3 total; Tests: 3 failed, 2 passed, 5 total",
         {{"", "", 0, "3 more failed test(s) not shown in the output"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Result r = Compress(c.argv, fixture(c.file), c.root);
        EXPECT_TRUE(r.Parsed);
        EXPECT_EQ(r.BuildFailed, c.buildFailed);
        EXPECT_EQ(r.Summary, c.summary);
        expectFailures(r, c.want);
    }
}

// Build checks: compile errors with file and line, and the run marked as a
// build that failed.
TEST(CompressFixtures, BuildFailures) {
    struct Case {
        const char* file;
        std::vector<std::string> argv;
        const char* root;
        std::string runner;
        std::string summary;
        std::vector<Want> want;
    };
    const std::vector<Want> rustErrors = {{"", "src/lib.rs", 3, "E0599: no method named `len` found for type `i32`"},
                                          {"", "src/lib.rs", 8, "E0308: mismatched types"}};
    const Case cases[] = {
        {"go/go_build.txt",
         {"go", "build", "./..."},
         "/tmp/kov-fixtures/go-app",
         "go",
         "FAIL example.com/app/store [build failed]; FAIL example.com/app/price [build failed]",
         {{"", "store/store.go", 13, "undefined: totl"},
          {"", "store/store.go", 18, "cannot use s[name]"},
          {"", "price/price.go", 8, "declared but not used"},
          {"", "price/price.go", 9, "invalid operation"}}},
        // A package vet could not type-check comes as "vet: " lines.
        {"go/go_vet_broken.txt",
         {"go", "vet", "./..."},
         "/tmp/kov-fixtures/go-app",
         "go",
         "",
         {{"", "store/store.go", 13, "undefined: totl"},
          {"", "store/store.go", 18, "cannot use s[name]"},
          {"", "price/price.go", 9, "invalid operation"}}},
        {"cargo/cargo_build.txt",
         {"cargo", "build"},
         "/tmp/kov-fixtures/cargo/broken",
         "cargo",
         "error: could not compile `broken` (lib) due to 2 previous errors",
         rustErrors},
        // rustc alone: the runner comes from the content.
        {"cargo/rustc_build.txt", {"rustc", "--crate-type=lib", "src/lib.rs"}, "/tmp/kov-fixtures/cargo/broken", "cargo", "", rustErrors},
        // Gradle's plain console runs the task name into the first error.
        {"gradle/gradle_javac.txt",
         {"gradle", "build"},
         "/tmp/kov-fixtures/gradle/broken",
         "gradle",
         "",
         {{"", "src/main/java/com/example/shop/Cart.java", 10, "cannot find symbol"},
          {"", "src/main/java/com/example/shop/Cart.java", 14, "String cannot be converted to int"},
          {"", "src/main/java/com/example/shop/Cart.java", 15, "int cannot be converted to String"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Result r = Compress(c.argv, fixture(c.file), c.root);
        EXPECT_EQ(r.Runner, c.runner);
        EXPECT_TRUE(r.Parsed);
        EXPECT_TRUE(r.BuildFailed);
        EXPECT_EQ(r.Summary, c.summary);
        expectFailures(r, c.want);
    }
    // go vet's own findings are no build failure.
    Result vet = Compress({"go", "vet", "./vetme"}, fixture("go/go_vet.txt"), "/tmp/kov-fixtures/go");
    EXPECT_FALSE(vet.BuildFailed);
}

TEST(CompressFixtures, Pytest) {
    for (const char* name : {"pytest/pytest.txt", "pytest/pytest_q.txt"}) {
        SCOPED_TRACE(name);
        Result r = Compress({"python3", "-m", "pytest"}, fixture(name), "/tmp/kov-fixtures/pytest/inventory");
        EXPECT_EQ(r.Runner, "pytest");
        EXPECT_TRUE(r.Parsed);
        EXPECT_FALSE(r.BuildFailed);
        EXPECT_EQ(r.Summary.substr(0, 28), "5 failed, 3 passed, 1 error ");
        expectFailures(
            r, {
                   {"tests/test_stock.py::test_total", "tests/test_stock.py", 7, "AssertionError: assert 6 == 5"},
                   // The last project location: the library frames of json are skipped.
                   {"tests/test_stock.py::test_load_bad_json", "inventory/stock.py", 9,
                    "JSONDecodeError: Expecting property name"},
                   {"tests/test_stock.py::test_restock_missing", "inventory/stock.py", 21, "KeyError: 'ink'"},
                   {"tests/test_stock.py::TestNames::test_lower", "tests/test_stock.py", 23,
                    "AssertionError: assert 'pen' == 'pen!'"},
                   {"tests/test_stock.py::test_total_param[5-5]", "tests/test_stock.py", 28, "assert 6 == 5"},
                   // A set-up error, matched to its block "ERROR at setup of ...".
                   {"tests/test_stock.py::test_with_warehouse", "tests/test_stock.py", 33,
                    "RuntimeError: warehouse offline"},
               });
    }
}

TEST(CompressFixtures, PytestCollectionError) {
    Result r = Compress({"pytest"}, fixture("pytest/pytest_collection_error.txt"), "/tmp/kov-fixtures/pytest/broken");
    EXPECT_TRUE(r.Parsed);
    EXPECT_TRUE(r.BuildFailed);
    EXPECT_EQ(r.Summary, "Interrupted: 1 error during collection; 1 error in 0.21s");
    expectFailures(r, {{"tests/test_prices.py", "tests/test_prices.py", 3,
                        "ModuleNotFoundError: No module named 'pricing_that_does_not_exist'"}});
    EXPECT_EQ(Text(r),
              "pytest [build failed]: Interrupted: 1 error during collection; 1 error in 0.21s\n"
              "tests/test_prices.py:3: ModuleNotFoundError: No module named 'pricing_that_does_not_exist'\n");
}


TEST(CompressFixtures, Jest) {
    struct Case {
        const char* file;
        std::vector<std::string> argv;
    } cases[] = {
        {"jest/jest.txt", {"npx", "jest", "--ci"}},
        {"jest/jest_verbose.txt", {"npx", "jest", "--ci", "--verbose"}},
        // Failures repeated under "Summary of all failing tests" count once.
        {"jest/jest_summary.txt", {"jest", "--ci"}},
        // argv says npm, the content says jest.
        {"jest/npm_test.txt", {"npm", "test"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Result r = Compress(c.argv, fixture(c.file), "/tmp/kov-fixtures/jest");
        EXPECT_EQ(r.Runner, "jest");
        EXPECT_TRUE(r.Parsed);
        EXPECT_TRUE(r.BuildFailed);  // a suite failed to run
        EXPECT_EQ(r.Summary, "Test Suites: 2 failed, 1 passed, 3 total; Tests: 3 failed, 2 passed, 5 total");
        // The console block of the passing test is no failure.
        expectFailures(r, jestCartFailures());
    }
}

TEST(CompressFixtures, VitestPlainAndColouredAlike) {
    for (const char* name : {"vitest/vitest.txt", "vitest/vitest_color.txt"}) {
        SCOPED_TRACE(name);
        Result r = Compress({"npx", "vitest", "run"}, fixture(name), "/srv/kov-fixtures/vt/cart");
        EXPECT_EQ(r.Runner, "vitest");
        EXPECT_TRUE(r.Parsed);
        EXPECT_TRUE(r.BuildFailed);  // src/syntax.test.js did not load
        EXPECT_EQ(r.Summary, "Test Files: 2 failed | 1 passed (3); Tests: 3 failed | 2 passed (5)");
        expectFailures(r, {
                              // Vite names the place in its "File:" line.
                              {"", "src/syntax.test.js", 1, "Error: Failed to parse source for import analysis"},
                              {"cart > totals prices", "src/cart.test.js", 6, "AssertionError: expected 7 to be 6"},
                              // The first project frame, where the error was thrown.
                              {"cart > applies a discount", "src/cart.js", 7, "TypeError: unknown discount code"},
                              {"items equal", "src/cart.test.js", 19, "to deeply equal"},
                          });
    }
}

TEST(CompressFixtures, VitestUnhandledErrorIsAFailure) {
    // Every test passed, but an error thrown after one fails the run.
    Result r = Compress({"npx", "vitest", "run"}, fixture("vitest/vitest_unhandled.txt"), "/srv/kov-fixtures/vt/unhandled");
    EXPECT_EQ(r.Runner, "vitest");
    EXPECT_TRUE(r.Parsed);
    EXPECT_EQ(r.Summary, "Test Files: 1 passed (1); Tests: 1 passed (1); Errors: 1 error");
    expectFailures(r, {{"", "src/late.test.js", 5, "Error: late failure after the test"}});
}

TEST(CompressFixtures, ESLint) {
    Result r = Compress({"npx", "eslint", "src"}, fixture("eslint/eslint.txt"), "/srv/kov-fixtures/lint/web");
    EXPECT_TRUE(r.Parsed);
    EXPECT_TRUE(r.Grouped);
    EXPECT_EQ(r.Warnings, 2);
    EXPECT_EQ(r.Summary, "✖ 10 problems (8 errors, 2 warnings)");
    expectFailures(r, {
                          {"no-unused-vars", "src/app.js", 3, "'unusedA' is assigned a value but never used"},
                          {"eqeqeq", "src/app.js", 7, "Expected '===' and instead saw '=='"},
                          {"no-undef", "src/app.js", 8, "'missing' is not defined"},
                          {"no-unused-vars", "src/app.js", 10, "'unusedB'"},
                          {"eqeqeq", "src/app.js", 12, "Expected '==='"},
                          {"parse-error", "src/broken.js", 2, "Parsing error: Unexpected keyword 'return'"},
                          {"no-unused-vars", "src/util.js", 2, "'tmp'"},
                          {"eqeqeq", "src/util.js", 3, "Expected '==='"},
                      });
    EXPECT_EQ(Text(r),
              "eslint: ✖ 10 problems (8 errors, 2 warnings)\n"
              "src/app.js: no-unused-vars ×2 — 'unusedA' is assigned a value but never used; lines 3 10\n"
              "src/app.js: eqeqeq ×2 — Expected '===' and instead saw '=='; lines 7 12\n"
              "src/app.js:8: no-undef — 'missing' is not defined\n"
              "src/broken.js:2: parse-error — Parsing error: Unexpected keyword 'return'\n"
              "src/util.js:2: no-unused-vars — 'tmp' is assigned a value but never used\n"
              "src/util.js:3: eqeqeq — Expected '===' and instead saw '=='\n"
              "warnings: 2\n");
}

TEST(CompressFixtures, TypeScriptBothLayouts) {
    std::vector<Want> want = {
        {"TS2322", "src/cart.ts", 7, "Type 'string' is not assignable to type 'number'."},
        {"TS2322", "src/cart.ts", 8, "Type 'string' is not assignable"},
        {"TS2339", "src/cart.ts", 9, "Property 'discount' does not exist on type 'Price'."},
        {"TS2322", "src/money.ts", 10, "Type 'string' is not assignable"},
    };
    Result plain = Compress({"npx", "tsc", "--noEmit"}, fixture("tsc/tsc.txt"), "/srv/kov-fixtures/lint/types");
    EXPECT_TRUE(plain.Parsed);
    EXPECT_EQ(plain.Summary, "4 error(s)");
    expectFailures(plain, want);
    Result pretty = Compress({"npx", "tsc", "--noEmit", "--pretty"}, fixture("tsc/tsc_pretty.txt"), "/srv/kov-fixtures/lint/types");
    EXPECT_TRUE(pretty.Parsed);
    EXPECT_EQ(pretty.Summary, "Found 4 errors in 2 files.");
    expectFailures(pretty, want);
    Result clean = Compress({"npx", "tsc", "--noEmit"}, fixture("tsc/tsc_clean.txt"), "/srv/kov-fixtures/lint/clean");
    EXPECT_TRUE(clean.Parsed);
    EXPECT_TRUE(clean.Failures.empty());
    EXPECT_EQ(Text(clean), "tsc\n");
}

TEST(CompressFixtures, MavenTestFailures) {
    Result r = Compress({"mvn", "-B", "test"}, fixture("maven/mvn_test.txt"), "/tmp/kov-fixtures/maven/calc");
    EXPECT_EQ(r.Runner, "maven");
    EXPECT_TRUE(r.Parsed);
    EXPECT_FALSE(r.BuildFailed);
    EXPECT_EQ(r.Summary, "Tests run: 3, Failures: 1, Errors: 1, Skipped: 0");
    expectFailures(r, {{"CalcTest.addsNumbers", "CalcTest.java", 5, "expected:<5> but was:<4>"},
                       {"CalcTest.dividesByZero", "CalcTest.java", 6, "Arithmetic / by zero"}});
}

TEST(CompressFixtures, MavenCompileError) {
    Result r = Compress({"./mvnw", "test"}, fixture("maven/mvn_compile_error.txt"), "/tmp/kov-fixtures/maven/broken");
    EXPECT_TRUE(r.Parsed);
    EXPECT_TRUE(r.BuildFailed);
    // Maven prints the compiler's errors twice.
    expectFailures(r, {{"", "src/main/java/demo/Calc.java", 4, "cannot find symbol"},
                       {"", "src/main/java/demo/Calc.java", 5, "incompatible types"},
                       {"", "src/main/java/demo/Calc.java", 4, "cannot find symbol"},
                       {"", "src/main/java/demo/Calc.java", 5, "incompatible types"}});
}

TEST(CompressFixtures, Gradle) {
    Result r = Compress({"./gradlew", "test"}, fixture("gradle/gradle_test_full.txt"), "/home/dev/calc");
    EXPECT_EQ(r.Runner, "gradle");
    EXPECT_TRUE(r.Parsed);
    EXPECT_FALSE(r.BuildFailed);  // "BUILD FAILED" alone is no compile failure
    EXPECT_EQ(r.Summary, "3 tests completed, 2 failed");
    // The first frame in the project, not JUnit's own.
    expectFailures(r, {{"CalcTest.addsNumbers", "CalcTest.java", 9,
                        "org.opentest4j.AssertionFailedError: expected: <5> but was: <4>"},
                       {"CalcTest.dividesByZero", "Calc.java", 4, "java.lang.ArithmeticException: / by zero"}});

    Result java = Compress({"gradle", "build"}, fixture("gradle/gradle_compile_java.txt"), "/home/dev/calc");
    EXPECT_TRUE(java.BuildFailed);
    expectFailures(java, {{"", "src/main/java/demo/Calc.java", 4, "cannot find symbol"}});

    Result kotlin = Compress({"gradle", "build"}, fixture("gradle/gradle_compile_kotlin.txt"), "/home/dev/calc");
    EXPECT_TRUE(kotlin.BuildFailed);
    expectFailures(kotlin, {{"", "src/main/kotlin/demo/Calc.kt", 4, "Unresolved reference: c"},
                            {"", "src/main/kotlin/demo/Calc.kt", 5, "Type mismatch"}});
}

TEST(CompressFixtures, Ruff) {
    Result r = Compress({"ruff", "check", "--output-format=concise"}, fixture("ruff/ruff_concise.txt"), "/work");
    EXPECT_TRUE(r.Parsed);
    EXPECT_EQ(r.Summary, "Found 5 errors.");
    expectFailures(r, {{"F401", "app/models.py", 1, "`sys` imported but unused"},
                       {"F401", "app/models.py", 3, "`os` imported but unused"},
                       {"E741", "app/models.py", 10, "Ambiguous variable name"},
                       {"F821", "app/views.py", 7, "Undefined name `request`"},
                       {"F841", "app/views.py", 12, "Local variable `result`"}});
    EXPECT_EQ(r.Failures[0].Msg, "`sys` imported but unused");  // the fixable marker is dropped
    EXPECT_EQ(Text(r),
              "ruff: Found 5 errors.\n"
              "app/models.py: F401 ×2 — `sys` imported but unused; lines 1 3\n"
              "app/models.py:10: E741 — Ambiguous variable name: `l`\n"
              "app/views.py:7: F821 — Undefined name `request`\n"
              "app/views.py:12: F841 — Local variable `result` is assigned to but never used\n");

    Result clean = Compress({"ruff", "check"}, fixture("ruff/ruff_clean.txt"), "/work");
    EXPECT_FALSE(clean.Parsed);
    EXPECT_EQ(Text(clean), "ruff\nAll checks passed!\n");
}

// Whether a run reached its runner's own end, on real runs: those that
// stopped early say why, those that ran to the end (failures or not) are
// complete.
TEST(CompressFixtures, WhetherTheRunReachedItsEnd) {
    struct Case {
        const char* file;
        std::vector<std::string> argv;
        const char* root;
        const char* stopped;  // a part of why; null: complete
    };
    const std::vector<Case> cases = {
        // go: the first package cut short gives the reason.
        {"go/go_early.txt", {"go", "test", "./..."}, "/tmp/kov-fixtures/go-early", "example.com/m/buildbad did not build"},
        {"go/go_timeout.txt", {"go", "test", "./plain"}, "/tmp/kov-fixtures/go-early", "example.com/m/plain timed out"},
        {"go/go_test.txt", {"go", "test", "./..."}, "/tmp/kov-fixtures/go", "did not build"},
        {"go/go_std_v.txt", {"go", "test", "-v", "strings"}, "/tmp/kov-fixtures/go", nullptr},
        {"go/go_vet.txt", {"go", "vet", "./..."}, "/tmp/kov-fixtures/go", nullptr},
        // pytest: collection errors, -x, and a session that ran to its summary.
        {"pytest/pytest_collection_error.txt", {"pytest"}, "/tmp/kov-fixtures/pytest/broken",
         "1 error(s) during collection stopped the session"},
        {"pytest/pytest_syntax_error.txt", {"pytest"}, "/tmp/kov-fixtures/pytest/orders", "during collection"},
        {"pytest/pytest_exitfirst.txt", {"pytest", "-x"}, "/tmp/kov-fixtures/pytest/early",
         "pytest stopped after 1 failure(s)"},
        {"pytest/pytest.txt", {"pytest"}, "/tmp/kov-fixtures/pytest/inventory", nullptr},
        {"pytest/pytest_q.txt", {"pytest", "-q"}, "/tmp/kov-fixtures/pytest/inventory", nullptr},
        {"pytest/pytest_session_fail.txt", {"pytest"}, "/tmp/kov-fixtures/pytest/early", nullptr},
        // cargo: without --no-fail-fast it stops at the first failing target.
        {"cargo/cargo_test_backtrace.txt", {"cargo", "test"}, "/tmp/kov-fixtures/cargo/ledger",
         "cargo stopped at the first failing test target (--lib)"},
        {"cargo/cargo_test_no_fail_fast.txt", {"cargo", "test", "--no-fail-fast"}, "/tmp/kov-fixtures/cargo/ledger",
         nullptr},
        {"cargo/cargo_crash.txt", {"cargo", "test", "--no-fail-fast"}, "/tmp/kov-fixtures/cargo/crashy",
         "a test process crashed (signal: 6, SIGABRT"},
        {"cargo/cargo_build_failed.txt", {"cargo", "test"}, "/tmp/kov-fixtures/cargo/broken", "did not build"},
        // Jest and Vitest: a test file that failed to load ran none of its tests.
        {"jest/jest.txt", {"jest", "--ci"}, "/tmp/kov-fixtures/jest", "src/syntax.test.js failed to load"},
        {"vitest/vitest_load_failed.txt", {"vitest", "run"}, "/tmp/kov-fixtures/vt-early",
         "src/broken.test.js failed to load"},
        {"vitest/vitest_unhandled.txt", {"vitest", "run"}, "/srv/kov-fixtures/vt/unhandled", nullptr},
        // Lint tools run to their end.
        {"eslint/eslint.txt", {"eslint", "src"}, "/srv/kov-fixtures/lint/web", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Result r = Compress(c.argv, fixture(c.file), c.root);
        ASSERT_TRUE(r.Parsed) << Text(r);
        if (!c.stopped) {
            EXPECT_TRUE(r.Complete) << r.Stopped;
            EXPECT_EQ(r.Stopped, "");
            continue;
        }
        EXPECT_FALSE(r.Complete);
        EXPECT_NE(r.Stopped.find(c.stopped), std::string::npos) << r.Stopped;
    }
}

// A run cut short says so to whoever reads its text.
TEST(CompressFixtures, TextSaysWhenARunStoppedEarly) {
    Result r = Compress({"pytest", "-x"}, fixture("pytest/pytest_exitfirst.txt"), "/tmp/kov-fixtures/pytest/early");
    EXPECT_NE(Text(r).find("\nstopped early: pytest stopped after 1 failure(s)"), std::string::npos) << Text(r);
    // The last lines are kept for a failure no parser can name.
    Result session = Compress({"pytest"}, fixture("pytest/pytest_session_fail.txt"), "/tmp/kov-fixtures/pytest/early");
    EXPECT_TRUE(session.Failures.empty());
    ASSERT_EQ(session.LastLines.size(), 3u);
    EXPECT_NE(session.LastLines[1].find("FAIL Required test coverage of 90% not reached"), std::string::npos);
}

}  // namespace
}  // namespace kov::compress
