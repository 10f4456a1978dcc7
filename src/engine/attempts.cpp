// The coder attempts of a delegation: prompt the model in a clean copy,
// apply its diff, run the check on the candidate, judge it against the base
// run, and feed a rejection back, within the attempt limit and the budget.
#include <algorithm>

#include "base/files.hpp"
#include "base/lock.hpp"
#include "base/strings.hpp"
#include "engine/engine.hpp"
#include "engine/store.hpp"
#include "gonka/prompts.hpp"
#include "patch/apply.hpp"
#include "secrets/secrets.hpp"
#include "secrets/values.hpp"
#include "tokens/tokens.hpp"

namespace kov::engine {

namespace {

constexpr int64_t kMostAttempts = 5;
constexpr size_t kFeedbackTokens = 1500;
constexpr auto kDefaultCoderTimeout = std::chrono::seconds(180);

constexpr const char* kCoderSystem =
    "You are a precise software engineer. Make the smallest correct change that accomplishes the task. Reply with "
    "a single unified diff in one ```diff block, paths relative to the repository root with a/ and b/ prefixes, 3 "
    "lines of context. Edit only the listed files (a listed file that does not exist may be created with --- "
    "/dev/null). No explanations.";

DelegateReply escalate(const std::string& repo, const std::string& id, std::string reason) {
    DelegateReply r;
    r.Repo = repo;
    r.Status = "escalate";
    r.ChangeID = id;
    r.Reason = std::move(reason);
    return r;
}

// The most of a secret file, and of all of them, that the guard learns:
// secrets files are small, and a guard of megabytes would slow every line.
constexpr size_t kSecretFileBytes = 64 * 1024;
constexpr size_t kSecretFilesBytes = 256 * 1024;
constexpr size_t kSecretFileReadBytes = 1 << 20;  // larger is no secrets file

// What the reply to the host and the gate's question show of the last
// candidate's run was printed by model-written code too: every name and
// message passes the guard. The verdict was reached on the real names, so
// two withheld names that now read alike change no judgement.
void withholdFromJudgement(attemptState& st, const secrets::ValueGuard& guard) {
    auto screen = [&](std::string& text) { text = secrets::WithholdSecretLines(text, guard); };
    auto screenAll = [&](std::vector<std::string>& texts) {
        for (auto& t : texts) screen(t);
    };
    verdict::Verdict& v = st.verdict;
    screen(v.Reason);
    screen(v.Explanation);
    for (auto* names : {&v.BaseFailures, &v.NewFailures, &v.Fixed, &v.Allowed, &v.AllowedCases, &v.Unreached}) {
        screenAll(*names);
    }
    compress::Result& res = st.candidate.Res;
    screen(res.Summary);
    screen(res.Stopped);
    screenAll(res.Tail);
    screenAll(res.LastLines);
    for (auto& f : res.Failures) {
        screen(f.Test);
        screen(f.File);
        screen(f.Msg);
        screenAll(f.Stack);
    }
}

}  // namespace

secrets::ValueGuard Engine::outputGuard(const Context& ctx) const {
    secrets::ValueGuard guard = Credentials;
    // The repository's files, and those it ignores: an ignored .env is where
    // secrets usually are. An ignored directory is named, not walked.
    std::vector<std::string> paths;
    for (const auto& listing : {std::vector<std::string>{"ls-files", "-z", "-co", "--exclude-standard"},
                                std::vector<std::string>{"ls-files", "-z", "-oi", "--exclude-standard", "--directory"}}) {
        auto listed = git(ctx, listing);
        if (!listed) continue;
        for (auto p : base::split(*listed, '\0')) {
            if (!p.empty() && secrets::SecretPath(p)) paths.emplace_back(p);
        }
    }
    size_t learned = 0;
    for (const auto& path : paths) {
        if (learned >= kSecretFilesBytes) break;
        // Only a regular file of the repository's own: a link is not followed.
        auto content = base::readRegular(base::joinPath(Repo, path), kSecretFileReadBytes);
        if (!content) continue;
        const std::string_view head = std::string_view(*content).substr(0, kSecretFileBytes);
        learned += head.size();
        guard.Add(secrets::SecretFileValues(head));
    }
    return guard;
}

std::string coderPrompt(const delegation& d, const std::string& previousDiff, const std::string& feedback,
                        const std::string& candidateOutput, bool doesNotCompile) {
    std::string p = "TASK:\n" + base::trim(d.args.Task) + "\n\nFILES YOU MAY EDIT:\n\n";
    for (const auto& f : d.files) {
        if (!f.State.Exists) {
            p += "=== " + f.Path + " === (does not exist yet; create it)\n";
            continue;
        }
        p += "=== " + f.Path + " ===\n" + f.State.Content;
        if (f.State.Content.empty() || f.State.Content.back() != '\n') p += '\n';
    }
    p += "\nThe change will be verified by the check `" + d.args.Check + "` against the original tree.\n";
    if (d.typ == "tests") {
        p += "This is a tests task. Derive expected values from the documented behaviour (comments, names, the task), "
             "never from the current implementation. A new test that fails because the code is wrong is acceptable: "
             "do not change expectations to make it pass, and do not edit non-test code.\n";
    }
    if (!previousDiff.empty() || !feedback.empty()) {
        p += "\nPREVIOUS ATTEMPT (rejected; start again from the original files above):\n```diff\n";
        p += gonka::TruncateLines(previousDiff, kFeedbackTokens) + "\n```\n";
        if (doesNotCompile) {
            p += "The change does not compile (check `" + d.args.Check + "`):\n";
        } else {
            p += "The check `" + d.args.Check + "` failed: " + feedback + "\n";
        }
        p += gonka::TruncateLines(candidateOutput, kFeedbackTokens) + "\n";
    }
    return p;
}

Result<std::pair<std::string, std::vector<patch::FilePatch>>> parseReply(std::string_view content) {
    std::string diff = TRY(patch::Extract(content));
    auto patches = TRY(patch::Parse(diff));
    return std::make_pair(std::move(diff), std::move(patches));
}

std::pair<int64_t, int64_t> diffLineCounts(std::string_view diff) {
    int64_t added = 0, removed = 0;
    for (auto line : base::split(diff, '\n')) {
        if (line.starts_with("+++") || line.starts_with("---")) continue;
        if (line.starts_with("+")) ++added;
        else if (line.starts_with("-")) ++removed;
    }
    return {added, removed};
}

int64_t AttemptLimit(const DelegateArgs& args, const config::Delegate& cfg) {
    return std::min(args.MaxAttempts >= 1 ? args.MaxAttempts : cfg.max_attempts, kMostAttempts);
}

double AttemptBudget(const DelegateArgs& args, const config::Delegate& cfg) {
    return args.BudgetUSD > 0 ? args.BudgetUSD : cfg.budget_usd;
}

bool MayAttempt(const attemptState& st, int64_t limit, double budget) {
    return st.attempts < limit && st.usd < budget;
}

std::string Engine::diffPath(const std::string& id) const {
    return base::joinPath(Repo, ".kov/changes/" + id + ".diff");
}

std::string Engine::claimPath(const std::string& id) const {
    return base::joinPath(Repo, ".kov/changes/" + id + ".lock");
}

Result<base::UniqueFd> Engine::claim(const Context& ctx, const std::string& id) const {
    // The id comes from the host: one that is no name of ours names no
    // change, so there is nothing to claim (and no path to make of it).
    const bool ours = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!ours) return base::UniqueFd();
    TRY(base::makeDirs(base::joinPath(Repo, ".kov/changes")));
    return base::takeLock(ctx, claimPath(id));
}

