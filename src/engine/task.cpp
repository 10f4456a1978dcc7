// Task boundaries and the git views of the working tree they use.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <charconv>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/lock.hpp"
#include "base/git.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "engine/engine.hpp"
#include "secrets/secrets.hpp"

namespace kov::engine {

namespace {

constexpr std::string_view kLockFiles[] = {"go.sum",      "package-lock.json", "yarn.lock",    "pnpm-lock.yaml",
                                           "Cargo.lock",  "poetry.lock",       "uv.lock",      "Gemfile.lock",
                                           "composer.lock", "Pipfile.lock"};
constexpr std::string_view kGeneratedSuffixes[] = {".pb.go", "_generated.go", ".gen.go", ".min.js", ".min.css", ".snap"};
constexpr std::string_view kVendorDirs[] = {"vendor/", "node_modules/", "dist/"};

constexpr const char* kCurrentTaskSQL =
    "SELECT id, title, type, base_rev, expect_fail FROM tasks\n\t\tWHERE stopped_at IS NULL AND cwd = ? ORDER BY "
    "started_at DESC LIMIT 1";
// How often a task action starts over when others keep changing the open
// task between its git work and its transaction.
constexpr int kTaskTurns = 50;
constexpr const char* kSnapshotMessage = "kov-mcp: the working tree at a task boundary";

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

// Copies the index file with its modification time: git trusts the file
// stamps an index records only when they are older than the index itself,
// so a copy dated now would hide a file changed in the same second.
bool copyIndex(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return false;
    auto bytes = base::readFile(from);
    if (!bytes || !base::writeFile(to, *bytes)) return false;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) == 0) return true;
    (void)base::removeAll(to);
    return false;
}

std::string unknownCounts(const Error& why) { return "line counts unknown: " + why.message(); }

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
    if (args.Action != "start" && args.Action != "stop") {
        return Error("action must be start or stop, got " + base::quote(args.Action));
    }
    // Task actions of every process and thread take turns, so that none
    // redoes its git work for a task another closed meanwhile.
    auto turn = TRY(takeTaskTurn(ctx));
    if (args.Action == "start") return startTask(ctx, args);
    return stopTask(ctx);
}

Result<base::UniqueFd> Engine::takeTaskTurn(const Context& ctx) const {
    const std::string dir = base::joinPath(Repo, ".kov");
    TRY(base::makeIgnoredDir(dir));
    return base::takeLock(ctx, base::joinPath(dir, "tasks.lock"));
}

// The git work of a task boundary runs before its journal transaction (no
// process runs while the journal's connection is held); the transaction then
// writes only if the open task is still the one that work was done for.
// Otherwise something that does not take turns (an older kov-mcp) moved
// first, and the action starts over.
Result<TaskReply> Engine::startTask(const Context& ctx, const TaskArgs& args) {
    TaskReply reply;
    reply.Repo = Repo;
    reply.Status = "started";
    reply.TaskID = newID("t_");
    for (int turn = 0;; ++turn) {
        const auto open = TRY(CurrentTask(ctx));
        const std::string head = base::trim(git(ctx, {"rev-parse", "HEAD"}).valueOr(""));
        const std::string branch = base::trim(git(ctx, {"rev-parse", "--abbrev-ref", "HEAD"}).valueOr(""));
        TRY(ctx.check());
        // One capture ends the open task and begins the new one.
        const auto now = snapshotRev(ctx);
        std::string note = now ? "" : unknownCounts(now.error());
        std::optional<taskEnd> closing;
        if (open) closing = endOf(ctx, *open, now);
        bool moved = false;
        TRY(DB->transaction(ctx, [&](journal::Tx& tx) -> Status {
            const auto current = TRY(readTask(tx.queryRow(kCurrentTaskSQL, {Repo})));
            if (current.has_value() != open.has_value() || (current && current->ID != open->ID)) {
                moved = true;
                return {};
            }
            if (open) TRY(writeEnd(tx, *open, *closing));
            return tx.exec(
                "INSERT INTO tasks(id, title, type, size, user, phase, started_at, base_rev, cwd, head, branch, "
                "exclude, expect_fail, note)\n\t\tVALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                {reply.TaskID, args.Title, args.Type.empty() ? "other" : args.Type, args.Size, Cfg.user, Cfg.phase,
                 DB->Millis(), now.valueOr(""), Repo, head, branch, args.Test ? "test" : "",
                 encodeList(args.ExpectFail), note});
        }));
        if (!moved) {
            if (open) reply.Closed = open->ID;
            reply.Note = note;
            return reply;
        }
        if (turn + 1 >= kTaskTurns) return Error("kov_task: the open task kept changing under other task actions");
    }
}

