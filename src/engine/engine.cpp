/*
 * Builds the per-repository engine, runs its background work and supplies small helpers the other
 * engine files call. New fills the engine from its options, picks defaults for the clock and
 * router, loads priors and prices, and gathers the environment's credentials before buildClient
 * reads them. buildClient then either sets Client and Gate or leaves the reason in keyErr. Each
 * task started by background is counted in wg_ and gets a context derived from ctx_. Close, which
 * the destructor also runs, cancels ctx_ and then waits until every counted task has called done.
 */
#include "engine/engine.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/git.hpp"
#include "base/ids.hpp"
#include "base/strings.hpp"
#include "calib/pair.hpp"
#include "engine/store.hpp"

extern char** environ;

namespace kov::engine {

namespace {

// Timeout on each background task's context, counted from the call to background.
constexpr auto kBackgroundLimit = std::chrono::minutes(30);

// The values checks are not given because their names say they are
// credentials or because they are a provider's key, also those the user
// passes through to checks: handing one to a check is not sending it to a
// model. Session sockets are left out: their values are paths, no secret.
std::vector<std::string> credentialValues() {
    std::vector<std::string> env;
    // environ ends with a null pointer; each entry is copied whole as NAME=VALUE text.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    base::EnvironmentPolicy policy = base::environmentPolicy();
    // With passThrough cleared, cleanEnvironment also reports the pass-through variables as
    // removed, so their values join the list.
    policy.passThrough.clear();
    std::vector<std::string> values;
    for (auto& [name, value] : base::cleanEnvironment(env, policy).removed) {
        // Names are matched exactly against the session socket list.
        const bool socket = std::find(std::begin(base::kSessionSocketVariables),
                                      std::end(base::kSessionSocketVariables), name) != std::end(base::kSessionSocketVariables);
        if (!socket) values.push_back(std::move(value));
    }
    return values;
}
// Used when there is no TurnsEstimator or it returns no value.
constexpr double kDefaultRemainingTurns = 20;

}  // namespace

// Ignores the context and the subtask, so every call returns the same route.
router::Route AlwaysDelegate::route(const Context&, const Subtask&) {
    router::Route r;
    r.Delegate = true;
    r.Q = 1.0;
    r.Reason = "always delegate";
    return r;
}

void WaitGroup::add() {
    std::lock_guard lock(mu_);
    ++count_;
}

void WaitGroup::done() {
    std::lock_guard lock(mu_);
    // Only the step that brings the count to zero wakes the waiters.
    if (--count_ == 0) cv_.notify_all();
}

void WaitGroup::wait() {
    std::unique_lock lock(mu_);
    // The predicate makes wait return at once when nothing is in flight, and it survives spurious
    // wakeups.
    cv_.wait(lock, [&] { return count_ == 0; });
}

// A failure to load priors or prices returns through TRY with no engine. A missing key or provider
// does not: the engine is still built, and keyErr says why it has no client.
Result<std::unique_ptr<Engine>> Engine::New(EngineOptions opts) {
    std::unique_ptr<Engine> e(new Engine());
    e->Now = opts.Now ? opts.Now : base::Clock(base::systemNow);
    e->Router = opts.Router ? opts.Router : std::make_shared<AlwaysDelegate>();
    // One ledger is made here and shared with beliefs_ on the next lines, so the beliefs and the
    // router's statistics read the same delegations.
    e->Ledger = std::make_shared<router::Ledger>(opts.DB);
    e->beliefs_.Priors = TRY(calib::LoadPriors());
    e->beliefs_.Ledger = e->Ledger;
    e->Prices = TRY(prices::Load(opts.Repo));
    e->Repo = opts.Repo;
    e->Cfg = opts.Cfg;
    e->DB = opts.DB;
    e->Unapproved = opts.Unapproved;
    // Must come before buildClient, which copies Credentials into the client's config.
    e->Credentials = secrets::ValueGuard(credentialValues());
    e->buildClient(opts);
    return e;
}

// Close returns at once when it has already run, so an explicit Close followed by destruction
// cancels and waits only once.
Engine::~Engine() { Close(); }

void Engine::buildClient(const EngineOptions& opts) {
    // Settings the user has not approved name no provider worth a client:
    // no key goes anywhere, and every model step says why.
    if (!Unapproved.empty()) {
        keyErr = Unapproved;
        return;
    }
    auto provider = Cfg.provider(Cfg.coder.provider);
    if (!provider) {
        keyErr = "config: provider " + base::quote(Cfg.coder.provider) + " not configured";
        return;
    }
    // A key given in the options wins over the provider's environment variable.
    std::string key = opts.APIKey;
    if (key.empty()) {
        const char* v = std::getenv(provider->key_env.c_str());
        key = v ? v : "";
        // A host told to pass ${NAME} from its own environment hands the
        // text over as written when NAME is unset there (OpenClaw does):
        // that is no key, and sending it would only be rejected.
        if (key == "${" + provider->key_env + "}") key.clear();
    }
    const char* offlineVar = std::getenv("KOV_OFFLINE");
    // Only the exact value "1" counts, so "true" or "yes" still require a key.
    const bool offline = offlineVar && std::string_view(offlineVar) == "1";
    if (key.empty() && !offline) {
        keyErr = provider->key_env + " is not set";
        return;
    }
    gonka::Config cc;
    // An empty BaseURL in the options falls back to the provider's base_url.
    cc.BaseURL = opts.BaseURL.empty() ? provider->base_url : opts.BaseURL;
    cc.APIKey = key;
    cc.EmptyBalanceMessage = provider->EmptyBalanceMessage();
    cc.RejectedKeyMessage = provider->RejectedKeyMessage();
    cc.PriceInPerM = provider->price_in_per_m;
    cc.PriceOutPerM = provider->price_out_per_m;
    cc.MaxRetries = static_cast<int>(provider->max_retries);
    cc.Concurrency = static_cast<int>(provider->concurrency);
    cc.Offline = offline;
    cc.Credentials = Credentials;
    cc.HTTP = opts.HTTP;
    cc.Now = Now;
    cc.Sleep = opts.Sleep;
    Client = gonka::NewClient(std::move(cc));

    // The transistor uses the same client. If it cannot be built, Client stays set but Gate stays
    // empty, and keyErr holds the reason.
    auto gate = gonka::NewTransistor(Client, Cfg.gate.model);
    if (!gate) {
        keyErr = "config: " + gate.error().message();
        return;
    }
    // Zero or a negative value leaves the transistor's own token limit in place.
    if (Cfg.gate.request.max_tokens > 0) gate->MaxTokens = static_cast<int>(Cfg.gate.request.max_tokens);
    const auto& extra = Cfg.gate.request.extra;
    if (auto it = extra.find("chat_template_kwargs"); it != extra.end() && it->is_object()) {
        // Only chat_template_kwargs is taken from extra, and only when it is an object. It is
        // rebuilt from its serialized text into the gate's Kwargs.
        gate->Kwargs = nlohmann::json::parse(base::writeJson(*it));
    }
    Gate = std::move(*gate);
}

void Engine::Close() {
    {
        std::lock_guard lock(mu_);
        // The flag is set under mu_, so a second Close returns without cancelling or waiting
        // again.
        if (closed_) return;
        closed_ = true;
    }
    // Waiting happens after mu_ is released: background tasks lock mu_ themselves (startGate's
    // task erases running_), so holding it here would block them from finishing.
    ctx_.cancel();
    wg_.wait();
}

void Engine::background(std::function<void(const Context&)> fn) {
    // Counted before the thread exists, so a Close that follows cannot miss the task.
    wg_.add();
    Context ctx = ctx_.withTimeout(kBackgroundLimit);
    // The thread uses this, so the engine must outlive it; the destructor's Close waits on wg_ for
    // that reason.
    std::thread([this, fn = std::move(fn), ctx] {
        fn(ctx);
        // Cancelling releases the timeout context once fn has returned.
        ctx.cancel();
        wg_.done();
    }).detach();
}

std::string Engine::newID(std::string_view prefix) { return base::newID(prefix); }

Result<std::string> Engine::git(const Context& ctx, const std::vector<std::string>& args,
                                const base::GitOptions& opts) const {
    base::GitOptions inRepo = opts;
    // The caller's dir is always replaced by Repo.
    inRepo.dir = Repo;
    inRepo.config.push_back("core.quotepath=false");
    // Only a command whose first argument is "diff" treats exit status 1 as success.
    inRepo.differencesOk = !args.empty() && args.front() == "diff";
    return base::git(ctx, args, inRepo);
}

void Engine::tryWrite(const Context& ctx, std::string_view sql, const std::vector<journal::Arg>& args) {
    TryWrite(ctx, *DB, sql, args);
}

// With Repo "/a/b": "/a/b" gives ".", "/a/b/c/d.txt" gives "c/d.txt", and "/a/bc" is returned
// unchanged because the next character is not "/".
std::string Engine::rel(const std::string& path) const {
    std::string root = base::cleanPath(Repo);
    std::string p = base::cleanPath(path);
    if (p == root) return ".";
    // Root "/" has no separator after it to test, so "/x" becomes "x" by dropping the first
    // character.
    if (root == "/" && p.size() > 1 && p[0] == '/') return p.substr(1);
    if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/') {
        return base::replaceAll(p.substr(root.size() + 1), "\\", "/");
    }
    // Outside the repository the original path is returned, not its cleaned form.
    return path;
}

