// kov_delegate requests: validation, file intake, routing, the background
// run with bounded waiting, and polling.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/lock.hpp"
#include "base/strings.hpp"
#include "secrets/secrets.hpp"
#include "tokens/tokens.hpp"

#include "engine/engine.hpp"
#include "engine/store.hpp"

namespace kov::engine {

namespace {

// A zero byte this early makes a file binary.
constexpr size_t kBinaryProbe = 8000;

// Builds a reply with no change id unless one is given, so refusals made before a change row
// exists carry none.
DelegateReply reply(const std::string& repo, std::string status, std::string reason, std::string id = "") {
    DelegateReply r;
    r.Repo = repo;
    r.Status = std::move(status);
    r.ChangeID = std::move(id);
    r.Reason = std::move(reason);
    return r;
}

// Returns an empty string when realpath fails, for example on a missing path; the buffer realpath
// allocates is freed by the unique_ptr.
std::string realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

}  // namespace

// The listener is copied under mu and called outside it. A slow listener therefore does not block
// wait(), which replaces the listener under the same mutex; a null listener drops the message.
void job::report(const std::string& message) {
    Progress to;
    {
        std::lock_guard lock(mu);
        to = listener;
    }
    if (to) to(message);
}

// Backslashes count as separators, so "a\..\b" is caught. Only an exact ".." component matches;
// "..a" does not.
bool hasParentComponent(std::string_view path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    for (auto part : base::split(p, '/')) {
        if (part == "..") return true;
    }
    return false;
}

// The result is a path relative to the root with forward slashes, or an error.
Result<std::string> Engine::normalize(const std::string& path) const {
    if (base::trim(path).empty()) return Error("empty path");
    const std::string root = base::cleanPath(Repo);
    // Absolute paths are taken as given; relative ones are joined to the cleaned repo root before
    // cleaning.
    const std::string full = base::cleanPath(path.front() == '/' ? path : base::joinPath(root, path));
    std::string rel;
    if (full == root) {
        rel = ".";
    } else if (root == "/" ) {
        rel = full.substr(1);
    } else if (full.size() > root.size() && full.compare(0, root.size(), root) == 0 && full[root.size()] == '/') {
        rel = full.substr(root.size() + 1);
    } else {
        rel = "..";
    }
    // ".." in the raw path is refused even when cleaning brings it back inside, as with "a/../b".
    if (rel == ".." || rel.starts_with("../") || hasParentComponent(path)) {
        return Error(path + " is outside the repository");
    }
    std::string slashed = base::replaceAll(rel, "\\", "/");
    const std::string first = std::string(base::split(slashed, '/').front());
    // The first component decides: anything under .git or .kov, or the root itself, is refused.
    if (first == ".git" || first == ".kov" || rel == ".") return Error(path + " is not editable");

    // The first existing path, walking up from the file, must resolve inside.
    const std::string realRoot = realPath(root);
    // Walks up from the file to the first path that exists, so a new file under missing
    // directories is judged by its nearest existing ancestor. That ancestor's real path must be
    // the root or lie under it, which catches a symlinked directory pointing elsewhere. If nothing
    // exists before the root, the walk stops without a verdict.
    for (std::string p = full; p.size() >= root.size(); p = base::cleanPath(p + "/..")) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (p == root) break;
            continue;
        }
        const std::string resolved = realPath(p);
        if (resolved != realRoot && !resolved.starts_with(realRoot + "/")) {
            return Error(path + " points outside the repository");
        }
        break;
    }
    return slashed;
}

// Paths are deduplicated after normalisation, so "a.cpp" and "./a.cpp" give one entry. A missing
// file is accepted with the absent marker and no content, so the model may create it.
Result<std::vector<FileInput>> Engine::readFiles(const std::vector<std::string>& paths) const {
    std::vector<FileInput> files;
    // max_file_kb of 256 gives a limit of 262144 bytes.
    const auto maxBytes = static_cast<int64_t>(Cfg.delegate.max_file_kb) * 1024;
    for (const auto& given : paths) {
        const std::string rel = TRY(normalize(given));
        if (std::any_of(files.begin(), files.end(), [&](const FileInput& f) { return f.Path == rel; })) continue;
        const std::string full = base::joinPath(Repo, rel);
        FileInput in;
        in.Path = rel;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) {
            if (errno != ENOENT) return base::osError("lstat", full, errno);
            in.SHA = std::string(snapshot::kAbsent);
            files.push_back(std::move(in));
            continue;
        }
        // lstat does not follow links, so a symlink is refused here as not being a regular file.
        if (!S_ISREG(st.st_mode)) return Error(rel + " is not a regular file");
        if (st.st_size > maxBytes) {
            return Error(rel + " is larger than " + std::to_string(Cfg.delegate.max_file_kb) + " KB");
        }
        // O_NOFOLLOW makes open fail if the path became a symlink after the lstat above.
        base::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return base::osError("open", full, errno);
        // Reading one byte past the limit catches a file that grew after stat reported its size.
        in.State.Content = TRY(base::readFd(fd.get(), full, static_cast<size_t>(maxBytes) + 1));
        if (static_cast<int64_t>(in.State.Content.size()) > maxBytes) {
            return Error(rel + " is larger than " + std::to_string(Cfg.delegate.max_file_kb) + " KB");
        }
        // find returns npos when there is no NUL byte, which is never below the probe; only a NUL
        // in the first 8000 bytes marks the file as binary.
        if (in.State.Content.find('\0') < kBinaryProbe) return Error(rel + " is binary");
        in.State.Exists = true;
        in.State.Mode = st.st_mode;
        in.SHA = snapshot::ContentSHA(in.State.Content);
        files.push_back(std::move(in));
    }
    return files;
}