void Engine::writeDiff(const std::string& id, const std::string& text) {
    (void)base::makeDirs(base::joinPath(Repo, ".kov/changes"));
    (void)base::writeFile(diffPath(id), text);
}

void Engine::saveRaw(const std::string& id, const std::string& text) {
    (void)base::makeDirs(base::joinPath(Repo, ".kov/changes"));
    (void)base::writeFile(base::joinPath(Repo, ".kov/changes/" + id + ".raw.txt"), text);
}

Result<std::string> Engine::callCoder(const Context& ctx, const std::string& prompt, double& usd) {
    usd = 0;
    const auto provider = Cfg.provider(Cfg.coder.provider).value_or(config::Provider{});
    const auto limit = provider.timeout_s > 0 ? std::chrono::seconds(provider.timeout_s) : kDefaultCoderTimeout;
    const Context call = ctx.withTimeout(limit);
    gonka::Request req;
    req.model = Cfg.coder.model;
    req.messages = {{"system", kCoderSystem}, {"user", prompt}};
    req.max_tokens = static_cast<int>(Cfg.coder.max_tokens);
    req.temperature = Cfg.coder.temperature;
    req.chat_template_kwargs = nlohmann::json{{"thinking", false}, {"enable_thinking", false}};
    auto resp = Client->Chat(call, req);
    call.cancel();
    if (!resp) return std::move(resp).error();
    usd = resp->USD;
    return resp->Content();
}