Result<TaskReply> Engine::stopTask(const Context& ctx) {
    TaskReply reply;
    reply.Repo = Repo;
    for (int turn = 0;; ++turn) {
        const auto open = TRY(CurrentTask(ctx));
        if (!open) {
            reply.Status = "no open task";
            return reply;
        }
        taskEnd end = endOf(ctx, *open, snapshotRev(ctx));
        bool moved = false;
        TRY(DB->transaction(ctx, [&](journal::Tx& tx) -> Status {
            const auto current = TRY(readTask(tx.queryRow(kCurrentTaskSQL, {Repo})));
            if (!current || current->ID != open->ID) {
                moved = true;
                return {};
            }
            return writeEnd(tx, *open, end);
        }));
        if (!moved) {
            reply.TaskID = open->ID;
            reply.Status = "stopped";
            reply.LinesAdded = end.added;
            reply.LinesRemoved = end.removed;
            reply.Delegations = end.delegations;
            reply.Applied = end.applied;
            reply.Note = end.note;
            return reply;
        }
        if (turn + 1 >= kTaskTurns) return Error("kov_task: the open task kept changing under other task actions");
    }
}

taskEnd Engine::endOf(const Context& ctx, const Task& task, const Result<std::string>& now) {
    taskEnd end;
    end.rev = now.valueOr("");
    if (task.BaseRev.empty()) {
        end.note = unknownCounts(Error("the working tree was not captured when the task started"));
    } else if (!now) {
        end.note = unknownCounts(now.error());
    } else if (auto counted = lineStats(ctx, task.BaseRev, *now); !counted) {
        end.note = unknownCounts(counted.error());
    } else {
        end.added = counted->first;
        end.removed = counted->second;
    }
    return end;
}

Status Engine::writeEnd(journal::Tx& tx, const Task& task, taskEnd& end) {
    auto counts = TRY(tx.queryRow("SELECT count(*), coalesce(sum(status = 'applied'), 0) FROM changes\n\t\tWHERE "
                                  "task_id = ? AND id IN (SELECT change_id FROM routes WHERE decision = 'delegate')",
                                  {task.ID}));
    end.delegations = counts ? counts->integer(0) : 0;
    end.applied = counts ? counts->integer(1) : 0;
    // The count columns hold no NULL; the note is what marks them unknown.
    return tx.exec("UPDATE tasks SET stopped_at = ?, end_rev = ?, lines_added = ?, lines_removed = ?, note = ? "
                   "WHERE id = ?",
                   {DB->Millis(), end.rev, end.added.value_or(0), end.removed.value_or(0), end.note, task.ID});
}

void Engine::adoptExpectFail(const Context& ctx, Task* task, const std::vector<std::string>& list) {
    if (!task || !task->ExpectFail.empty() || list.empty()) return;
    if (DB->exec(ctx, "UPDATE tasks SET expect_fail = ? WHERE id = ?", {encodeList(list), task->ID})) {
        task->ExpectFail = list;
    }
}

Result<std::optional<Task>> Engine::CurrentTask(const Context& ctx) {
    return readTask(DB->queryRow(ctx, kCurrentTaskSQL, {Repo}));
}

