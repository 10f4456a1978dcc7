// The engine: one per repository, it carries every tool call from request to
// reply and owns the configuration, the journal handle, the model client,
// the transistor, the router and the background work.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/git.hpp"
#include "calib/pair.hpp"
#include "calib/platt.hpp"
#include "config/config.hpp"
#include "engine/belief.hpp"
#include "engine/records.hpp"
#include "gonka/client.hpp"
#include "gonka/transistor.hpp"
#include "journal/journal.hpp"
#include "prices/prices.hpp"
#include "patch/parse.hpp"
#include "router/router.hpp"
#include "secrets/values.hpp"
#include "snapshot/snapshot.hpp"
#include "verdict/verdict.hpp"
#include "workcopy/workcopy.hpp"

namespace kov::engine {

using Subtask = router::Subtask;
using Route = router::Route;

// The delegate-or-self decision.
class Router {
public:
    virtual ~Router() = default;
    virtual router::Route route(const Context& ctx, const Subtask& st) = 0;
};

// Delegates everything: the engine's router until the wiring installs the
// learned one.
class AlwaysDelegate : public Router {
public:
    router::Route route(const Context& ctx, const Subtask& st) override;
};

struct EngineOptions {
    std::string Repo;
    config::Config Cfg;
    journal::DB* DB = nullptr;
    std::shared_ptr<engine::Router> Router;    // absent: AlwaysDelegate
    std::shared_ptr<gonka::HttpClient> HTTP;   // absent: the client's own
    std::string BaseURL;                       // overrides the provider's base_url
    std::string APIKey;                        // overrides the key variable
    // Why the settings that need the user's approval do not take effect (Cfg
    // then holds their built-in values); empty when they do. No model
    // provider is contacted then.
    std::string Unapproved;
    base::Clock Now;                           // absent: the system clock
    gonka::SleepFunc Sleep;                    // absent: the client's own
};

// What a task's stop records.
struct taskEnd {
    std::string rev;                     // the working tree at the stop
    std::optional<int64_t> added, removed;  // unknown when note says why
    int64_t delegations = 0, applied = 0;
    std::string note;
};

// A task's diff, and the changed files left out of it because they are
// under the secret masks (by path, in git's order).
struct taskDiff {
    std::string text;
    std::vector<std::string> withheld;
};

// One run of a check: what the verdict reads, plus the full output.
struct checkRun : verdict::Run {
    std::string Output;
    int64_t OutputTokens = -1;  // tokens of Output when counted, else -1
};

// A gate_cache row as read back.
struct gateState {
    std::string status;
    std::optional<double> raw;
    std::string note;
    int64_t ts = 0;
};

// What the gate contributes to a check's belief.
struct gateAnswer {
    std::optional<double> raw;  // the transistor's answer, when cached
    bool pending = false;       // its question runs in the background
    std::string note;
};

// A delegation whose background run has not finished yet.
struct job {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;      // raised exactly once, after reply is written
    DelegateReply reply;
    Progress listener;      // the call waiting on the run, if it asked for progress

    // Passes a step of the run to the call that waits on it, if any.
    void report(const std::string& message);
};

// One accepted delegation, as the run carries it.
struct delegation {
    std::string id;
    DelegateArgs args;
    config::Check check;
    std::string typ;
    std::vector<std::string> expect;  // expected failing tests: the request's, then the task's
    std::vector<FileInput> files;
    std::optional<Task> task;
    int64_t callTokens = 0;
    std::shared_ptr<job> progress;  // where the run reports its steps; may be null
    void report(const std::string& message) const {
        if (progress) progress->report(message);
    }
};

// What the coder attempts leave for the decision.
struct attemptState {
    double usd = 0;
    int64_t attempts = 0;
    std::string diff;            // the last candidate's canonical diff
    base::StateMap states;      // the listed files after the last candidate
    verdict::Verdict verdict;
    checkRun candidate;
    std::string lastErr;
};

// Background tasks in flight, so Close can wait for them.
class WaitGroup {
public:
    void add();
    void done();
    void wait();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t count_ = 0;
};

class Engine {
public:
    static Result<std::unique_ptr<Engine>> New(EngineOptions opts);
    ~Engine();