Result<std::pair<base::StateMap, std::string>> Engine::applyAttempt(const Context& ctx, const workcopy::Copy& copy,
                                                                      const std::string& diff,
                                                                      const std::vector<patch::FilePatch>& patches,
                                                                      const base::StateMap& base) {
    if (auto applied = patch::ApplyInDir(ctx, copy.Dir, diff, patches); !applied) {
        return Error::wrap("the patch does not apply: ", std::move(applied).error());
    }
    base::StateMap states;
    for (const auto& [path, before] : base) {
        base::FileState now = TRY(copy.Read(path));
        now.Mode = before.Mode;
        states[path] = std::move(now);
    }
    std::string canonical = TRY(patch::Canonical(ctx, base, states));
    TRY(patch::CheckApplies(ctx, base, canonical));
    return std::make_pair(std::move(states), std::move(canonical));
}

void Engine::saveAttemptFields(const Context& ctx, const delegation& d, const attemptState& st) {
    SaveAttemptFields(ctx, *DB, d.id, st, diffPath(d.id));
}

std::optional<checkRun> Engine::rerunOnBase(const Context& ctx, const delegation& d, const workcopy::Copy& copy,
                                            const checkRun& base, const std::vector<compress::Failure>& failures) {
    std::vector<std::string> tests;
    for (const auto& f : failures) {
        if (!f.Test.empty()) tests.push_back(f.Test);
    }
    auto argv = compress::SelectTests(d.check.argv, base.Res.Runner, tests, copy.Dir);
    if (!argv) return std::nullopt;
    for (const auto& f : d.files) {
        if (!copy.Restore(f.Path, f.State)) return std::nullopt;
    }
    d.report("the unchanged tree's run stopped early: running " + std::to_string(tests.size()) +
             " of the candidate's failures there");
    auto run = runCheck(ctx, &copy, *argv, d.check.timeout_s);
    if (!run) return std::nullopt;
    return std::move(*run);
}