Result<std::optional<Task>> Engine::TaskByID(const Context& ctx, const std::string& id) {
    return readTask(DB->queryRow(ctx, "SELECT id, title, type, base_rev, expect_fail FROM tasks WHERE id = ?", {id}));
}

Result<std::string> Engine::snapshotRev(const Context& ctx) const {
    // The capture goes through an index of its own, so neither the user's
    // index nor the tree changes. It starts as a copy of the real index,
    // whose file stamps spare git from reading every unchanged file again.
    auto scratch = TRY(base::TempDir::create("kov-index-"));
    const std::string index = base::joinPath(scratch.path(), "index");
    base::GitOptions own;
    own.env = {"GIT_INDEX_FILE=" + index};
    // The exclusion is a wildcard: named literally, an ignored .kov would
    // make git refuse the whole add.
    auto addAll = [&] { return git(ctx, {"add", "-A", "--", ".", ":(exclude)[.]kov/*"}, own); };
    bool copied = false;
    if (auto real = git(ctx, {"rev-parse", "--git-path", "index"})) {
        std::string path = base::trim(*real);
        if (!path.starts_with("/")) path = base::joinPath(Repo, path);
        copied = copyIndex(path, index);
    }
    // A copy git cannot use alone (a split index) gives way to a fresh one.
    if (auto added = addAll(); !added) {
        if (!copied || ctx.done()) return std::move(added).error();
        TRY(base::removeAll(index));
        TRY(addAll());
    }
    const std::string tree = base::trim(TRY(git(ctx, {"write-tree"}, own)));
    const std::string head = base::trim(git(ctx, {"rev-parse", "--verify", "-q", "HEAD"}).valueOr(""));
    if (!head.empty()) {
        // A clean tree is its own commit: no new one is made.
        if (base::trim(git(ctx, {"rev-parse", head + "^{tree}"}).valueOr("")) == tree) return head;
    }
    std::vector<std::string> commit{"commit-tree", tree, "-m", kSnapshotMessage};
    if (!head.empty()) commit.insert(commit.end(), {"-p", head});
    base::GitOptions identity;
    identity.env = {"GIT_AUTHOR_NAME=kov-mcp", "GIT_AUTHOR_EMAIL=kov-mcp@localhost", "GIT_COMMITTER_NAME=kov-mcp",
                    "GIT_COMMITTER_EMAIL=kov-mcp@localhost"};
    return base::trim(TRY(git(ctx, commit, identity)));
}

Result<taskDiff> Engine::TaskDiff(const Context& ctx, const std::string& base) const {
    if (base.empty()) return taskDiff{};
    const std::string now = TRY(snapshotRev(ctx));
    taskDiff d;
    std::vector<std::string> args = {"diff", "--no-color", "--no-ext-diff", base, now, "--", ".", ":(exclude).kov"};
    // Secret files are judged by path, as everywhere else: each changed one
    // is left out by its literal name, so that no wildcard of git's decides.
    const std::string names =
        TRY(git(ctx, {"diff", "--name-only", "-z", "--no-renames", base, now, "--", ".", ":(exclude).kov"}));
    for (auto name : base::split(names, '\0')) {
        if (name.empty() || !secrets::SecretPath(name)) continue;
        d.withheld.emplace_back(name);
        args.push_back(":(exclude,literal)" + std::string(name));
    }
    d.text = TRY(git(ctx, args));
    return d;
}

Result<std::pair<int64_t, int64_t>> Engine::lineStats(const Context& ctx, const std::string& base,
                                                      const std::string& end) const {
    int64_t added = 0, removed = 0;
    const std::string out = TRY(git(ctx, {"diff", "--numstat", base, end, "--", ".", ":(exclude).kov"}));
    for (const auto& line : base::splitLines(base::trim(out))) {
        auto f = fields(line);
        if (f.size() >= 3 && CountedPath(f[2])) {
            added += numberField(f[0]);
            removed += numberField(f[1]);
        }
    }
    return std::pair{added, removed};
}

}  // namespace kov::engine