    // Cancels all background work and waits for it.
    void Close();

    // Runs fn as a background task with a 30-minute limit.
    void background(std::function<void(const Context&)> fn);

    static std::string newID(std::string_view prefix);
    // git in Repo with paths unquoted; a diff's exit status 1 (differences
    // found) is success.
    Result<std::string> git(const Context& ctx, const std::vector<std::string>& args,
                            const base::GitOptions& opts = {}) const;
    // The path relative to Repo with forward slashes, or unchanged outside it.
    std::string rel(const std::string& path) const;
    // A journal write whose failure must not fail the call it records: the
    // error goes to standard error, where the host keeps the server's log.
    void tryWrite(const Context& ctx, std::string_view sql, const std::vector<journal::Arg>& args);
    Result<std::optional<changeRow>> loadChange(const Context& ctx, const std::string& id);
    void finish(const Context& ctx, const std::string& id, const DelegateReply& reply);
    // (input, output, cache read) of the host model, dollars per token.
    std::tuple<double, double, double> hostRates() const;
    double RemainingTurns(const Context& ctx) const;
    void recordToolCall(const Context& ctx, const std::string& ref, const std::string& tool, int64_t callTokens,
                        int64_t resultTokens);

    // Tasks.
    Result<TaskReply> TaskAction(const Context& ctx, const TaskArgs& args);
    Result<std::optional<Task>> CurrentTask(const Context& ctx);
    Result<std::optional<Task>> TaskByID(const Context& ctx, const std::string& id);
    void adoptExpectFail(const Context& ctx, Task* task, const std::vector<std::string>& list);
    // What changed from the base revision to the working tree now, as it may
    // be sent to a model: without the files under the secret masks.
    Result<taskDiff> TaskDiff(const Context& ctx, const std::string& base) const;
    // Counted lines added and removed between two revisions.
    Result<std::pair<int64_t, int64_t>> lineStats(const Context& ctx, const std::string& base,
                                                  const std::string& end) const;
    // A commit of the whole working tree (tracked changes and untracked,
    // not ignored files), made without touching the index or the tree; HEAD
    // itself when the tree is clean.
    Result<std::string> snapshotRev(const Context& ctx) const;

    // Checks and the readiness gate.
    Result<CheckReply> Check(const Context& ctx, const std::string& name, const std::string& taskID,
                             int64_t callTokens, const Progress& progress = {});
    // Runs the check in the repository, or in a work copy shown at the
    // repository's path (copy null: in place), and compresses its output;
    // countTokens also counts the whole output, beside the compression.
    Result<checkRun> runCheck(const Context& ctx, const workcopy::Copy* copy, const std::vector<std::string>& argv,
                              int64_t timeoutS, bool countTokens = false);
    std::string TaskRef(const Context& ctx, const std::string& taskID);
    Result<std::optional<Task>> taskFor(const Context& ctx, const std::string& taskID);
    std::optional<gateState> lookupGate(const Context& ctx, const std::string& key);
    std::string gateBlocker(const std::string& diff) const;
    bool startGate(const std::string& key, const std::string& taskID, const std::string& question);
    void startTaskGate(const Context& ctx, const Task& task, const std::string& check, bool passed);
    gateAnswer gateSignal(const Context& ctx, const std::optional<Task>& task, const std::string& check, bool passed,
                          const std::string& detail);
    Result<calib::Belief> belief(const Context& ctx, const std::string& check, const std::string& type, bool passed,
                                 std::optional<double> answer, const std::vector<std::string>& skipped);
    // "check %q is not in the whitelist; allowed: %s"
    Error notWhitelisted(const std::string& name) const;