// Returns only the first finding, checking the task text first, then each file's path and content
// in order. An empty string means nothing was found.
std::string scanSecrets(const std::string& task, const std::vector<FileInput>& files) {
    if (auto found = secrets::Scan("task text", task); !found.empty()) return found.front().String();
    for (const auto& f : files) {
        if (secrets::SecretPath(f.Path)) return f.Path + " (secret path)";
        if (auto found = secrets::Scan(f.Path, f.State.Content); !found.empty()) return found.front().String();
    }
    return "";
}

Status Engine::insertChange(const Context& ctx, const delegation& d) { return InsertChange(ctx, *DB, Repo, d); }

void Engine::recordRoute(const Context& ctx, const delegation& d, const Route& route) {
    RecordRoute(ctx, *DB, d, route);
}

// A change_id makes this a poll or a forced apply, and the other arguments are ignored. Checks
// that need no change row reply without an id. Once the row is inserted, every return records its
// outcome through finish or the background run, so the row does not stay pending.
Result<DelegateReply> Engine::Delegate(const Context& ctx, int64_t callTokens, const DelegateArgs& args,
                                       const Progress& progress) {
    if (!args.ChangeID.empty()) {
        if (args.ForceApply) return forceApply(ctx, args.ChangeID, callTokens);
        return poll(ctx, args.ChangeID, progress);
    }
    if (Cfg.phase == "baseline") return reply(Repo, "self", "baseline period");
    if (base::trim(args.Task).empty() || args.Files.empty()) {
        return reply(Repo, "escalate", "task and files are required");
    }
    if (args.Check.empty()) return reply(Repo, "self", "no check: delegating without a check does not pay off");
    auto check = Cfg.checks.find(args.Check);
    if (check == Cfg.checks.end()) return notWhitelisted(args.Check);
    if (!Unapproved.empty()) return reply(Repo, "escalate", Unapproved);
    if (!Cfg.Consented(Repo)) {
        return reply(Repo, "escalate",
                     "no Gonka consent for this repository (consent.gonka and consent.repos in .kov/agent.yaml)");
    }
    auto files = readFiles(args.Files);
    if (!files) return reply(Repo, "escalate", "refused: " + files.error().message());
    if (std::string found = scanSecrets(args.Task, *files); !found.empty()) {
        return reply(Repo, "escalate", "secret detected: " + found);
    }

    delegation d;
    d.task = TRY(CurrentTask(ctx));
    d.id = newID("c_");
    d.args = args;
    d.check = check->second;
    d.files = std::move(*files);
    d.callTokens = callTokens;
    // The type comes from the request, else the current task, else "other".
    d.typ = !args.Type.empty() ? args.Type : d.task && !d.task->Type.empty() ? d.task->Type : "other";
    if (d.task) adoptExpectFail(ctx, &*d.task, args.ExpectFail);
    // The request's expected failures come first, then the task's, with duplicates removed and
    // order kept.
    for (const auto& list : {args.ExpectFail, d.task ? d.task->ExpectFail : std::vector<std::string>{}}) {
        for (const auto& name : list) {
            if (std::find(d.expect.begin(), d.expect.end(), name) == d.expect.end()) d.expect.push_back(name);
        }
    }
    // The run's claim is taken before the row says "pending": a poll from
    // another process that finds the row pending and the claim free knows
    // the run's process is gone.
    auto owner = std::make_shared<base::UniqueFd>(TRY(claim(ctx, d.id)));
    TRY(insertChange(ctx, d));

    Subtask st;
    st.Task = args.Task;
    st.Check = args.Check;
    st.Type = d.typ;
    st.EstLines = args.EstLines;
    st.HostConfidence = args.HostConfidence;
    for (const auto& f : d.files) st.Files.push_back({f.Path, f.State.Content, f.State.Exists});
    const Route route = Router->route(ctx, st);
    recordRoute(ctx, d, route);
    if (progress) progress(route.Delegate ? "routed: delegating to the model" : "routed: do it yourself");

    const Context record = Context::background();
    if (!route.Delegate) {
        DelegateReply r = reply(Repo, "self", route.Reason, d.id);
        r.Q = route.Q;
        r.QStar = route.QStar;
        finish(record, d.id, r);
        return r;
    }
    if (!Client) {
        DelegateReply r = reply(Repo, "escalate", "fuel unavailable: " + keyErr, d.id);
        finish(record, d.id, r);
        return r;
    }
    if (auto available = Client->Available(); !available) {
        DelegateReply r = reply(Repo, "escalate", "fuel unavailable: " + available.error().message(), d.id);
        finish(record, d.id, r);
        return r;
    }

    // The job is registered before the run starts, so a poll arriving at once finds it in memory.
    auto j = std::make_shared<job>();
    d.progress = j;
    {
        std::lock_guard lock(mu_);
        jobs_[d.id] = j;
    }
    background([this, d, route, j, owner](const Context& runCtx) {
        DelegateReply r;
        try {
            r = runDelegation(runCtx, d, route);
        } catch (const std::exception& e) {
            r = reply(Repo, "escalate", std::string("internal error: ") + e.what(), d.id);
        }
        // A run the shutdown (a signal, or the host closing the input) cut
        // short ends with whatever step it was in failing on the
        // cancellation; the host, polling from the next server, learns what
        // really happened.
        if (ctx_.done() && r.Status != "applied") {
            r = interrupted(d.id, "the server restarted");
        }
        r.Explore = route.Explore;
        finish(Context::background(), d.id, r);
        owner->reset();  // the journal has the outcome: the change is free
        // The final report goes out before the listener is cleared, so a host still waiting gets
        // the outcome as progress too.
        if (r.Status == "applied") {
            j->report("applied: " + base::join(r.FilesChanged, ", "));
        } else {
            j->report(r.Status + ": " + r.Reason);
        }
        {
            std::lock_guard lock(j->mu);
            j->reply = r;
            j->done = true;
            j->listener = nullptr;
        }
        j->cv.notify_all();
        // The job leaves the map once its reply is stored; a later poll reads the journal.
        std::lock_guard lock(mu_);
        jobs_.erase(d.id);
    });
    return wait(ctx, d.id, j, progress);
}

