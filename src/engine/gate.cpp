// The readiness gate: the transistor asked in the background whether the
// task's diff is ready, its answer cached in gate_cache under a key of the
// diff, the check and the check's outcome.
#include <cmath>

#include "base/strings.hpp"
#include "engine/engine.hpp"
#include "gonka/prompts.hpp"
#include "secrets/secrets.hpp"
#include "snapshot/snapshot.hpp"

namespace kov::engine {

namespace {

// Suffix on every note gateSignal returns without a raw answer.
constexpr std::string_view kExecOnly = "; exec only";

int64_t roundedSeconds(std::chrono::nanoseconds d) {
    // Rounds to the nearest whole second, half away from zero: 2.5 s gives 3.
    return static_cast<int64_t>(std::llround(std::chrono::duration<double>(d).count()));
}

}  // namespace

// The zero bytes keep the fields apart: diff "a" with check "bc" hashes differently from diff "ab"
// with check "c".
std::string gateKey(const std::string& diff, const std::string& check, bool passed) {
    std::string bytes = diff;
    bytes += '\0';
    bytes += check;
    bytes += '\0';
    bytes += passed ? "true" : "false";
    return snapshot::ContentSHA(bytes);
}

std::optional<gateState> Engine::lookupGate(const Context& ctx, const std::string& key) {
    auto row = DB->queryRow(ctx, "SELECT status, raw, note, ts FROM gate_cache WHERE key = ?", {key});
    // A failed query is treated like a missing row.
    if (!row.ok() || !*row) return std::nullopt;
    const auto& r = **row;
    return gateState{r.text(0), r.optReal(1), r.text(2), r.integer(3)};
}

std::string Engine::gateBlocker(const std::string& diff) const {
    // The checks run in order and the first reason found is returned; an empty string means the
    // gate may be asked. Gate is set only after Client was built, so Client is not dereferenced
    // unless a client exists.
    if (!Gate) return "gate unavailable: " + keyErr;
    if (!Cfg.Consented(Repo)) return "gate unavailable: no Gonka consent for this repository";
    if (base::trim(diff).empty()) return "gate unavailable: the task diff is empty";
    if (auto found = secrets::Scan("task diff", diff); !found.empty()) {
        return "gate unavailable: secret in the task diff at " + found.front().String();
    }
    if (auto available = Client->Available(); !available) return "gate unavailable: " + available.error().message();
    return "";
}

bool Engine::startGate(const std::string& key, const std::string& taskID, const std::string& question) {
    {
        std::lock_guard lock(mu_);
        // At most one question per key is in flight; a second start returns false. The start time
        // feeds the elapsed seconds in gateSignal's pending note.
        if (running_.count(key)) return false;
        running_[key] = Now();
    }
    const Context record = Context::background();
    // The upsert reuses the row of an earlier attempt, resetting its status to pending with a new
    // timestamp.
    tryWrite(record,
             "INSERT INTO gate_cache(key, task_id, ts, status) VALUES (?,?,?, 'pending')\n\t\tON CONFLICT(key) "
             "DO UPDATE SET ts = excluded.ts, status = 'pending'",
             {key, taskID, DB->Millis()});
    background([this, key, question](const Context& ctx) {
        // gate_background_s is taken as seconds and may be fractional.
        const auto limit = std::chrono::duration<double>(Cfg.delegate.gate_background_s);
        const Context asking = ctx.withTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
        const auto started = std::chrono::steady_clock::now();
        gonka::Answer answer = Gate->Ask(asking, question);
        asking.cancel();
        // The outcome is recorded even when the server is shutting down.
        const Context record = Context::background();
        if (answer.ok()) {
            tryWrite(record,
                     "UPDATE gate_cache SET status = 'ok', done_ts = ?, raw = ?, usd = ?, note = '' WHERE key = ?",
                     {DB->Millis(), answer.raw, answer.usd, key});
        } else {
            std::string note;
            // The timeout note is written only when the question's own deadline passed while the
            // task's context was still live. A shutdown or the 30-minute limit falls through to
            // the error notes.
            if (asking.deadlineExceeded() && !ctx.done()) {
                note = "timeout: " + Cfg.coder.provider + " gave no answer within gate_background_s = " +
                       std::to_string(static_cast<int64_t>(Cfg.delegate.gate_background_s)) + " s (after " +
                       std::to_string(roundedSeconds(std::chrono::steady_clock::now() - started)) + " s)";
            } else if (gonka::FuelUnavailable(*answer.err)) {
                // A fuel failure's message is kept as is, without the "error:" prefix.
                note = answer.err->message();
            } else {
                note = "error: " + answer.err->message();
            }
            tryWrite(record, "UPDATE gate_cache SET status = 'error', done_ts = ?, note = ?, usd = ? WHERE key = ?",
                     {DB->Millis(), note, answer.usd, key});
        }
        // The key is removed only after the row is written. A gateSignal in between still sees the
        // run and reports pending instead of starting a second question.
        std::lock_guard lock(mu_);
        running_.erase(key);
    });
    return true;
}

void Engine::startTaskGate(const Context& ctx, const Task& task, const std::string& check, bool passed) {
    // Gives up silently when the diff cannot be built or the gate is blocked. It does not read
    // gate_cache, and it sends no detail to the question.
    auto taskDiff = TaskDiff(ctx, task.BaseRev);
    if (!taskDiff) return;
    const std::string& diff = taskDiff->text;
    if (!gateBlocker(diff).empty()) return;
    startGate(gateKey(diff, check, passed), task.ID,
              gonka::ReadinessQuestion(task.Title, diff, check, passed, "", taskDiff->withheld));
}

gateAnswer Engine::gateSignal(const Context& ctx, const std::optional<Task>& task, const std::string& check,
                              bool passed, const std::string& detail) {
    if (!task) return {std::nullopt, false, "gate unavailable: no open task" + std::string(kExecOnly)};
    auto taskDiff = TaskDiff(ctx, task->BaseRev);
    if (!taskDiff) {
        return {std::nullopt, false, "gate unavailable: " + taskDiff.error().message() + std::string(kExecOnly)};
    }
    const std::string& diff = taskDiff->text;
    if (std::string blocker = gateBlocker(diff); !blocker.empty()) {
        return {std::nullopt, false, blocker + std::string(kExecOnly)};
    }
    const std::string key = gateKey(diff, check, passed);
    const std::optional<gateState> cached = lookupGate(ctx, key);
    std::optional<base::WallTime> since;
    {
        std::lock_guard lock(mu_);
        if (auto it = running_.find(key); it != running_.end()) since = it->second;
    }
    // A cached answer is used even while a new run for the same key is in flight.
    if (cached && cached->status == "ok" && cached->raw) return {cached->raw, false, ""};
    if (since) {
        // For example, a run started 12.4 s ago is reported as "(12 s)".
        return {std::nullopt, true,
                "pending_gate: transistor running in background for this diff (" +
                    std::to_string(roundedSeconds(Now() - *since)) + " s)" + std::string(kExecOnly)};
    }
    // No row, a pending row an earlier process left behind, or an error to retry.
    std::string note = "pending_gate: transistor started in background for this diff";
    // Shows the earlier error so the caller sees why this is a retry.
    if (cached && cached->status == "error") note += "; previous attempt: " + cached->note;
    startGate(key, task->ID, gonka::ReadinessQuestion(task->Title, diff, check, passed, detail, taskDiff->withheld));
    return {std::nullopt, true, note + std::string(kExecOnly)};
}

}  // namespace kov::engine
