// Keeping replies within their token budget, whatever the check printed:
// tens of thousands of failures, test names of any length, a summary over
// hundreds of packages. Lists are cut to their first entries and a count
// of the rest before anything more useful goes: the failures with their
// file and line in a kov_check reply, the diff preview in a kov_delegate one.
#include <algorithm>
#include <functional>
#include <span>

#include "base/strings.hpp"
#include "compress/compress.hpp"
#include "engine/engine.hpp"
#include "tokens/tokens.hpp"

namespace kov::engine {

namespace {

constexpr size_t kReplyTokens = 800;
constexpr size_t kMaxErrors = 20;
// The most entries a reply's list starts with (as many as errors), the
// fewest the budget loop cuts it to before the other steps, and the most
// bytes of one entry.
constexpr size_t kMostListed = 20;
constexpr size_t kFewestListed = 3;
constexpr size_t kEntryBytes = 200;
// A summary may take this share of a reply; the runner's counts come first
// in it and stay.
constexpr size_t kSummaryTokens = 200;

template <typename Reply>
size_t replyTokens(const Reply& reply) {
    return tokens::Count(base::writeJson(reply.toJson()));
}

// One of a reply's lists of names and the count of the entries it leaves
// out.
struct CutList {
    std::vector<std::string>* names;
    int64_t* more;

    void keep(size_t n) const {
        if (names->size() <= n) return;
        *more += static_cast<int64_t>(names->size() - n);
        names->resize(n);
    }
};

// Every entry cut to kEntryBytes and the lists to kMostListed entries.
void startLists(std::span<const CutList> lists) {
    for (const auto& l : lists) {
        l.keep(kMostListed);
        for (auto& name : *l.names) name = base::clipBytes(name, kEntryBytes);
    }
}

// Halves the longest list that has more than `fewest` entries (its first
// entries stay); false when there is none.
bool halveLongest(std::span<const CutList> lists, size_t fewest) {
    const CutList* longest = nullptr;
    for (const auto& l : lists) {
        if (l.names->size() > fewest && (!longest || l.names->size() > longest->names->size())) longest = &l;
    }
    if (!longest) return false;
    longest->keep(std::max(fewest, longest->names->size() / 2));
    return true;
}

// A summary over the budget loses parts from its end (the counts come
// first), then bytes, and says what it left out.
void cutSummary(std::string& summary, const std::function<bool()>& over) {
    if (!over()) return;
    std::vector<std::string> parts;
    for (auto p : base::split(summary, ';')) parts.emplace_back(base::trim(p));
    for (size_t kept = parts.size(); kept > 1 && over();) {
        --kept;
        std::vector<std::string> head(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(kept));
        summary = base::join(head, "; ") + "; … " + std::to_string(parts.size() - kept) + " more";
    }
    const std::string source = summary;
    size_t bytes = source.size();
    while (bytes > 0 && over()) {
        bytes /= 2;
        summary = base::clipBytes(source, bytes) + " (" + std::to_string(source.size() - bytes) + " bytes more)";
    }
}

}  // namespace

void fitErrors(CheckReply& reply, const std::vector<compress::Failure>& failures) {
    reply.Errors.clear();
    for (const compress::Failure* f : compress::Shown(failures)) {
        if (reply.Errors.size() == kMaxErrors) {
            ++reply.MoreErrors;
            continue;
        }
        reply.Errors.push_back({base::clipBytes(f->Test, kEntryBytes), base::clipBytes(f->File, kEntryBytes), f->Line,
                                base::clipBytes(f->Msg, kMaxErrorMsg)});
    }
    std::vector<CutList> lists;
    if (reply.UnexpectedFailures) lists.push_back({&*reply.UnexpectedFailures, &reply.MoreUnexpectedFailures});
    if (reply.ExpectedFailures) lists.push_back({&*reply.ExpectedFailures, &reply.MoreExpectedFailures});
    startLists(lists);

    reply.Stopped = base::clipBytes(reply.Stopped, kEntryBytes);
    // The summary alone gets a share of the budget, so that a long one does
    // not push every failure out.
    cutSummary(reply.Summary, [&] { return tokens::Count(reply.Summary) > kSummaryTokens; });

    const auto over = [&] { return replyTokens(reply) > kReplyTokens; };
    while (over()) {
        if (halveLongest(lists, kFewestListed)) continue;
        if (!reply.Errors.empty()) {
            reply.Errors.pop_back();
            ++reply.MoreErrors;
            continue;
        }
        if (halveLongest(lists, 0)) continue;
        if (reply.Note.size() > kEntryBytes) {
            reply.Note = base::clipBytes(reply.Note, kEntryBytes);
            continue;
        }
        cutSummary(reply.Summary, over);
        break;
    }
}

DelegateReply fitDelegate(DelegateReply r) {
    std::vector<CutList> lists = {{&r.AllowedFailures, &r.MoreAllowedFailures}};
    if (r.NewFailures) lists.push_back({&*r.NewFailures, &r.MoreNewFailures});
    if (r.BaseFailures) lists.push_back({&*r.BaseFailures, &r.MoreBaseFailures});
    if (r.Fixed) lists.push_back({&*r.Fixed, &r.MoreFixed});
    startLists(lists);
    for (auto& c : r.AllowedCases) c = base::clipBytes(c, kEntryBytes);
    cutSummary(r.CheckSummary, [&] { return tokens::Count(r.CheckSummary) > kSummaryTokens; });
    const auto over = [&] { return replyTokens(r) > kReplyTokens; };
    while (over()) {
        if (halveLongest(lists, kFewestListed)) continue;
        if (std::count(r.DiffPreview.begin(), r.DiffPreview.end(), '\n') > 10) {
            auto lines = base::split(r.DiffPreview, '\n');
            std::vector<std::string> head;
            for (size_t i = 0; i < lines.size() / 2; ++i) head.emplace_back(lines[i]);
            r.DiffPreview = base::join(head, "\n");
        } else if (r.AllowedCases.size() >= 4) {
            r.AllowedCases.resize(3);
        } else if (r.Evidence) {
            r.Evidence.reset();
        } else if (!r.DiffPreview.empty()) {
            r.DiffPreview.clear();
        } else if (halveLongest(lists, 0)) {
            continue;
        } else if (!r.AllowedCases.empty()) {
            r.AllowedCases.clear();
        } else if (r.Reason.size() > kEntryBytes) {
            r.Reason = base::clipBytes(r.Reason, kEntryBytes);
        } else if (r.CheckSummary.size() > kEntryBytes) {
            r.CheckSummary = base::clipBytes(r.CheckSummary, kEntryBytes);
        } else {
            break;
        }
    }
    return r;
}

}  // namespace kov::engine