DelegateReply Engine::wait(const Context& ctx, const std::string& id, const std::shared_ptr<job>& j,
                           const Progress& progress) {
    // wait_s is clamped to zero. At zero the call returns the reply if the job is already done,
    // and otherwise "pending" at once.
    const auto limit = std::chrono::duration<double>(std::max(0.0, Cfg.delegate.wait_s));
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
    // Cancelling the caller's context notifies under j->mu, so the notification cannot fall
    // between the predicate check and the sleep.
    auto wake = ctx.onCancel([j] {
        std::lock_guard lock(j->mu);
        j->cv.notify_all();
    });
    std::unique_lock lock(j->mu);
    if (!j->done && progress) j->listener = progress;
    j->cv.wait_until(lock, until, [&] { return j->done || ctx.done(); });
    if (j->done) return j->reply;
    // When returning "pending", the listener is removed so later reports do not go to a call that
    // has already returned.
    if (j->listener && progress) j->listener = nullptr;
    return reply(Repo, "pending", "still working; call kov_delegate again with change_id", id);
}

// The reason points to force_apply only when a diff file for the change exists.
DelegateReply Engine::interrupted(const std::string& id, const std::string& why) const {
    DelegateReply r = reply(Repo, "escalate", "delegation interrupted: " + why, id);
    if (base::pathExists(diffPath(id))) {
        r.DiffPath = rel(diffPath(id));
        r.Reason += "; its diff is kept: review it and force_apply with change_id if it is right";
    }
    return r;
}

// An in-process job is waited on first. Otherwise the journal row is read, but only for a change
// that belongs to this worktree.
Result<DelegateReply> Engine::poll(const Context& ctx, const std::string& id, const Progress& progress) {
    std::shared_ptr<job> j;
    {
        std::lock_guard lock(mu_);
        if (auto it = jobs_.find(id); it != jobs_.end()) j = it->second;
    }
    if (j) return wait(ctx, id, j, progress);
    const std::string sql = "SELECT status, reply_json FROM changes WHERE id = ? AND worktree = ?";
    auto row = DB->queryRow(ctx, sql, {id, Repo});
    if (!row.ok() || !*row) return Error("unknown change_id " + base::quote(id));
    std::string status = (*row)->text(0);
    if (status == "pending") {
        // The run belongs to the process that started it, which holds the
        // change's claim until the journal has its outcome. Only a claim
        // nobody holds means that process is gone.
        auto vacant = base::tryLock(claimPath(id));
        if (vacant.ok() && !*vacant) {
            return reply(Repo, "pending", "still working in another kov-mcp process; call kov_delegate again with change_id",
                         id);
        }
        // The row is read again because the owner may have recorded its outcome and released the
        // claim between the first read and the lock attempt.
        row = DB->queryRow(ctx, sql, {id, Repo});
        if (!row.ok() || !*row) return Error("unknown change_id " + base::quote(id));
        status = (*row)->text(0);
    }
    if (status == "pending") {
        // A row still pending with its claim free has lost its run; it is recorded as interrupted
        // so later polls read that outcome.
        DelegateReply r = interrupted(id, "the server restarted");
        finish(Context::background(), id, r);
        return r;
    }
    if (auto stored = DelegateReply::fromJson((*row)->text(1))) return *stored;
    // A stored reply that does not parse falls back to the bare status and id.
    DelegateReply r;
    r.Repo = Repo;
    r.Status = status;
    r.ChangeID = id;
    return r;
}

}  // namespace kov::engine
