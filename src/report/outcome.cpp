// A change only counts as a saving if its code survived: judged after the
// fact from the lines its diff added that HEAD still holds.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/git.hpp"
#include "base/strings.hpp"
#include "report/report.hpp"

namespace kov::report {

namespace {

// A change survives when at least this share of its added lines is still in HEAD. For example, 8
// of 10 gives exactly 0.8 and survives.
constexpr double kSurvivalShare = 0.8;

// Drops leading and trailing whitespace and folds inner runs into one space, so re-indented lines
// still match. For example, "  int  x = 1;\t" becomes "int x = 1;".
std::string normLine(std::string_view line) {
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) {
            if (!out.empty()) out += ' ';
            out.append(line.substr(start, i - start));
        }
    }
    return out;
}

void addLine(LineBag& bag, std::string_view line) {
    std::string n = normLine(line);
    // Lines that are empty after folding are never counted, so blank lines do not affect survival.
    if (!n.empty()) ++bag[std::move(n)];
}

LineBag lineBag(std::string_view text) {
    LineBag bag;
    for (std::string_view line : base::split(text, '\n')) addLine(bag, line);
    return bag;
}

struct Case {
    std::string id, diffPath, refHead;
    std::vector<std::string> files;
};

// Input that fails to parse, is not an array, or holds any non-string gives an empty list. With no
// files, nothing is found at HEAD.
std::vector<std::string> fileList(const std::string& filesJSON) {
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(filesJSON, nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& f : j) {
        if (!f.is_string()) return {};
        out.push_back(f.get<std::string>());
    }
    return out;
}

}  // namespace

LineBag AddedLines(std::string_view diff) {
    LineBag bag;
    for (std::string_view line : base::split(diff, '\n')) {
        // Lines starting with "+++" are skipped, which drops the file headers of a unified diff.
        if (line.starts_with("+") && !line.starts_with("+++")) addLine(bag, line.substr(1));
    }
    return bag;
}

kov::Status RecordOutcome(const Context& ctx, journal::DB& db, const std::string& id, bool survived) {
    return db.exec(ctx, "UPDATE changes SET outcome = ? WHERE id = ?", {survived ? 1 : 0, id});
}

// Collects applied changes against their recorded applied_head, and escalated changes with a diff
// against their stopped task's head. It returns how many outcomes it recorded.
kov::Result<int64_t> Resolver::Resolve(const Context& ctx) const {
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", Repo});
        return base::git(ctx, args);
    };
    auto head = git({"rev-parse", "HEAD"});
    // A git failure ends the pass with zero resolved and no error.
    if (!head) return int64_t{0};  // no repository or no commit yet
    const std::string current = base::trim(*head);

    std::vector<Case> cases;
    for (const char* sql :
         {"SELECT id, diff_path, files_json, applied_head FROM changes WHERE status = 'applied' AND outcome IS NULL "
          "AND applied_head <> ''",
          "SELECT c.id, c.diff_path, c.files_json, t.head FROM changes c JOIN tasks t ON t.id = c.task_id\n\t\t\t"
          "WHERE c.status = 'escalate' AND c.outcome IS NULL AND c.diff_path <> '' AND t.stopped_at IS NOT NULL"}) {
        const auto rows = TRY(DB->query(ctx, sql));
        for (const auto& r : rows) cases.push_back(Case{r.text(0), r.text(1), r.text(3), fileList(r.text(2))});
    }

    int64_t resolved = 0;
    for (const Case& c : cases) {
        // With HEAD unchanged the outcome stays NULL and is tried again on a later run.
        if (c.refHead == current) continue;  // nothing committed since
        auto diff = base::readFile(c.diffPath);
        // An unreadable diff is skipped, and the change stays unresolved.
        if (!diff) continue;
        const LineBag added = AddedLines(*diff);
        LineBag atHead;
        for (const std::string& f : c.files) {
            auto text = git({"show", "HEAD:" + f});
            if (!text) continue;  // not in HEAD
            for (auto& [line, n] : lineBag(*text)) atHead[line] += n;
        }
        int64_t total = 0, kept = 0;
        for (const auto& [line, n] : added) {
            total += n;
            auto it = atHead.find(line);
            // A multiset intersection: each added line is kept at most as often as HEAD holds it.
            // For example, 3 added copies with 2 at HEAD keep 2.
            if (it != atHead.end()) kept += std::min(n, it->second);
        }
        // A diff with no added lines counts as fully surviving.
        const double survival = total == 0 ? 1.0 : static_cast<double>(kept) / static_cast<double>(total);
        TRY(RecordOutcome(ctx, *DB, c.id, survival >= kSurvivalShare));
        ++resolved;
    }
    return resolved;
}

}  // namespace kov::report