std::pair<std::optional<DelegateReply>, attemptState> Engine::attempts(const Context& ctx, const delegation& d,
                                                                       const workcopy::Copy& copy,
                                                                       const checkRun& base) {
    attemptState st;
    const int64_t limit = AttemptLimit(d.args, Cfg.delegate);
    const double budget = AttemptBudget(d.args, Cfg.delegate);

    base::StateMap baseStates;
    for (const auto& f : d.files) baseStates[f.Path] = f.State;

    // What the candidate's check printed was written by model code that can
    // read the environment and the repository's secret files: nothing that
    // looks like a credential, or is one of those in any encoding, goes back
    // to the coder, to the gate or to the host.
    const secrets::ValueGuard guard = outputGuard(ctx);
    std::string previousDiff, feedback, candidateOutput;
    bool doesNotCompile = false;
    bool stopped = false;  // the verdict ended the loop
    while (MayAttempt(st, limit, budget)) {
        ++st.attempts;
        for (const auto& f : d.files) {
            if (auto restored = copy.Restore(f.Path, f.State); !restored) {
                return {escalate(Repo, d.id, "work copy: " + restored.error().message()), st};
            }
        }
        d.report("attempt " + std::to_string(st.attempts) + " of " + std::to_string(limit) + ": asking the model");
        double spent = 0;
        auto content = callCoder(ctx, coderPrompt(d, previousDiff, feedback, candidateOutput, doesNotCompile), spent);
        st.usd += spent;
        if (!content) {
            if (gonka::FuelUnavailable(content.error())) {
                return {escalate(Repo, d.id, "fuel unavailable: " + content.error().message()), st};
            }
            st.lastErr = "coder error: " + content.error().message();
            continue;
        }

        auto parsed = parseReply(*content);
        candidateOutput.clear();
        doesNotCompile = false;
        if (!parsed) {
            saveRaw(d.id, *content);
            st.lastErr = feedback = parsed.error().message();
            previousDiff.clear();
            continue;
        }
        auto& [diff, patches] = *parsed;
        previousDiff = diff;
        for (const auto& fp : patches) {
            const std::string& path = fp.Path();
            const bool listed = baseStates.count(path) > 0;
            const bool moved = fp.OldPath != "/dev/null" && fp.OldPath != path;
            if (!listed || moved) {
                saveRaw(d.id, *content);
                RecordModelFailed(ctx, *DB, d.id);
                return {escalate(Repo, d.id, "refused: patch touches " + path), st};
            }
        }
        auto applied = applyAttempt(ctx, copy, diff, patches, baseStates);
        if (!applied) {
            saveRaw(d.id, *content);
            st.lastErr = feedback = applied.error().message();
            continue;
        }
        st.states = std::move(applied->first);
        st.diff = std::move(applied->second);
        writeDiff(d.id, st.diff);

        d.report("attempt " + std::to_string(st.attempts) + ": running check `" + d.args.Check + "` on the candidate");
        auto candidate = runCheck(ctx, &copy, d.check.argv, d.check.timeout_s);
        if (!candidate) return {escalate(Repo, d.id, "sandbox: " + candidate.error().message()), st};
        st.candidate = std::move(*candidate);
        // When the base run stopped early, the candidate's new failures are
        // run again on the original tree first.
        std::optional<checkRun> rerun;
        if (auto unsettled = verdict::Unsettled(base, st.candidate); !unsettled.empty()) {
            rerun = rerunOnBase(ctx, d, copy, base, unsettled);
        }
        auto judged = verdict::Judge(ctx, d.typ, d.expect, base, st.candidate, rerun ? &*rerun : nullptr);
        if (!judged) return {escalate(Repo, d.id, "verdict: " + judged.error().message()), st};
        st.verdict = std::move(*judged);
        if (st.verdict.OK || !st.verdict.Retry) {
            stopped = true;
            break;
        }
        candidateOutput = secrets::WithholdSecretLines(compress::Text(st.candidate.Res), guard);
        feedback = st.lastErr = secrets::WithholdSecretLines(st.verdict.Reason, guard);
        previousDiff = st.diff;
        doesNotCompile = st.verdict.Compile;
    }
    if (!stopped) {
        if (st.lastErr.empty()) st.lastErr = "budget exhausted";
        if (st.verdict.Reason.empty()) st.verdict.Reason = st.lastErr;
    }
    withholdFromJudgement(st, guard);
    return {std::nullopt, st};
}

}  // namespace kov::engine
