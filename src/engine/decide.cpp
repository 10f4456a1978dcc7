// What becomes of a delegation's candidate: the run that makes it, the
// escalation of a rejected one, the gate and belief of an accepted one, and
// the application behind a snapshot, by the engine or forced by the host.
#include "base/confined.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "engine/engine.hpp"
#include "engine/store.hpp"
#include "gonka/prompts.hpp"
#include "patch/apply.hpp"
#include "sandbox/sandbox.hpp"
#include "secrets/secrets.hpp"

namespace kov::engine {

namespace {

// Every delegation reply starts as an escalation, so any early return escalates unless a caller
// later sets the status to "applied".
DelegateReply escalation(const std::string& repo, const std::string& id) {
    DelegateReply r;
    r.Repo = repo;
    r.Status = "escalate";
    r.ChangeID = id;
    return r;
}

// The reply fields that show how the candidate was judged.
void verdictFields(const Engine& e, const delegation& d, const attemptState& st, DelegateReply& r) {
    // Used only when a diff exists. Both callers share it, so an escalated change and an applied
    // one report the verdict in the same fields.
    r.DiffPath = e.rel(e.diffPath(d.id));
    r.CheckSummary = checkSummary(st.candidate);
    r.BaseFailures = st.verdict.BaseFailures;
    r.NewFailures = st.verdict.NewFailures;
    r.Fixed = st.verdict.Fixed;
    r.AllowedFailures = st.verdict.Allowed;
    r.AllowedCases = st.verdict.AllowedCases;
}

}  // namespace

// Trailing newlines are dropped first so they cannot produce empty kept lines. "diff --git" and
// "index" header lines are skipped without counting toward n. Each kept line is cut to width
// bytes, so with n=20 and width=160 the preview is at most 20 lines of 160 bytes.
std::string firstLines(std::string_view text, size_t n, size_t width) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::vector<std::string> kept;
    for (auto line : base::split(text, '\n')) {
        if (kept.size() >= n) break;
        if (line.starts_with("diff --git ") || line.starts_with("index ")) continue;
        kept.emplace_back(line.substr(0, std::min(line.size(), width)));
    }
    return base::join(kept, "\n");
}

// The Route argument is unused here.
DelegateReply Engine::runDelegation(const Context& ctx, const delegation& d, const Route&) {
    d.report("making a clean copy of the repository");
    auto copy = workcopy::Create(ctx, Repo, sandbox::ReadThroughCandidates(Cfg.sandbox.link_dirs));
    if (!copy) {
        DelegateReply r = escalation(Repo, d.id);
        r.Reason = "work copy: " + copy.error().message();
        return r;
    }
    // The destructor removes the work copy on every return below, including an exception; its
    // removal error is discarded.
    struct Remove {
        const workcopy::Copy& c;
        ~Remove() { (void)c.Remove(); }
    } remove{*copy};

    d.report("running check `" + d.args.Check + "` on the unchanged tree");
    // The baseline run on the unchanged copy skips token counting; the candidate's failures are
    // judged against it.
    auto base = runCheck(ctx, &*copy, d.check.argv, d.check.timeout_s);
    if (!base) {
        DelegateReply r = escalation(Repo, d.id);
        r.Reason = "sandbox: " + base.error().message();
        return r;
    }
    auto [early, st] = attempts(ctx, d, *copy, *base);
    // Attempt fields are saved before either outcome, so the early reply and the verdict paths
    // both leave them in the journal.
    saveAttemptFields(ctx, d, st);
    if (early) {
        early->CostGonkaUSD = st.usd;
        return *early;
    }
    return st.verdict.OK ? decide(ctx, d, std::move(st)) : escalateVerdict(ctx, d, st);
}