    // Delegation.
    Result<DelegateReply> Delegate(const Context& ctx, int64_t callTokens, const DelegateArgs& args,
                                   const Progress& progress = {});
    DelegateReply wait(const Context& ctx, const std::string& id, const std::shared_ptr<job>& j,
                       const Progress& progress);
    Result<DelegateReply> poll(const Context& ctx, const std::string& id, const Progress& progress);
    Result<std::vector<FileInput>> readFiles(const std::vector<std::string>& paths) const;
    Result<std::string> normalize(const std::string& path) const;
    Status insertChange(const Context& ctx, const delegation& d);
    void recordRoute(const Context& ctx, const delegation& d, const Route& route);
    DelegateReply runDelegation(const Context& ctx, const delegation& d, const Route& route);
    std::pair<std::optional<DelegateReply>, attemptState> attempts(const Context& ctx, const delegation& d,
                                                                    const workcopy::Copy& copy, const checkRun& base);
    // The named failures of a candidate run again on the unchanged files in
    // the copy, by the runner's own selection of tests; none when the runner
    // cannot select tests by name or the run could not be made.
    std::optional<checkRun> rerunOnBase(const Context& ctx, const delegation& d, const workcopy::Copy& copy,
                                        const checkRun& base, const std::vector<compress::Failure>& failures);
    Result<std::string> callCoder(const Context& ctx, const std::string& prompt, double& usd);
    Result<std::pair<base::StateMap, std::string>> applyAttempt(const Context& ctx, const workcopy::Copy& copy,
                                                                  const std::string& diff,
                                                                  const std::vector<patch::FilePatch>& patches,
                                                                  const base::StateMap& base);
    // What is withheld from a candidate's output before a prompt shows it:
    // the environment's credentials and the content of the repository's
    // secret files.
    secrets::ValueGuard outputGuard(const Context& ctx) const;
    void writeDiff(const std::string& id, const std::string& text);
    void saveRaw(const std::string& id, const std::string& text);
    void saveAttemptFields(const Context& ctx, const delegation& d, const attemptState& st);
    DelegateReply escalateVerdict(const Context& ctx, const delegation& d, const attemptState& st);
    DelegateReply decide(const Context& ctx, const delegation& d, attemptState st);
    DelegateReply applyFinals(const Context& ctx, const std::string& id, const std::optional<Task>& task,
                              const std::string& check, const base::StateMap& states,
                              const snapshot::Hashes& base, int64_t callTokens, DelegateReply reply,
                              const std::string& decidedBy);
    Result<DelegateReply> forceApply(const Context& ctx, const std::string& id, int64_t callTokens);
    // The journal's record of an application whose files are all written.
    void recordApplied(const Context& ctx, const std::string& id, const std::string& dir,
                       const std::string& decidedBy);
    void fillSaving(const Context& ctx, const std::string& id, int64_t callTokens, DelegateReply& reply);
    double reviewCost(const Context& ctx, const std::string& id, int64_t callTokens, int64_t replyTokens,
                      double turns);
    // The path of the change's saved diff and its raw reply.
    std::string diffPath(const std::string& id) const;
    // The claim on a change: whoever holds it (a delegation's run, an
    // application, an undo) is the only one acting on the change, across
    // threads and processes. It is a lock on .kov/changes/<id>.lock, so it
    // ends with its holder, even a killed one.
    std::string claimPath(const std::string& id) const;
    Result<base::UniqueFd> claim(const Context& ctx, const std::string& id) const;
    // The reply of a delegation whose run ended before its decision: its
    // diff, when one was saved, stays for a forced application.
    DelegateReply interrupted(const std::string& id, const std::string& why) const;
    // Settles the changes a process left half recorded: a snapshot written,
    // the journal never told (see settle.cpp).
    void settleInterrupted(const Context& ctx);

    // Undo.
    Result<UndoReply> Undo(const Context& ctx, const std::string& changeID);
    std::string ChangeTask(const Context& ctx, const std::string& changeID);

