// Maven and Gradle output: test failures, the exception line and first
// frame after a Gradle failed test, Java and Kotlin compiler errors in both
// tools' layouts, and the test-count summaries.
#include <cstdint>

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
const RE2& gradleFailedTest() {
    static const auto re = compilePattern(R"(^(\S+) > (.+?)\(\) FAILED$)");
    return *re;
}
const RE2& stackFrame() {
    static const auto re = compilePattern(R"(^\s+at \S+\((\S+\.(?:java|kt)):(\d+)\)$)");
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

}  // namespace

Result parseJVM(Lines lines, const Options& options) {
    Result r;
    size_t latestGradle = SIZE_MAX;  // index of the latest Gradle failed-test failure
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
            continue;
        }
        if (!line.empty() && line[0] >= '0' && line[0] <= '9' && search(gradleSummary(), line, m)) {
            r.Parsed = true;
            r.Summary = std::string(m[1]);
            continue;
        }
        bool mavenError = line.starts_with("[ERROR]");
        if (mavenError && mentionsSource(line) && search(mavenCompilerError(), line, m)) {
            r.BuildFailed = true;
            r.Parsed = true;
            r.Failures.push_back(Failure{{}, relativize(m[1], options.Root), toInt(m[2]), clip(m[3]), {}});
            continue;
        }
        if (mavenError && search(mavenTestFailure(), line, m)) {
            r.Parsed = true;
            std::string_view cls = m[1];
            size_t dot = cls.rfind('.');
            std::string simple(dot == std::string_view::npos ? cls : cls.substr(dot + 1));
            r.Failures.push_back(Failure{simple + "." + std::string(m[2]), simple + ".java", toInt(m[3]), clip(m[4]), {}});
            continue;
        }
        if (line.ends_with("() FAILED") && search(gradleFailedTest(), line, m)) {
            r.Parsed = true;
            Failure f{std::string(m[1]) + "." + std::string(m[2]), {}, 0, {}, {}};
            if (i + 1 < lines.size()) f.Msg = clip(lines[i + 1]);
            r.Failures.push_back(std::move(f));
            latestGradle = r.Failures.size() - 1;
            continue;
        }
        if (latestGradle != SIZE_MAX && r.Failures[latestGradle].File.empty() && !line.empty() && isSpace(line[0]) &&
            search(stackFrame(), line, m)) {
            r.Failures[latestGradle].File = relativize(m[1], options.Root);
            r.Failures[latestGradle].Line = toInt(m[2]);
            continue;
        }
        if (!line.empty() && line[0] != ' ' && line[0] != '\t' && mentionsSource(line) &&
            search(compilerErrorLine(), line, m)) {
            r.BuildFailed = true;
            r.Parsed = true;
            r.Failures.push_back(Failure{{}, relativize(m[1], options.Root), toInt(m[2]), clip(m[3]), {}});
        }
    }
    return r;
}

}  // namespace kov::compress