// Called only when a verdict is not OK. The change is recorded as a model failure, and diff fields
// are filled only when an attempt produced a diff. The belief uses a negative signal and no gate
// answer. If the belief fails, Belief and Evidence stay unset and nothing further is recorded.
DelegateReply Engine::escalateVerdict(const Context& ctx, const delegation& d, const attemptState& st) {
    RecordModelFailed(ctx, *DB, d.id);
    DelegateReply r = escalation(Repo, d.id);
    r.Reason = VerdictReason(st);
    r.CostGonkaUSD = st.usd;
    if (!st.diff.empty()) {
        verdictFields(*this, d, st, r);
        r.DiffPreview = firstLines(st.diff, 20, 160);
    }
    if (auto b = belief(ctx, d.args.Check, d.typ, false, std::nullopt, {}); b.ok()) {
        r.Belief = b->P;
        r.Evidence = b->Evidence;
        RecordFailedBelief(ctx, *DB, d.id, b->Milli);
    }
    return r;
}

// The reply starts as an escalation, so every refusal below just sets Reason and returns. The diff
// is scanned for secrets before the gate is asked, so a diff with a secret never goes into the
// question.
DelegateReply Engine::decide(const Context& ctx, const delegation& d, attemptState st) {
    DelegateReply r = escalation(Repo, d.id);
    r.CostGonkaUSD = st.usd;
    verdictFields(*this, d, st, r);
    r.DiffPreview = firstLines(st.diff, 40, 160);
    if (auto found = secrets::Scan("diff", st.diff); !found.empty()) {
        r.Reason = "secret detected in the diff: " + found.front().String();
        return r;
    }

    d.report("asking the gate whether the change is ready");
    // gate_background_s is a double in seconds; 1.5 becomes a 1.5 s deadline on the gate's context
    // only.
    const auto limit = std::chrono::duration<double>(Cfg.delegate.gate_background_s);
    const Context asking = ctx.withTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
    gonka::Answer answer;
    if (Gate) {
        answer = Gate->Ask(asking, gonka::ReadinessQuestion(d.args.Task, st.diff, d.args.Check, true,
                                                            st.verdict.Explanation));
    } else {
        answer.err = Error("no transistor");
    }
    // A gate call that ran out of time is reported as fuel unavailable, the same as an error
    // FuelUnavailable recognises; any other failure is reported as a gate error.
    const bool timedOut = asking.deadlineExceeded();
    asking.cancel();
    st.usd += answer.usd;
    r.CostGonkaUSD = st.usd;
    // The spend is recorded before the answer is checked, so a failed gate call still counts its
    // cost.
    RecordGateSpend(ctx, *DB, d.id, st.usd);
    if (!answer.ok()) {
        const bool fuel = gonka::FuelUnavailable(*answer.err) || timedOut;
        r.Reason = (fuel ? "fuel unavailable (gate): " : "gate error: ") + answer.err->message();
        return r;
    }

    auto b = belief(ctx, d.args.Check, d.typ, true, answer.raw, {});
    if (!b) {
        r.Reason = "gate error: " + b.error().message();
        return r;
    }
    r.Belief = b->P;
    r.Evidence = b->Evidence;
    RecordGateBelief(ctx, *DB, d.id, answer.raw, b->Milli);
    if (!b->Ready()) {
        r.Reason = BelowThresholdReason(b->P);
        return r;
    }
    snapshot::Hashes base;
    // Base hashes are the SHAs taken when the files were read at intake (the absent marker for
    // missing files), so snapshot::Apply can detect edits made during the delegation.
    for (const auto& f : d.files) base[f.Path] = f.SHA;
    d.report("applying the change behind a snapshot");
    return applyFinals(ctx, d.id, d.task, d.args.Check, st.states, base, d.callTokens, std::move(r), "");
}

