// Running only some tests of a check again: the check's command line with
// the runner's own way of selecting tests by name added.
#include <algorithm>
#include <sys/stat.h>

#include "base/files.hpp"
#include "compress/compress.hpp"
#include "compress/internal.hpp"

namespace kov::compress {

namespace {

std::string_view lastElement(std::string_view arg) {
    size_t slash = arg.rfind('/');
    return slash == std::string_view::npos ? arg : arg.substr(slash + 1);
}

ptrdiff_t indexOf(const std::vector<std::string>& argv, std::string_view word, size_t from = 0) {
    for (size_t i = from; i < argv.size(); ++i) {
        if (lastElement(argv[i]) == word) return static_cast<ptrdiff_t>(i);
    }
    return -1;
}

// A regular expression that matches the text literally (RE2 and JavaScript
// read these escapes alike).
std::string literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(R"(\.^$|?*+()[]{}/)").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string anyOf(const std::vector<std::string>& names) {
    std::vector<std::string> escaped;
    for (const auto& n : names) escaped.push_back(literal(n));
    std::string joined;
    for (size_t i = 0; i < escaped.size(); ++i) joined += (i ? "|" : "") + escaped[i];
    return "^(?:" + joined + ")$";
}

void addUnique(std::vector<std::string>& list, std::string s) {
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

// go test -run takes a pattern per level of sub-tests; selecting the
// top-level tests runs their sub-tests too, whose results then decide.
std::optional<std::vector<std::string>> selectGo(std::vector<std::string> argv, const std::vector<std::string>& tests) {
    if (indexOf(argv, "test") < 0) return std::nullopt;  // go vet, go build
    std::vector<std::string> tops;
    for (const auto& t : tests) addUnique(tops, t.substr(0, t.find('/')));
    // A later -run wins over the check's own; -args hands the rest to the
    // test binary.
    ptrdiff_t args = indexOf(argv, "-args");
    auto at = args < 0 ? argv.end() : argv.begin() + args;
    argv.insert(at, {"-run", anyOf(tops)});
    return argv;
}

bool isPathIn(const std::string& dir, const std::string& arg) {
    struct stat st {};
    return ::stat((arg.starts_with("/") ? arg : base::joinPath(dir, arg)).c_str(), &st) == 0;
}

// pytest takes node ids ("tests/test_a.py::test_b[1]"). Paths the check
// names would run their whole files too, so they go; --maxfail=0 undoes a
// -x, which would stop at the first selected test that fails.
std::optional<std::vector<std::string>> selectPytest(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& tests, const std::string& dir) {
    ptrdiff_t runner = indexOf(argv, "pytest");
    if (runner < 0) runner = indexOf(argv, "py.test");
    if (runner < 0) return std::nullopt;
    std::vector<std::string> out(argv.begin(), argv.begin() + runner + 1);
    for (size_t i = static_cast<size_t>(runner) + 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (!a.starts_with("-") && isPathIn(dir, a)) continue;
        out.push_back(a);
    }
    out.push_back("--maxfail=0");
    for (const auto& t : tests) {
        if (t.find("::") == std::string::npos) return std::nullopt;
        out.push_back(t);
    }
    return out;
}

// cargo test hands the names after "--" to every test binary; --exact
// makes them whole names, --no-fail-fast runs every target.
std::optional<std::vector<std::string>> selectCargo(std::vector<std::string> argv,
                                                   const std::vector<std::string>& tests) {
    if (indexOf(argv, "test") < 0) return std::nullopt;
    auto dashes = std::find(argv.begin(), argv.end(), "--");
    if (std::find(argv.begin(), dashes, "--no-fail-fast") == dashes) {
        dashes = argv.insert(dashes, "--no-fail-fast") + 1;
    }
    if (dashes == argv.end()) argv.push_back("--");
    for (const auto& t : tests) argv.push_back(t);
    argv.push_back("--exact");
    return argv;
}

// Jest and Vitest -t match a test's full name: its describe blocks and its
// own name joined by blanks (the output joins them with " › " or " > ").
std::optional<std::vector<std::string>> selectJest(std::vector<std::string> argv,
                                                  const std::vector<std::string>& tests) {
    std::vector<std::string> names;
    for (const auto& t : tests) {
        std::string full = t;
        for (std::string_view sep : {" › ", " > "}) {
            for (size_t at; (at = full.find(sep)) != std::string::npos;) full.replace(at, sep.size(), " ");
        }
        addUnique(names, full);
    }
    // npm passes arguments to the script only after "--".
    if (!argv.empty() && lastElement(argv.front()) == "npm" && std::find(argv.begin(), argv.end(), "--") == argv.end()) {
        argv.push_back("--");
    }
    argv.push_back("-t");
    argv.push_back(anyOf(names));
    return argv;
}

}  // namespace

std::optional<std::vector<std::string>> SelectTests(const std::vector<std::string>& argv, std::string_view runner,
                                                    const std::vector<std::string>& tests, const std::string& dir) {
    if (tests.empty() || argv.empty()) return std::nullopt;
    if (std::any_of(tests.begin(), tests.end(), [](const std::string& t) { return t.empty(); })) return std::nullopt;
    if (runner == "go") return selectGo(argv, tests);
    if (runner == "pytest") return selectPytest(argv, tests, dir);
    if (runner == "cargo") return selectCargo(argv, tests);
    if (runner == "jest" || runner == "vitest") return selectJest(argv, tests);
    return std::nullopt;
}

}  // namespace kov::compress
