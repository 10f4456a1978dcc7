// kov_check: a whitelisted check on the working tree, compressed, with the
// belief that the task's diff is ready.
#include <condition_variable>
#include <future>
#include <thread>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "compress/compress.hpp"
#include "engine/engine.hpp"
#include "sandbox/sandbox.hpp"
#include "tokens/tokens.hpp"

namespace kov::engine {

namespace {

using namespace std::chrono_literals;

// checkSummary lists at most this many of the failures that compress::Shown returns; any further
// ones reach the host only through the log.
constexpr size_t kSummaryFailures = 3;
// Interval between the Ticker's progress reports; it is also how long a Ticker's thread can sleep
// before noticing anything but the destructor's notify.
constexpr auto kTick = 5s;
// Applied to the sandbox by runCheck and quoted by timedOutText whenever a check's timeout_s is
// zero or negative, so the reported limit matches the enforced one.
constexpr int64_t kDefaultCheckTimeoutS = 300;

// Counts the tokens of the reply as the host receives it, serialised to JSON; Check stores this
// next to the raw output's count as out_tokens.
size_t replyTokens(const CheckReply& reply) { return tokens::Count(base::writeJson(reply.toJson())); }

// Tells the host every few seconds that the check still runs.
class Ticker {
public:
    // Without a report callback no thread starts, so the destructor finds thread_ not joinable and
    // returns at once. Otherwise one report goes out now, and the thread then wakes every kTick.
    // wait_for returns false on a timeout while stop_ is unset, so each wake reports the seconds
    // elapsed: about 5, then 10, then 15. The callback is captured by value, so the thread does
    // not depend on the caller's reference.
    Ticker(const Progress& report, std::string name) {
        if (!report) return;
        report("running check `" + name + "`");
        thread_ = std::thread([this, report, name = std::move(name)] {
            const auto start = std::chrono::steady_clock::now();
            std::unique_lock lock(mu_);
            while (!cv_.wait_for(lock, kTick, [this] { return stop_; })) {
                // Whole seconds since the thread started, truncated by duration_cast; a run of 9.7
                // s reports 9.
                const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
                report("check `" + name + "` running: " + std::to_string(s.count()) + " s");
            }
        });
    }
    // stop_ is set under mu_, so the thread sees it either in the predicate before it sleeps or
    // when it is notified. join waits for any report already in progress, so no report follows the
    // Ticker's destruction.
    ~Ticker() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    // Declared last so that mu_, cv_ and stop_ are built before the constructor's body starts the
    // thread that uses them.
    std::thread thread_;
};

// What a check that ran out of time says of itself; the output it printed
// until then stays in the log.
std::string timedOutText(int64_t timeoutS) {
    // Uses the same fallback as runCheck, so a limit of 0 reads "timed out after 300 s".
    return "timed out after " + std::to_string(timeoutS > 0 ? timeoutS : kDefaultCheckTimeoutS) + " s";
}

}  // namespace

Error Engine::notWhitelisted(const std::string& name) const {
    return Error("check " + base::quote(name) + " is not in the whitelist; allowed: " +
                 base::join(Cfg.CheckNames(), ", "));
}

// With a null copy the check runs directly in Repo. With a work copy, the copy's directory becomes
// the source and its read-through paths are passed along. A sandbox failure comes back as the
// error; a check that merely fails or times out is still a result. Tokens are counted only when
// countTokens is set, otherwise OutputTokens keeps its default.
Result<checkRun> Engine::runCheck(const Context& ctx, const workcopy::Copy* copy, const std::vector<std::string>& argv,
                                  int64_t timeoutS, bool countTokens) {
    sandbox::Options opts;
    opts.Dir = Repo;
    if (copy) {
        opts.Source = copy->Dir;
        opts.ReadThrough = copy->ReadThrough;
    }
    opts.Argv = argv;
    opts.Timeout = std::chrono::seconds(timeoutS > 0 ? timeoutS : kDefaultCheckTimeoutS);
    opts.MemMB = Cfg.sandbox.mem_mb;
    opts.Writable = Cfg.sandbox.writable;
    opts.AllowUnsandboxed = Cfg.sandbox.allow_unsandboxed;
    auto ran = TRY(sandbox::Run(ctx, std::move(opts)));

    checkRun run;
    run.Output = std::move(ran.Output);
    run.Exit = ran.ExitCode;
    run.TimedOut = ran.TimedOut;
    // Counting 32 MiB takes as long as compressing it, so the two share the cores.
    // The output is counted as the host would read it: colour codes are no
    // part of what a parsed reply saves.
    std::future<size_t> counted;
    if (countTokens) {
        counted = std::async(std::launch::async, [&run] {
            // Output without an ESC byte is counted as is, which skips building a stripped copy.
            if (run.Output.find('\x1b') == std::string::npos) return tokens::Count(run.Output);
            return tokens::Count(compress::WithoutEscapes(run.Output));
        });
    }
    run.Res = compress::Compress(argv, run.Output, Repo);
    // get() waits for the counting task, so OutputTokens is final before run is returned.
    if (countTokens) run.OutputTokens = static_cast<int64_t>(counted.get());
    return run;
}

// The status word gives timeout precedence: a run that timed out says "timed out" even with exit
// code 0. Example result: "failed; <summary>; test_x src/a.cpp:12 expected 1".
std::string checkSummary(const checkRun& run) {
    std::vector<std::string> parts;
    parts.push_back(run.TimedOut ? "timed out" : run.Exit != 0 ? "failed" : "passed");
    if (!run.Res.Summary.empty()) parts.push_back(run.Res.Summary);
    if (!run.Res.Complete) parts.push_back("stopped early: " + run.Res.Stopped);
    const auto failures = run.failures();
    const auto shown = compress::Shown(failures);
    for (size_t i = 0; i < shown.size() && i < kSummaryFailures; ++i) {
        const auto& f = *shown[i];
        // A failure with a line number of 0 or less shows only its file.
        std::string where = f.Line > 0 ? f.File + ":" + std::to_string(f.Line) : f.File;
        // trim drops the stray spaces left when the test name or message is empty.
        parts.push_back(base::trim(f.Test + " " + where + " " + f.Msg));
    }
    return base::join(parts, "; ");
}

// Errors from creating the directory or writing the file are ignored; the path is returned either
// way.
std::string writeLog(const std::string& dir, const std::string& name, std::string_view text) {
    const std::string path = base::joinPath(dir, name + ".log");
    (void)base::makeDirs(dir);
    (void)base::writeFile(path, text);
    return path;
}

// An explicit id is returned unchanged; otherwise the current task's id, or an empty string when
// there is none or the lookup fails.
std::string Engine::TaskRef(const Context& ctx, const std::string& taskID) {
    if (!taskID.empty()) return taskID;
    auto task = CurrentTask(ctx);
    return task.ok() && *task ? (*task)->ID : "";
}

Result<std::optional<Task>> Engine::taskFor(const Context& ctx, const std::string& taskID) {
    return taskID.empty() ? CurrentTask(ctx) : TaskByID(ctx, taskID);
}

Result<CheckReply> Engine::Check(const Context& ctx, const std::string& name, const std::string& taskID,
                                 int64_t callTokens, const Progress& progress) {
    // In the baseline phase the check is refused before anything runs.
    if (Cfg.phase == "baseline") return Error("baseline period: kov_check is disabled, run checks as usual");
    auto check = Cfg.checks.find(name);
    if (check == Cfg.checks.end()) return notWhitelisted(name);
    // The task is resolved before the check runs, so an unknown task id fails without paying for
    // the run.
    const std::optional<Task> task = TRY(taskFor(ctx, taskID));

    checkRun run;
    {
        // The ticker's scope ends with the run, so its destructor stops the progress reports
        // before the reply is built.
        Ticker ticker(progress, name);
        run = TRY(runCheck(ctx, nullptr, check->second.argv, check->second.timeout_s, true));
    }
    // The same id names the log file and the checks row.
    const std::string id = newID("k_");
    const bool passed = run.Passed();

    CheckReply reply;
    reply.Repo = Repo;
    reply.Passed = passed;
    reply.Summary = run.Res.Summary;
    if (run.TimedOut) {
        // A timeout is put in front of any compressor summary, for example "timed out after 300 s;
        // 12 passed".
        reply.Summary = timedOutText(check->second.timeout_s) + (reply.Summary.empty() ? "" : "; " + reply.Summary);
    }
    if (!run.Res.Complete) reply.Stopped = run.Res.Stopped;
    reply.LogPath = rel(writeLog(base::joinPath(Repo, ".kov/logs"), id, run.Output));

    // Failures the task expects do not count against its diff.
    bool signal = passed;
    std::string detail;
    if (!passed) {
        auto split = TRY(verdict::SplitExpected(ctx, task ? task->ExpectFail : std::vector<std::string>{}, run));
        signal = split.Unexpected.empty();
        if (signal && !split.Expected.empty()) {
            detail = "only tests the task expects to fail are failing: " + verdict::NameList(split.Expected);
        }
        reply.ExpectedFailures = std::move(split.Expected);
        reply.UnexpectedFailures = std::move(split.Unexpected);
    }

    // When the gate gives no raw answer, its note (minus a trailing "; exec only") is recorded as
    // skipped evidence, for example "ds: pending". reply.Note keeps the full note.
    gateAnswer gate = gateSignal(ctx, task, name, signal, detail);
    std::vector<std::string> skipped;
    if (!gate.raw) {
        std::string_view note = gate.note;
        if (note.ends_with("; exec only")) note.remove_suffix(std::string_view("; exec only").size());
        skipped.push_back("ds: " + std::string(note));
    }
    // The belief is keyed by the check name and the task type, with "other" when there is no task.
    const calib::Belief b = TRY(belief(ctx, name, task ? task->Type : "other", signal, gate.raw, skipped));
    reply.Belief = b.P;
    reply.Evidence = b.Evidence;
    reply.PendingGate = gate.pending;
    reply.Note = gate.note;
    fitErrors(reply, run.failures());

    // passed records the raw run result, not the signal after expected failures. out_tokens is
    // measured on the finished reply, so it includes every field set above. A failing insert
    // returns an error instead of the reply, although the check ran and its log is written.
    TRY(DB->exec(ctx,
                 "INSERT INTO checks(id, task_id, ts, check_name, passed, raw_tokens, out_tokens, call_tokens,\n\t\t"
                 "belief_mnat, log_path, worktree, gate_note) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                 {id, task ? task->ID : "", DB->Millis(), name, passed, run.OutputTokens,
                  static_cast<int64_t>(replyTokens(reply)), callTokens, b.Milli, reply.LogPath, Repo, reply.Note}));
    return reply;
}

}  // namespace kov::engine
