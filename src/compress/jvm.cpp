// Maven and Gradle output: test failures, the exception line and first
// frame after a Gradle failed test, Java and Kotlin compiler errors in both
// tools' layouts, and the test-count summaries.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "compress/internal.hpp"

namespace kov::compress {

namespace {

const RE2& compileFailureMarker() {
    static const auto re = compilePattern(R"(COMPILATION ERROR|Compilation failed|BUILD FAILED)");
    return *re;
}
const RE2& mavenSummary() {
    static const auto re = compilePattern(R"(^\[(?:ERROR|WARNING|INFO)\] (Tests run: \d+, Failures: \d+, Errors: \d+.*)$)");
    return *re;
}
const RE2& gradleSummary() {
    static const auto re = compilePattern(R"(^(\d+ tests? completed, \d+ failed.*)$)");
    return *re;
}
const RE2& mavenCompilerError() {
    static const auto re = compilePattern(R"(^\[ERROR\] (\S+\.(?:java|kt)):\[(\d+),\d+\] (.*)$)");
    return *re;
}
const RE2& mavenTestFailure() {
    static const auto re = compilePattern(R"(^\[ERROR\]\s+([\w.$]+)\.(\w+):(\d+) (.*)$)");
    return *re;
}
// JUnit 5 names a test method with "()", JUnit 4 without.
const RE2& gradleFailedTest() {
    static const auto re = compilePattern(R"(^(\S+) > (.+?)(?:\(\))? FAILED$)");
    return *re;
}
// Gradle's default exception format: the exception, then " at " and the
// test class's own frame ("java.lang.AssertionError at CartTest.java:23").
const RE2& shortException() {
    static const auto re = compilePattern(R"(^\s+(\S.*?) at (\S+\.(?:java|kt)):(\d+)$)");
    return *re;
}
const RE2& stackFrame() {
    static const auto re = compilePattern(R"(^\s+at (\S+)\((\S+\.(?:java|kt)):(\d+)\)$)");
    return *re;
}
// Surefire's line for each failed test ("addsNumbers(demo.CalcTest)  Time
// elapsed: 0 s  <<< FAILURE!").
const RE2& surefireFailedTest() {
    static const auto re = compilePattern(R"(^\[ERROR\] (\w+)\(([\w.$]+)\)\s+Time elapsed:.*<<< (?:FAILURE|ERROR)!$)");
    return *re;
}
const RE2& failuresAndErrors() {
    static const auto re = compilePattern(R"(\b(?:Failures|Errors): (\d+))");
    return *re;
}
const RE2& gradleFailedCount() {
    static const auto re = compilePattern(R"(\b(\d+) failed\b)");
    return *re;
}
const RE2& compilerErrorLine() {
    static const auto re =
        compilePattern(R"(^(?:e: (?:file://)?)?(\S+\.(?:java|kt)):(\d+):(?:\d+:?)? (?:error: )?(.*)$)");
    return *re;
}

bool mentionsSource(std::string_view line) {
    return line.find(".java") != std::string_view::npos || line.find(".kt") != std::string_view::npos;
}

// "demo.shop.CartTest" → "CartTest", as Maven names a test.
std::string_view simpleClassName(std::string_view cls) {
    size_t dot = cls.rfind('.');
    return dot == std::string_view::npos ? cls : cls.substr(dot + 1);
}

// Whether a frame's method ("app//org.junit.Assert.fail",
// "java.base@17/java.lang.reflect.Method.invoke") belongs to the runtime, the
// test framework or the build tool rather than to the project: the failure
// is located at the first frame that does not.
bool isLibraryFrame(std::string_view method) {
    size_t slash = method.rfind('/');
    if (slash != std::string_view::npos) method.remove_prefix(slash + 1);
    static constexpr std::string_view kPrefixes[] = {
        "java.",        "javax.",         "jdk.",        "sun.",         "com.sun.",      "kotlin.",
        "org.junit.",   "junit.",         "org.opentest4j.", "org.hamcrest.", "org.assertj.", "org.mockito.",
        "org.gradle.",  "worker.org.gradle.", "org.apache.maven.surefire.",
    };
    for (auto p : kPrefixes) {
        if (method.starts_with(p)) return true;
    }
    return false;
}

// A Gradle task's path run into the compiler's first line by the plain
// console (":compileJava/home/u/src/A.java:3: error: ...") is dropped.
std::string_view withoutTaskPrefix(std::string_view line) {
    if (!line.starts_with(":")) return line;
    size_t slash = line.find('/');
    if (slash == std::string_view::npos) return line;
    for (char c : line.substr(1, slash - 1)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '_' && c != '-') return line;
    }
    return line.substr(slash);
}

}  // namespace

