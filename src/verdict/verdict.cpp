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

// Whether a run stopped before its runner's end: code that did not build
// reached none of the tests that need it.
bool cutShort(const Run& r) { return !r.Res.Complete || r.Res.BuildFailed; }

std::string stoppedBecause(const Run& r) {
    return !r.Res.Stopped.empty() ? r.Res.Stopped : r.Res.BuildFailed ? "the code did not build" : "cut short";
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

std::optional<compress::Failure> Run::unexplained() const {
    if (Passed() || !Res.Failures.empty()) return std::nullopt;
    compress::Failure f;
    f.Test = TimedOut ? "(timed out)" : Exit < 0 ? "(killed by a signal)" : "(exit status " + std::to_string(Exit) + ")";
    if (!Res.LastLines.empty()) f.Msg = "last lines: " + base::join(Res.LastLines, " | ");
    return f;
}

std::vector<compress::Failure> Run::failures() const {
    std::vector<compress::Failure> out = Res.Failures;
    if (auto f = unexplained()) out.push_back(std::move(*f));
    return out;
}

std::vector<std::string> Run::keys() const {
    std::vector<std::string> out;
    NameSet seen;
    for (const auto& f : Res.Failures) {
        std::string k = compress::Key(f);
        if (seen.insert(k).second) out.push_back(std::move(k));
    }
    if (auto f = unexplained()) out.push_back(compress::Key(*f));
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

std::vector<compress::Failure> Unsettled(const Run& base, const Run& candidate) {
    if (!cutShort(base) || !base.readable() || !candidate.readable() || candidate.Res.BuildFailed) return {};
    const std::vector<std::string> baseKeys = base.keys();
    const NameSet baseSet(baseKeys.begin(), baseKeys.end());
    std::vector<compress::Failure> out;
    NameSet seen;
    for (const auto& f : candidate.Res.Failures) {
        std::string k = compress::Key(f);
        if (!baseSet.count(k) && seen.insert(k).second) out.push_back(f);
    }
    return out;
}

Verdict Judge(std::string_view type, const std::vector<std::string>& expected, const Run& base, const Run& candidate,
              const Run* rerun) {
    Verdict v;
    v.BaseFailures = base.keys();
    if (candidate.Res.BuildFailed) {
        v.Mode = "diff";
        v.Retry = true;
        v.Compile = true;
        v.Reason = "the change does not compile";
        return v;
    }
    if (!base.readable() || !candidate.readable()) {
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
    // A base run cut short never reached some tests: a candidate failure it
    // does not list is new only when a re-run on the original tree, one
    // that itself reached its end, shows the test passing there.
    std::vector<std::string> rerunKeys;
    const bool settled = rerun && rerun->readable() && rerun->Res.Complete && !rerun->unexplained();
    if (rerun) rerunKeys = rerun->keys();
    NameSet named;  // keys that are test names, which a re-run can select
    for (const auto& f : candidate.Res.Failures) {
        if (!f.Test.empty()) named.insert(f.Test);
    }
    NameSet baseSet(v.BaseFailures.begin(), v.BaseFailures.end());
    const NameSet candidateSet(candidateKeys.begin(), candidateKeys.end());
    for (const auto& k : v.BaseFailures) {
        if (!candidateSet.count(k)) v.Fixed.push_back(k);
    }
    for (const auto& k : candidateKeys) {
        if (baseSet.count(k)) continue;
        if (!cutShort(base)) {
            v.NewFailures.push_back(k);
        } else if (contains(rerunKeys, k)) {
            v.BaseFailures.push_back(k);  // it fails on the original tree too
            baseSet.insert(k);
        } else if (settled && named.count(k)) {
            v.NewFailures.push_back(k);
        } else {
            v.Unreached.push_back(k);
        }
    }
    if (type == "tests") {
        // A failure the task expects needs no look at the original tree.
        std::erase_if(v.Unreached, [&](const std::string& k) {
            if (!Expected(k, expected, baseSet, candidateSet)) return false;
            v.NewFailures.push_back(k);
            return true;
        });
        testsRule(expected, candidate, v);
    } else {
        changeRule(type, v);
    }
    v.Explanation = explanation(v);
    if (v.OK && !v.Unreached.empty()) {
        v.OK = false;
        v.Retry = false;  // another attempt cannot tell either
        v.Reason = "the original tree's run stopped early (" + stoppedBecause(base) +
                   "), so whether these failed there too is unknown: " + base::join(v.Unreached, ", ");
    }
    return v;
}

Split SplitExpected(const std::vector<std::string>& expected, const Run& run) {
    Split split;
    std::vector<std::string> keys = run.keys();
    if (!run.readable() || run.Res.BuildFailed) {
        split.Unexpected = std::move(keys);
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
    if (!Unreached.empty()) j["unreached"] = list(Unreached);
    return j;
}

}  // namespace kov::verdict