Result<std::optional<changeRow>> Engine::loadChange(const Context& ctx, const std::string& id) {
    auto row = TRY(DB->queryRow(ctx,
                                "SELECT id, task_id, status, task_text, files_json, diff_path, snapshot_dir, "
                                "check_name, type,\n\t\tworktree, decided_by, base_sha, gonka_usd, patch_tokens FROM "
                                "changes WHERE id = ?",
                                {id}));
    // A missing change is an empty optional, not an error.
    if (!row) return std::optional<changeRow>();
    const auto& r = *row;
    changeRow c;
    c.ID = r.text(0);
    c.TaskID = r.text(1);
    c.Status = r.text(2);
    c.TaskText = r.text(3);
    // Parsing does not throw here. Malformed JSON is not an array, so Files stays empty, and
    // non-string entries are skipped.
    auto files = nlohmann::json::parse(r.text(4), nullptr, false);
    if (files.is_array()) {
        for (const auto& f : files) {
            if (f.is_string()) c.Files.push_back(f.get<std::string>());
        }
    }
    c.DiffPath = r.text(5);
    c.SnapshotDir = r.text(6);
    c.CheckName = r.text(7);
    c.Type = r.text(8);
    c.Worktree = r.text(9);
    c.DecidedBy = r.text(10);
    // base_sha is read as a JSON object of string values. Anything else, or a non-string value,
    // leaves that entry out.
    auto sha = nlohmann::json::parse(r.text(11), nullptr, false);
    if (sha.is_object()) {
        for (auto it = sha.begin(); it != sha.end(); ++it) {
            if (it.value().is_string()) c.BaseSHA[it.key()] = it.value().get<std::string>();
        }
    }
    c.GonkaUSD = r.real(12);
    c.PatchTokens = r.integer(13);
    return std::optional<changeRow>(std::move(c));
}

void Engine::finish(const Context& ctx, const std::string& id, const DelegateReply& reply) {
    Finish(ctx, *DB, id, reply);
}

// Looks up the configured host_model in the price table.
std::tuple<double, double, double> Engine::hostRates() const { return Prices.For(Cfg.host_model).PerToken(); }

double Engine::RemainingTurns(const Context& ctx) const {
    if (TurnsEstimator) {
        if (auto turns = TurnsEstimator(ctx)) return *turns;
    }
    return kDefaultRemainingTurns;
}

void Engine::recordToolCall(const Context& ctx, const std::string& ref, const std::string& tool, int64_t callTokens,
                            int64_t resultTokens) {
    RecordToolCall(ctx, *DB, ref, tool, callTokens, resultTokens);
}

}  // namespace kov::engine
