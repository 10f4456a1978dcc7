#include <ctime>
#include <map>
#include <optional>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "cli/cli.hpp"
#include "cli/tabwriter.hpp"

namespace kov::cli {

namespace {

constexpr int64_t kRecheckAfterMs = 604800LL * 1000;
constexpr const char* kNoTasks = "no tasks yet: the host starts one with kov_task start\n";

// Unix milliseconds in local time with the strftime format.
std::string localTime(int64_t ms, const char* format) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

struct taskRow {
    std::string id, title, typ, size, user, phase, exclude;
    int64_t started = 0;
    std::optional<int64_t> stopped;
    int64_t added = 0, removed = 0;
    bool countsKnown = true;  // false when git could not measure the task
    std::vector<std::string> verdicts;
    int64_t firstObserve = 0;
    bool rechecked = false;

    // What remains to be done for the task at the given time.
    std::string next(int64_t nowMs) const {
        if (!exclude.empty()) return "excluded (" + exclude + ")";
        if (!stopped) return "open";
        if (firstObserve == 0) return "observe";
        if (rechecked) return "done";
        const int64_t due = firstObserve + kRecheckAfterMs;
        if (nowMs < due) return "recheck " + localTime(due, "%Y-%m-%d");
        return "recheck due";
    }
};

}  // namespace

Status tasks(const Values& values, const Flags&, const Args&, Env& env) {
    std::string root = TRY(repo(values));
    // Listing writes nothing, so it works where .kov is read-only, and a
    // repository without a journal gets none.
    auto opened = openJournal(root, journal::DB::Access::ReadOnly);
    if (!opened && base::is(opened.error(), base::kNotExist)) {
        *env.Stdout << kNoTasks;
        return {};
    }
    auto db = TRY(std::move(opened));
    const auto ctx = Context::background();

    auto rows = TRY(db->query(ctx,
                              "SELECT id, title, type, size, user, phase, exclude, started_at, stopped_at, "
                              "lines_added, lines_removed\n\t\tFROM tasks ORDER BY started_at"));
    std::vector<taskRow> list;
    std::map<std::string, size_t> byID;
    for (const auto& r : rows) {
        taskRow t;
        t.id = r.text(0);
        t.title = r.text(1);
        t.typ = r.text(2);
        t.size = r.text(3);
        t.user = r.text(4);
        t.phase = r.text(5);
        t.exclude = r.text(6);
        t.started = r.integer(7);
        t.stopped = r.optInteger(8);
        t.added = r.integer(9);
        t.removed = r.integer(10);
        byID[t.id] = list.size();
        list.push_back(std::move(t));
    }

    // Tasks whose line counts could not be taken carry a note; a journal
    // from before notes has none to read.
    if (auto unknown = db->query(ctx, "SELECT id FROM tasks WHERE note != ''")) {
        for (const auto& r : *unknown) {
            if (auto it = byID.find(r.text(0)); it != byID.end()) list[it->second].countsKnown = false;
        }
    }

    auto observations = TRY(db->query(ctx, "SELECT task_id, ts, verdict, kind FROM observations ORDER BY ts, id"));
    for (const auto& o : observations) {
        auto it = byID.find(o.text(0));
        if (it == byID.end()) continue;
        taskRow& t = list[it->second];
        std::string shown = o.text(2);
        if (o.text(3) == "recheck") {
            t.rechecked = true;
            shown = "recheck " + shown;
        } else if (t.firstObserve == 0) {
            t.firstObserve = o.integer(1);
        }
        t.verdicts.push_back(std::move(shown));
    }

    if (list.empty()) {
        *env.Stdout << kNoTasks;
        return {};
    }
    const int64_t now = db->Millis();
    TabWriter w(*env.Stdout, 0, 2, ' ');
    w.write("TASK\tSTARTED\tTYPE\tUSER\tPHASE\tLINES\tREVIEW\tNEXT\tTITLE\n");
    // Every cell the journal supplies is shown with its control characters
    // escaped: titles come from the host as they were sent.
    auto cell = base::escapeControls;
    for (const auto& t : list) {
        const std::string lines = t.countsKnown ? fmt::format("+{} -{}", t.added, t.removed) : "unknown";
        w.write(fmt::format("{}\t{}\t{}-{}\t{}\t{}\t{}\t{}\t{}\t{}\n", cell(t.id),
                            localTime(t.started, "%Y-%m-%d %H:%M"), cell(t.typ), cell(t.size), cell(t.user),
                            cell(t.phase), lines, cell(base::join(t.verdicts, ",")), cell(t.next(now)),
                            cell(t.title)));
    }
    if (!w.flush()) return Error("write: standard output failed");
    return {};
}

}  // namespace kov::cli