// Cancellation is checked only before writing. Once snapshot::Apply has run, the outcome is
// recorded with a background context, so a caller that leaves cannot stop the recording.
DelegateReply Engine::applyFinals(const Context& ctx, const std::string& id, const std::optional<Task>& task,
                                  const std::string& check, const base::StateMap& states,
                                  const snapshot::Hashes& base, int64_t callTokens, DelegateReply r,
                                  const std::string& decidedBy) {
    const std::string dir = base::joinPath(Repo, ".kov/snapshots/" + id);
    // A call or run that ended (the host left, the server stops) writes
    // nothing; once writing has begun, the application is finished and
    // recorded whatever happens to the caller.
    if (Status live = ctx.check(); !live) {
        r.Status = "escalate";
        r.Reason = "apply: " + live.error().message();
        return r;
    }
    auto entries = snapshot::Apply(Repo, dir, base, states);
    if (!entries) {
        r.Status = "escalate";
        // A ChangedError lists the paths that no longer match their base hash; any other apply
        // error is passed on as its message.
        if (const auto* changed = base::as<snapshot::ChangedError>(entries.error())) {
            r.Reason = "changed during delegation: " + base::join(changed->Paths, ", ");
        } else {
            r.Reason = "apply: " + entries.error().message();
        }
        return r;
    }
    r.Status = "applied";
    r.Reason.clear();
    r.DecidedBy = decidedBy;
    r.FilesChanged.clear();
    for (const auto& e : *entries) {
        // Only files whose content hash changed are listed; an entry applied with identical
        // content is left out.
        if (e.BeforeSHA != e.AfterSHA) r.FilesChanged.push_back(e.Path);
    }
    const Context record = Context::background();
    recordApplied(record, id, dir, decidedBy);
    fillSaving(record, id, callTokens, r);
    if (task) startTaskGate(ctx, *task, check, true);
    return r;
}

void Engine::recordApplied(const Context& ctx, const std::string& id, const std::string& dir,
                           const std::string& decidedBy) {
    // HEAD at the time of application is stored with the record; if git fails it is empty.
    const std::string head = base::trim(git(ctx, {"rev-parse", "HEAD"}).valueOr(""));
    RecordApplied(ctx, *DB, id, dir, decidedBy, head);
}

// The change is loaded twice: first to decide whether a claim is worth taking, then under the
// claim for the checks that follow. An unescalated change is refused by the status test below.
// claimed stays held until the function returns, after finish has recorded the outcome.
Result<DelegateReply> Engine::forceApply(const Context& ctx, const std::string& id, int64_t callTokens) {
    // Under the change's claim, so a second forcing call or an undo sees
    // this one's outcome, never its middle. Only an escalated change is
    // worth the wait (a pending one's run holds the claim for long).
    const auto seen = TRY(loadChange(ctx, id));
    base::UniqueFd claimed;
    if (seen && seen->Status == "escalate") claimed = TRY(claim(ctx, id));
    const auto change = TRY(loadChange(ctx, id));
    DelegateReply r = escalation(Repo, id);
    auto refuse = [&](std::string why) {
        r.Reason = "force_apply refused: " + why;
        return r;
    };
    if (!change) return refuse("unknown change_id");
    if (change->Worktree != Repo) return refuse("the change belongs to another worktree");
    if (change->Status != "escalate") return refuse("the change is not escalated (status " + change->Status + ")");
    if (change->DiffPath.empty()) return refuse("no verified diff was saved for this change");
    auto diff = base::readFile(change->DiffPath);
    if (!diff) return refuse("the saved diff is missing");
    // Refuses when the repository no longer matches the base hashes saved with the change.
    if (auto verified = snapshot::Verify(Repo, change->BaseSHA); !verified) {
        return refuse(verified.error().message());
    }

    base::StateMap now;
    for (const auto& path : change->Files) {
        // The diff is reapplied to the files as they are now, not to the contents at intake; an
        // unreadable file aborts with its error rather than a refusal.
        now[path] = TRY(base::readStateUnder(Repo, path));
    }
    auto states = patch::ApplyToStates(ctx, now, *diff);
    if (!states) return refuse("the saved diff does not apply: " + states.error().message());
    const std::optional<Task> task = TRY(TaskByID(ctx, change->TaskID));

    r.DiffPath = rel(change->DiffPath);
    r.CostGonkaUSD = change->GonkaUSD;
    r = applyFinals(ctx, id, task, change->CheckName, *states, change->BaseSHA, callTokens, std::move(r), "host");
    // Records the outcome with a background context, whether it was applied or escalated.
    finish(Context::background(), id, r);
    return r;
}

}  // namespace kov::engine