Result parseJVM(Lines lines, const Options& options) {
    Result r;
    size_t latestGradle = SIZE_MAX;  // index of the latest Gradle failed-test failure, while its lines last
    bool locatedInLibrary = false;   // that failure's location is a library frame, kept until a project one
    int stated = 0;                  // failed tests by the tools' own counts
    std::vector<std::string> named;  // failed tests as Surefire lists them
    Match m;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.find("COMPIL") != std::string_view::npos && search(compileFailureMarker(), line)) {
            r.BuildFailed = true;
        }
        if (line.starts_with("[") && line.find("Tests run: ") != std::string_view::npos &&
            search(mavenSummary(), line, m)) {
            r.Parsed = true;
            r.Summary = std::string(m[1]);
            // Each test class has a line of its own ("Time elapsed"); the
            // totals of a module's run do not.
            if (line.find("Time elapsed") == std::string_view::npos) stated += sumOfMatches(failuresAndErrors(), m[1]);
            continue;
        }
        if (!line.empty() && line[0] >= '0' && line[0] <= '9' && search(gradleSummary(), line, m)) {
            r.Parsed = true;
            r.Summary = std::string(m[1]);
            stated += sumOfMatches(gradleFailedCount(), m[1]);
            continue;
        }
        bool mavenError = line.starts_with("[ERROR]");
        if (mavenError && mentionsSource(line) && search(mavenCompilerError(), line, m)) {
            r.BuildFailed = true;
            r.Parsed = true;
            r.Failures.push_back(Failure{{}, relativize(m[1], options.Root), toInt(m[2]), clip(m[3]), {}});
            continue;
        }
        if (mavenError && line.find("<<< ") != std::string_view::npos && search(surefireFailedTest(), line, m)) {
            named.push_back(std::string(simpleClassName(m[2])) + "." + std::string(m[1]));
            continue;
        }
        if (mavenError && search(mavenTestFailure(), line, m)) {
            r.Parsed = true;
            std::string simple(simpleClassName(m[1]));
            r.Failures.push_back(Failure{simple + "." + std::string(m[2]), simple + ".java", toInt(m[3]), clip(m[4]), {}});
            continue;
        }
        if (line.ends_with(" FAILED") && line.find(" > ") != std::string_view::npos &&
            search(gradleFailedTest(), line, m)) {
            r.Parsed = true;
            Failure f{std::string(m[1]) + "." + std::string(m[2]), {}, 0, {}, {}};
            if (i + 1 < lines.size()) {
                std::string_view next = lines[i + 1];
                if (search(shortException(), next, m)) {
                    f.Msg = clip(m[1]);
                    f.File = relativize(m[2], options.Root);
                    f.Line = toInt(m[3]);
                } else {
                    f.Msg = clip(next);
                }
            }
            r.Failures.push_back(std::move(f));
            latestGradle = r.Failures.size() - 1;
            locatedInLibrary = false;
            continue;
        }
        if (latestGradle != SIZE_MAX) {
            if (base::trimSpace(line).empty()) {
                latestGradle = SIZE_MAX;  // the failure's lines end at a blank line
                continue;
            }
            Failure& f = r.Failures[latestGradle];
            if ((f.File.empty() || locatedInLibrary) && isSpace(line[0]) && search(stackFrame(), line, m)) {
                bool library = isLibraryFrame(m[1]);
                if (f.File.empty() || !library) {
                    f.File = relativize(m[2], options.Root);
                    f.Line = toInt(m[3]);
                    locatedInLibrary = library;
                }
                continue;
            }
        }
        std::string_view source = withoutTaskPrefix(line);
        if (!source.empty() && source[0] != ' ' && source[0] != '\t' && mentionsSource(source) &&
            search(compilerErrorLine(), source, m)) {
            r.BuildFailed = true;
            r.Parsed = true;
            r.Failures.push_back(Failure{{}, relativize(m[1], options.Root), toInt(m[2]), clip(m[3]), {}});
        }
    }
    addUnlistedFailures(r, stated, named);
    return r;
}

}  // namespace kov::compress