    std::string Repo;
    config::Config Cfg;
    journal::DB* DB = nullptr;
    std::shared_ptr<gonka::Client> Client;
    std::optional<gonka::Transistor> Gate;
    std::shared_ptr<engine::Router> Router;
    prices::Table Prices;
    base::Clock Now;
    std::string keyErr;
    std::string Unapproved;  // see EngineOptions
    // The credentials of the server's environment: never sent to a model in
    // any encoding, and withheld from what a check printed before a prompt
    // shows it.
    secrets::ValueGuard Credentials;
    std::function<std::optional<double>(const Context&)> TurnsEstimator;
    std::function<std::optional<double>(const Context&, const std::string& type)> OutputPerLine;
    // The journal's delegations in memory, shared by the beliefs and the
    // router's statistics.
    std::shared_ptr<router::Ledger> Ledger;

private:
    Engine() = default;
    void buildClient(const EngineOptions& opts);
    Result<TaskReply> startTask(const Context& ctx, const TaskArgs& args);
    Result<TaskReply> stopTask(const Context& ctx);
    // Waits for this repository's task lock (.kov/tasks.lock); held while
    // the descriptor lives.
    Result<base::UniqueFd> takeTaskTurn(const Context& ctx) const;
    // How the task ends at the captured revision now: its line counts, or
    // the note saying why they are unknown.
    taskEnd endOf(const Context& ctx, const Task& task, const Result<std::string>& now);
    // Closes the task within the transaction, with its delegation counts.
    Status writeEnd(journal::Tx& tx, const Task& task, taskEnd& end);

    std::mutex mu_;
    std::map<std::string, std::shared_ptr<job>> jobs_;
    std::map<std::string, base::WallTime> running_;
    Beliefs beliefs_;
    Context ctx_ = Context::background().withCancel();
    WaitGroup wg_;
    bool closed_ = false;
};

// The coder's prompt: the task, the listed files, the check and, after a
// rejected attempt, that attempt's diff and why it was rejected.
std::string coderPrompt(const delegation& d, const std::string& previousDiff, const std::string& feedback,
                        const std::string& candidateOutput, bool doesNotCompile);
// How many coder attempts a delegation may make, and what they may spend:
// the request's figures, else the configuration's; never more than five
// attempts.
int64_t AttemptLimit(const DelegateArgs& args, const config::Delegate& cfg);
double AttemptBudget(const DelegateArgs& args, const config::Delegate& cfg);
// Whether another attempt fits the limit and the budget.
bool MayAttempt(const attemptState& st, int64_t limit, double budget);
// The unified diff in a coder's reply, and its file patches.
Result<std::pair<std::string, std::vector<patch::FilePatch>>> parseReply(std::string_view content);
// Lines added and removed by a diff, its file headers not counted.
std::pair<int64_t, int64_t> diffLineCounts(std::string_view diff);
// The first n lines of text that are not "diff --git" or "index" headers,
// each cut to width bytes.
std::string firstLines(std::string_view text, size_t n, size_t width);
// Whether some component of the path, split at "/" and "\", is "..".
bool hasParentComponent(std::string_view path);
// The first secret-looking thing in the task text or the files, as text;
// empty when there is none.
std::string scanSecrets(const std::string& task, const std::vector<FileInput>& files);
// Keeps a kov_delegate reply within 800 tokens: failure lists cut to their
// first entries and a count, then the preview, the allowed cases and the
// evidence as the budget needs.
DelegateReply fitDelegate(DelegateReply reply);

// The gate_cache key of a question: SHA-256 of the diff, the check name and
// the outcome, separated by zero bytes.
std::string gateKey(const std::string& diff, const std::string& check, bool passed);

// One line on a run: how it ended, its summary and its first failures, or,
// for a failed run without any, the end of its output.
std::string checkSummary(const checkRun& run);
// Fills the reply's errors from the failures a reader is shown, within 20
// items, and keeps the whole reply within 800 tokens: the summary within a
// share of them, the expected and unexpected lists cut to their first
// entries and a count before any error item goes.
void fitErrors(CheckReply& reply, const std::vector<compress::Failure>& failures);
// Writes dir/name.log (failures ignored) and returns its path.
std::string writeLog(const std::string& dir, const std::string& name, std::string_view text);

// Whether a changed path counts for line statistics: lock files, generated
// files and vendored directories do not.
bool CountedPath(std::string_view path);

}  // namespace kov::engine
