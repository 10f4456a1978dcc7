// Task boundaries and the git views of the working tree they use.
#include <charconv>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "engine/engine.hpp"

namespace kov::engine {

namespace {

constexpr std::string_view kLockFiles[] = {"go.sum",      "package-lock.json", "yarn.lock",    "pnpm-lock.yaml",
                                           "Cargo.lock",  "poetry.lock",       "uv.lock",      "Gemfile.lock",
                                           "composer.lock", "Pipfile.lock"};
constexpr std::string_view kGeneratedSuffixes[] = {".pb.go", "_generated.go", ".gen.go", ".min.js", ".min.css", ".snap"};
constexpr std::string_view kVendorDirs[] = {"vendor/", "node_modules/", "dist/"};

std::vector<std::string> decodeList(const std::string& text) {
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& v : j) {
        if (!v.is_string()) return {};
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::string encodeList(const std::vector<std::string>& list) {
    base::Json a = base::Json::array();
    for (const auto& s : list) a.push_back(s);
    return base::writeJson(a);
}

int64_t numberField(std::string_view s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return (ec == std::errc() && p == s.data() + s.size()) ? v : 0;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

Result<std::optional<Task>> readTask(Result<std::optional<journal::Row>> row) {
    auto r = TRY(std::move(row));
    if (!r) return std::optional<Task>();
    Task t;
    t.ID = r->text(0);
    t.Title = r->text(1);
    t.Type = r->text(2);
    t.BaseRev = r->text(3);
    t.ExpectFail = decodeList(r->text(4));
    return std::optional<Task>(std::move(t));
}

}  // namespace

bool CountedPath(std::string_view raw) {
    std::string path = base::replaceAll(std::string(raw), "\\", "/");
    std::string_view p = path;
    auto slash = p.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    for (auto lock : kLockFiles) {
        if (name == lock) return false;
    }
    for (auto suffix : kGeneratedSuffixes) {
        if (name.ends_with(suffix)) return false;
    }
    for (auto dir : kVendorDirs) {
        if (p.starts_with(dir) || base::contains(p, "/" + std::string(dir))) return false;
    }
    return true;
}

Result<TaskReply> Engine::TaskAction(const Context& ctx, const TaskArgs& args) {
    // At most one task per worktree is open: a start reads the open task,
    // closes it and inserts the next, so concurrent task actions take turns.
    std::lock_guard turn(taskMu_);
    if (args.Action == "start") return startTask(ctx, args);
    if (args.Action == "stop") return stopTask(ctx);
    return Error("action must be start or stop, got " + base::quote(args.Action));
}

Result<TaskReply> Engine::startTask(const Context& ctx, const TaskArgs& args) {
    TaskReply reply;
    reply.Repo = Repo;
    reply.Status = "started";
    auto open = TRY(CurrentTask(ctx));
    if (open) {
        TRY(stopTask(ctx));
        reply.Closed = open->ID;
    }
    const std::string head = base::trim(git({"rev-parse", "HEAD"}).valueOr(""));
    const std::string branch = base::trim(git({"rev-parse", "--abbrev-ref", "HEAD"}).valueOr(""));
    reply.TaskID = newID("t_");
    const std::string baseRev = snapshotRev();
    TRY(DB->exec(ctx,
                 "INSERT INTO tasks(id, title, type, size, user, phase, started_at, base_rev, cwd, head, branch, "
                 "exclude, expect_fail)\n\t\tVALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                 {reply.TaskID, args.Title, args.Type.empty() ? "other" : args.Type, args.Size, Cfg.user, Cfg.phase,
                  DB->Millis(), baseRev, Repo, head, branch, args.Test ? "test" : "", encodeList(args.ExpectFail)}));
    return reply;
}

Result<TaskReply> Engine::stopTask(const Context& ctx) {
    TaskReply reply;
    reply.Repo = Repo;
    auto open = TRY(CurrentTask(ctx));
    if (!open) {
        reply.Status = "no open task";
        return reply;
    }
    auto [added, removed] = lineStats(open->BaseRev);
    int64_t delegations = 0, applied = 0;
    auto counts = DB->queryRow(ctx,
                               "SELECT count(*), coalesce(sum(status = 'applied'), 0) FROM changes\n\t\tWHERE task_id "
                               "= ? AND id IN (SELECT change_id FROM routes WHERE decision = 'delegate')",
                               {open->ID});
    if (counts && *counts) {
        delegations = (*counts)->integer(0);
        applied = (*counts)->integer(1);
    }
    const std::string endRev = snapshotRev();
    TRY(DB->exec(ctx, "UPDATE tasks SET stopped_at = ?, end_rev = ?, lines_added = ?, lines_removed = ? WHERE id = ?",
                 {DB->Millis(), endRev, added, removed, open->ID}));
    reply.TaskID = open->ID;
    reply.Status = "stopped";
    reply.LinesAdded = added;
    reply.LinesRemoved = removed;
    reply.Delegations = delegations;
    reply.Applied = applied;
    return reply;
}

void Engine::adoptExpectFail(const Context& ctx, Task* task, const std::vector<std::string>& list) {
    if (!task || !task->ExpectFail.empty() || list.empty()) return;
    if (DB->exec(ctx, "UPDATE tasks SET expect_fail = ? WHERE id = ?", {encodeList(list), task->ID})) {
        task->ExpectFail = list;
    }
}

Result<std::optional<Task>> Engine::CurrentTask(const Context& ctx) {
    return readTask(DB->queryRow(ctx,
                                 "SELECT id, title, type, base_rev, expect_fail FROM tasks\n\t\tWHERE stopped_at IS "
                                 "NULL AND cwd = ? ORDER BY started_at DESC LIMIT 1",
                                 {Repo}));
}

Result<std::optional<Task>> Engine::TaskByID(const Context& ctx, const std::string& id) {
    return readTask(DB->queryRow(ctx, "SELECT id, title, type, base_rev, expect_fail FROM tasks WHERE id = ?", {id}));
}

std::string Engine::snapshotRev() const {
    auto stash = git({"stash", "create"});
    if (stash && !base::trim(*stash).empty()) return base::trim(*stash);
    auto head = git({"rev-parse", "HEAD"});
    return head ? base::trim(*head) : std::string();
}

std::vector<std::string> Engine::untracked() const {
    auto out = git({"ls-files", "-o", "--exclude-standard", "-z"});
    if (!out) return {};
    std::vector<std::string> files;
    for (auto entry : base::split(*out, '\0')) {
        if (entry.empty() || entry.starts_with(".kov/")) continue;
        files.emplace_back(entry);
    }
    return files;
}

std::string Engine::TaskDiff(const std::string& base) const {
    if (base.empty()) return "";
    std::string diff;
    if (auto tracked = git({"diff", "--no-color", "--no-ext-diff", base, "--", ".", ":(exclude).kov"})) diff += *tracked;
    for (const auto& file : untracked()) {
        if (auto added = git({"diff", "--no-color", "--no-index", "--", "/dev/null", file})) diff += *added;
    }
    return diff;
}

std::pair<int64_t, int64_t> Engine::lineStats(const std::string& base) const {
    int64_t added = 0, removed = 0;
    if (!base.empty()) {
        if (auto out = git({"diff", "--numstat", base, "--", ".", ":(exclude).kov"})) {
            for (const auto& line : base::splitLines(base::trim(*out))) {
                auto f = fields(line);
                if (f.size() >= 3 && CountedPath(f[2])) {
                    added += numberField(f[0]);
                    removed += numberField(f[1]);
                }
            }
        }
    }
    for (const auto& file : untracked()) {
        if (!CountedPath(file)) continue;
        if (auto out = git({"diff", "--numstat", "--no-index", "--", "/dev/null", file})) {
            auto f = fields(*out);
            if (!f.empty()) added += numberField(f[0]);
        }
    }
    return {added, removed};
}

}  // namespace kov::engine
