#include "verdict/verdict.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/strings.hpp"

namespace kov::verdict {

namespace {

constexpr std::string_view kOpening = "judged against the original tree: no unexpected new failures";
constexpr std::string_view kWhole = "judged by the whole check result";
// Names in a reason are cut to this many bytes: a test name is whatever the
// suite made of it, and the reason goes into replies and prompts.
constexpr size_t kNameBytes = 120;
// How many names a loop decides between two looks at the context.
constexpr size_t kCheckEvery = 1024;

base::Json list(const std::vector<std::string>& v) {
    base::Json a = base::Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

// Whether the context ended, looked at once every kCheckEvery steps.
Status every(const Context& ctx, size_t step) { return step % kCheckEvery == 0 ? ctx.check() : Status{}; }

// Decides Expected for the names of one run in time linear in their total
// length. The failing tests form a tree by the "/" in their names (a
// sub-test lies under its parent test); walking it from the leaves up gives
// each name whether all the failing tests under it are expected, so a parent
// with tens of thousands of sub-tests is decided in one pass instead of one
// scan of every failure per name.
class Matcher {
public:
    // fresh: the run's failing tests, each once.
    Matcher(const std::vector<std::string>& expected, const NameSet& base, const std::vector<std::string>& fresh)
        : expected_(expected.begin(), expected.end()), base_(base) {
        // Most names are a test and one or two levels under it.
        nodes_.reserve(2 * fresh.size() + 1);
        edges_.reserve(2 * fresh.size());
        nodes_.push_back({});  // the root: no name ends there
        for (const auto& member : fresh) nodes_[make(member)].member = &member;
        // A child is made after its parent, so from the last node back to
        // the first, every node is final when its parent takes it in.
        for (size_t i = nodes_.size(); i-- > 1;) {
            Node& n = nodes_[i];
            if (n.member) n.expected = ownRules(*n.member) || (n.anyBelow && n.allBelow);
            Node& parent = nodes_[n.parent];
            parent.anyBelow = parent.anyBelow || n.anyBelow || n.member;
            parent.allBelow = parent.allBelow && n.allBelow && (!n.member || n.expected);
        }
    }

    bool operator()(const std::string& name) const {
        if (ownRules(name)) return true;
        // A parent test counts as expected when every one of its own
        // failing sub-tests does.
        size_t at = find(name);
        return at != kNone && nodes_[at].anyBelow && nodes_[at].allBelow;
    }

private:
    static constexpr size_t kNone = SIZE_MAX;
    // A "::" suffix is looked up after at most this many of them (a pytest
    // id has a few), so a name made of separators costs linear time too.
    static constexpr int kMostSeparators = 16;

    struct Node {
        size_t parent = 0;
        const std::string* member = nullptr;  // the failing test named by the path to here
        bool expected = false;                // for member
        bool anyBelow = false;                // a failing test lies under this name
        bool allBelow = true;                 // every failing test under it is expected
    };
    struct EdgeHash {
        size_t operator()(const std::pair<size_t, std::string_view>& e) const {
            return std::hash<std::string_view>()(e.second) * 31 + e.first;
        }
    };

    // The node of a name's path ("TestA/sub" is sub under TestA), made
    // where it is missing.
    size_t make(std::string_view name) {
        size_t at = 0;
        forEachPart(name, [&](std::string_view part) {
            auto [it, fresh] = edges_.try_emplace({at, part}, nodes_.size());
            if (fresh) nodes_.push_back(Node{at});
            at = it->second;
            return true;
        });
        return at;
    }
    // The node of a name's path; kNone when no failing test lies on it.
    size_t find(std::string_view name) const {
        size_t at = 0;
        forEachPart(name, [&](std::string_view part) {
            auto it = edges_.find({at, part});
            at = it == edges_.end() ? kNone : it->second;
            return at != kNone;
        });
        return at;
    }
    // Calls visit with each "/"-separated part of a name, in order, while it
    // answers true. Names are split in place: there are tens of thousands.
    template <typename Visit>
    static void forEachPart(std::string_view name, Visit visit) {
        for (;;) {
            const size_t slash = name.find('/');
            if (!visit(name.substr(0, slash)) || slash == std::string_view::npos) return;
            name.remove_prefix(slash + 1);
        }
    }

    // The rules that need no sub-tests: the list names the test or its
    // parent, or the parent failed on the base tree already.
    bool ownRules(const std::string& name) const {
        const std::string top = TopLevel(name);
        return listed(name) || listed(top) || (top != name && base_.count(top));
    }

    // The list names the test itself or through its module path
    // ("tests/test_a.py::test_b" is named by "test_b").
    bool listed(std::string_view name) const {
        if (expected_.count(name)) return true;
        int separators = 0;
        for (size_t sep = name.rfind("::"); sep != std::string_view::npos && separators < kMostSeparators;
             sep = sep == 0 ? std::string_view::npos : name.rfind("::", sep - 1), ++separators) {
            if (expected_.count(name.substr(sep + 2))) return true;
        }
        return false;
    }

    std::unordered_set<std::string_view> expected_;
    const NameSet& base_;
    std::vector<Node> nodes_;
    std::unordered_map<std::pair<size_t, std::string_view>, size_t, EdgeHash> edges_;
};


// Every type but "tests": a change must not break anything and, unless it
// only adds or reshapes code, must fix something that failed.
void changeRule(std::string_view type, Verdict& v) {
    if (!v.NewFailures.empty()) {
        v.Retry = true;
        v.Reason = "new failures that did not fail on the original tree: " + NameList(v.NewFailures);
        v.BriefReason = "new failures that did not fail on the original tree: " +
                        std::to_string(v.NewFailures.size()) + ", in new_failures";
    } else if (v.BaseFailures.empty() || !v.Fixed.empty() || type == "feature" || type == "refactor") {
        v.OK = true;
    } else {
        v.Retry = true;
        v.Reason = "nothing fixed: still failing as on the original tree: " + NameList(v.BaseFailures);
        v.BriefReason = "nothing fixed: still failing as on the original tree: " +
                        std::to_string(v.BaseFailures.size()) + ", in base_failures";
    }
}

// "tests": new tests may fail on the current code when the task expects
// them to; any other new failure goes back to the host without a retry.
Status testsRule(const Context& ctx, const std::vector<std::string>& expected, const Run& candidate, Verdict& v) {
    const NameSet baseSet(v.BaseFailures.begin(), v.BaseFailures.end());
    const Matcher isExpected(expected, baseSet, v.NewFailures);
    std::vector<std::string> unexpected;
    for (size_t i = 0; i < v.NewFailures.size(); ++i) {
        TRY(every(ctx, i));
        const auto& key = v.NewFailures[i];
        (isExpected(key) ? v.Allowed : unexpected).push_back(key);
    }
    v.OK = unexpected.empty();
    if (!v.OK) {
        v.Reason = "new tests fail that are not expected to fail: " + NameList(unexpected);
        v.BriefReason = "new tests fail that are not expected to fail: " + std::to_string(unexpected.size()) +
                        ", the new_failures not in allowed_failures";
        return {};
    }
    const NameSet allowed(v.Allowed.begin(), v.Allowed.end());
    for (const auto& f : candidate.Res.Failures) {
        if (v.AllowedCases.size() >= kMaxAllowedCases) break;
        if (f.File.empty() || !allowed.count(compress::Key(f))) continue;
        v.AllowedCases.push_back(f.Test + " " + f.File + ":" + std::to_string(f.Line) + ": " + f.Msg);
    }
    return {};
}

// Whether a run stopped before its runner's end: code that did not build
// reached none of the tests that need it.
bool cutShort(const Run& r) { return !r.Res.Complete || r.Res.BuildFailed; }

std::string stoppedBecause(const Run& r) {
    return !r.Res.Stopped.empty() ? r.Res.Stopped : r.Res.BuildFailed ? "the code did not build" : "cut short";
}

std::string explanation(const Verdict& v) {
    std::vector<std::string> parts = {std::string(kOpening)};
    if (!v.Fixed.empty()) parts.push_back("fixed: " + NameList(v.Fixed));
    if (!v.Allowed.empty()) {
        parts.push_back("new tests failing on the current code, as expected: " + NameList(v.Allowed));
    }
    const auto preExisting = static_cast<int64_t>(v.BaseFailures.size()) - static_cast<int64_t>(v.Fixed.size());
    if (preExisting > 0) parts.push_back(std::to_string(preExisting) + " failure(s) pre-existing on the original tree");
    return base::join(parts, "; ");
}

}  // namespace

std::string NameList(const std::vector<std::string>& names, size_t most) {
    std::vector<std::string> shown;
    for (size_t i = 0; i < names.size() && i < most; ++i) shown.push_back(base::clipBytes(names[i], kNameBytes));
    std::string out = base::join(shown, ", ");
    if (names.size() > shown.size()) out += " and " + std::to_string(names.size() - shown.size()) + " more";
    return out;
}

std::optional<compress::Failure> Run::unexplained() const {
    if (Passed() || !Res.Failures.empty()) return std::nullopt;
    compress::Failure f;
    f.Test = TimedOut ? "(timed out)" : Exit < 0 ? "(killed by a signal)" : "(exit status " + std::to_string(Exit) + ")";
    // A reply shows a message's first 200 bytes: the lines nearest the end,
    // where the cause usually is (a missing module, a command not found),
    // are the ones kept when not all fit.
    constexpr std::string_view kPrefix = "last lines: ";
    constexpr size_t kMessageBytes = 200;
    std::vector<std::string> kept;
    size_t bytes = kPrefix.size();
    for (size_t i = Res.LastLines.size(); i-- > 0;) {
        bytes += Res.LastLines[i].size() + (kept.empty() ? 0 : 3);
        if (!kept.empty() && bytes > kMessageBytes) break;
        kept.insert(kept.begin(), Res.LastLines[i]);
    }
    if (!kept.empty()) f.Msg = std::string(kPrefix) + base::join(kept, " | ");
    return f;
}

std::vector<compress::Failure> Run::failures() const {
    std::vector<compress::Failure> out = Res.Failures;
    if (auto f = unexplained()) out.push_back(std::move(*f));
    return out;
}

std::vector<std::string> Run::keys() const {
    std::vector<std::string> all;
    all.reserve(Res.Failures.size());
    for (const auto& f : Res.Failures) all.push_back(compress::Key(f));
    // The set looks at the keys in place, so the first of each is marked
    // before any is moved out.
    std::unordered_set<std::string_view> seen;
    seen.reserve(all.size());
    std::vector<bool> first(all.size());
    for (size_t i = 0; i < all.size(); ++i) first[i] = seen.insert(all[i]).second;
    std::vector<std::string> out;
    out.reserve(all.size() + 1);
    for (size_t i = 0; i < all.size(); ++i) {
        if (first[i]) out.push_back(std::move(all[i]));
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
    return Matcher(expected, base, std::vector<std::string>(fresh.begin(), fresh.end()))(name);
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

Result<Verdict> Judge(const Context& ctx, std::string_view type, const std::vector<std::string>& expected,
                      const Run& base, const Run& candidate, const Run* rerun) {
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
    NameSet rerunKeys;
    const bool settled = rerun && rerun->readable() && rerun->Res.Complete && !rerun->unexplained();
    if (rerun) {
        for (auto& k : rerun->keys()) rerunKeys.insert(std::move(k));
    }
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
        } else if (rerunKeys.count(k)) {
            v.BaseFailures.push_back(k);  // it fails on the original tree too
            baseSet.insert(k);
        } else if (settled && named.count(k)) {
            v.NewFailures.push_back(k);
        } else {
            v.Unreached.push_back(k);
        }
    }
    TRY(ctx.check());
    if (type == "tests") {
        // A failure the task expects needs no look at the original tree.
        if (!v.Unreached.empty()) {
            const Matcher isExpected(expected, baseSet, candidateKeys);
            std::erase_if(v.Unreached, [&](const std::string& k) {
                if (!isExpected(k)) return false;
                v.NewFailures.push_back(k);
                return true;
            });
        }
        TRY(testsRule(ctx, expected, candidate, v));
    } else {
        changeRule(type, v);
    }
    v.Explanation = explanation(v);
    if (v.OK && !v.Unreached.empty()) {
        v.OK = false;
        v.Retry = false;  // another attempt cannot tell either
        const std::string why = "the original tree's run stopped early (" + stoppedBecause(base) +
                                "), so whether these failed there too is unknown: ";
        v.Reason = why + NameList(v.Unreached);
    }
    return v;
}

Result<Split> SplitExpected(const Context& ctx, const std::vector<std::string>& expected, const Run& run) {
    Split split;
    std::vector<std::string> keys = run.keys();
    if (!run.readable() || run.Res.BuildFailed) {
        split.Unexpected = std::move(keys);
        return split;
    }
    const NameSet none;
    const Matcher isExpected(expected, none, keys);
    for (size_t i = 0; i < keys.size(); ++i) {
        TRY(every(ctx, i));
        (isExpected(keys[i]) ? split.Expected : split.Unexpected).push_back(keys[i]);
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
