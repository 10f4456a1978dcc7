#include "verdict/verdict.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace kov::verdict {

namespace {

constexpr std::string_view kOpening = "judged against the original tree: no unexpected new failures";
constexpr std::string_view kWhole = "judged by the whole check result";

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether the expected-failure list names the test, directly or through its
// module path ("tests/test_a.py::test_b") or its parent.
bool listed(const std::string& name, const std::vector<std::string>& expected) {
    const std::string top = TopLevel(name);
    for (const auto& e : expected) {
        const std::string qualified = "::" + e;
        if (name == e || name.ends_with(qualified) || top == e || top.ends_with(qualified)) return true;
    }
    return false;
}

base::Json list(const std::vector<std::string>& v) {
    base::Json a = base::Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

// Every type but "tests": a change must not break anything and, unless it
// only adds or reshapes code, must fix something that failed.
void changeRule(std::string_view type, Verdict& v) {
    if (!v.NewFailures.empty()) {
        v.Retry = true;
        v.Reason = "new failures that did not fail on the original tree: " + base::join(v.NewFailures, ", ");
    } else if (v.BaseFailures.empty() || !v.Fixed.empty() || type == "feature" || type == "refactor") {
        v.OK = true;
    } else {
        v.Retry = true;
        v.Reason = "nothing fixed: still failing as on the original tree: " + base::join(v.BaseFailures, ", ");
    }
}

// "tests": new tests may fail on the current code when the task expects
// them to; any other new failure goes back to the host without a retry.
void testsRule(const std::vector<std::string>& expected, const Run& candidate, Verdict& v) {
    const NameSet baseSet(v.BaseFailures.begin(), v.BaseFailures.end());
    const NameSet newSet(v.NewFailures.begin(), v.NewFailures.end());
    std::vector<std::string> unexpected;
    for (const auto& key : v.NewFailures) {
        (Expected(key, expected, baseSet, newSet) ? v.Allowed : unexpected).push_back(key);
    }
    v.OK = unexpected.empty();
    if (!v.OK) {
        v.Reason = "new tests fail that are not expected to fail: " + base::join(unexpected, ", ");
        return;
    }
    for (const auto& f : candidate.Res.Failures) {
        if (v.AllowedCases.size() >= kMaxAllowedCases) break;
        if (f.File.empty() || !contains(v.Allowed, compress::Key(f))) continue;
        v.AllowedCases.push_back(f.Test + " " + f.File + ":" + std::to_string(f.Line) + ": " + f.Msg);
    }
}

std::string explanation(const Verdict& v) {
    std::vector<std::string> parts = {std::string(kOpening)};
    if (!v.Fixed.empty()) parts.push_back("fixed: " + base::join(v.Fixed, ", "));
    if (!v.Allowed.empty()) {
        parts.push_back("new tests failing on the current code, as expected: " + base::join(v.Allowed, ", "));
    }
    const auto preExisting = static_cast<int64_t>(v.BaseFailures.size()) - static_cast<int64_t>(v.Fixed.size());
    if (preExisting > 0) parts.push_back(std::to_string(preExisting) + " failure(s) pre-existing on the original tree");
    return base::join(parts, "; ");
}

}  // namespace

std::vector<std::string> Run::keys() const {
    std::vector<std::string> out;
    NameSet seen;
    for (const auto& f : Res.Failures) {
        std::string k = compress::Key(f);
        if (seen.insert(k).second) out.push_back(std::move(k));
    }
    return out;
}

std::string TopLevel(std::string_view name) {
    // A pytest node id keeps its module path ("tests/test_a.py::test_b[1]" →
    // "tests/test_a.py::test_b"); only the test part after it is reduced.
    if (auto sep = name.rfind("::"); sep != std::string_view::npos) {
        return std::string(name.substr(0, sep + 2)) + TopLevel(name.substr(sep + 2));
    }
    auto slash = name.find('/', 1);
    if (slash != std::string_view::npos) return std::string(name.substr(0, slash));
    auto bracket = name.find('[', 1);
    if (bracket != std::string_view::npos) return std::string(name.substr(0, bracket));
    return std::string(name);
}

bool Expected(const std::string& name, const std::vector<std::string>& expected, const NameSet& base,
              const NameSet& fresh) {
    if (listed(name, expected)) return true;
    const std::string top = TopLevel(name);
    if (top != name && base.count(top)) return true;
    // A parent test counts as expected when every one of its own failing
    // sub-tests does.
    const std::string prefix = name + "/";
    bool any = false;
    for (const auto& member : fresh) {
        if (!member.starts_with(prefix)) continue;
        any = true;
        if (!Expected(member, expected, base, fresh)) return false;
    }
    return any;
}

Verdict Judge(std::string_view type, const std::vector<std::string>& expected, const Run& base, const Run& candidate) {
    Verdict v;
    v.BaseFailures = base.keys();
    if (candidate.Res.BuildFailed) {
        v.Mode = "diff";
        v.Retry = true;
        v.Compile = true;
        v.Reason = "the change does not compile";
        return v;
    }
    if (!base.readable() || base.Res.BuildFailed || !candidate.readable()) {
        v.Mode = "whole";
        v.OK = candidate.Passed();
        v.Retry = !v.OK;
        v.Explanation = std::string(kWhole);
        if (!v.OK) {
            v.Reason = "the check failed (judged by the whole result: the original tree did not build or the output "
                       "was not readable)";
        }
        return v;
    }
    v.Mode = "diff";
    const std::vector<std::string> candidateKeys = candidate.keys();
    const NameSet baseSet(v.BaseFailures.begin(), v.BaseFailures.end());
    const NameSet candidateSet(candidateKeys.begin(), candidateKeys.end());
    for (const auto& k : candidateKeys) {
        if (!baseSet.count(k)) v.NewFailures.push_back(k);
    }
    for (const auto& k : v.BaseFailures) {
        if (!candidateSet.count(k)) v.Fixed.push_back(k);
    }
    if (type == "tests") {
        testsRule(expected, candidate, v);
    } else {
        changeRule(type, v);
    }
    v.Explanation = explanation(v);
    return v;
}

Split SplitExpected(const std::vector<std::string>& expected, const Run& run) {
    Split split;
    std::vector<std::string> keys = run.keys();
    if (!run.readable() || run.Res.BuildFailed) {
        split.Unexpected = std::move(keys);
        if (split.Unexpected.empty() && !run.Passed()) split.Unexpected.push_back("(unreadable or failed build)");
        return split;
    }
    const NameSet own(keys.begin(), keys.end());
    for (const auto& k : keys) {
        (Expected(k, expected, {}, own) ? split.Expected : split.Unexpected).push_back(k);
    }
    return split;
}

base::Json Verdict::toJson() const {
    base::Json j;
    j["ok"] = OK;
    j["mode"] = Mode;
    if (Compile) j["compile"] = true;
    if (!Reason.empty()) j["reason"] = Reason;
    j["base_failures"] = list(BaseFailures);
    j["new_failures"] = list(NewFailures);
    j["fixed"] = list(Fixed);
    if (!Allowed.empty()) j["allowed_failures"] = list(Allowed);
    if (!AllowedCases.empty()) j["allowed_cases"] = list(AllowedCases);
    return j;
}

}  // namespace kov::verdict
