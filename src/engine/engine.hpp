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
#include "calib/platt.hpp"
#include "config/config.hpp"
#include "engine/records.hpp"
#include "gonka/client.hpp"
#include "gonka/transistor.hpp"
#include "journal/journal.hpp"
#include "prices/prices.hpp"
#include "router/router.hpp"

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
    base::Clock Now;                           // absent: the system clock
    gonka::SleepFunc Sleep;                    // absent: the client's own
};

// A delegation whose background run has not finished yet.
struct job {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;      // raised exactly once, after reply is written
    DelegateReply reply;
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
    // git with "-C", Repo, "-c", "core.quotepath=false" before args.
    Result<std::string> git(const std::vector<std::string>& args) const;
    // The path relative to Repo with forward slashes, or unchanged outside it.
    std::string rel(const std::string& path) const;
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
    std::string TaskDiff(const std::string& base) const;
    std::pair<int64_t, int64_t> lineStats(const std::string& base) const;
    std::vector<std::string> untracked() const;
    std::string snapshotRev() const;

    // Undo.
    Result<UndoReply> Undo(const Context& ctx, const std::string& changeID);
    std::string ChangeTask(const Context& ctx, const std::string& changeID);

    std::string Repo;
    config::Config Cfg;
    journal::DB* DB = nullptr;
    std::shared_ptr<gonka::Client> Client;
    std::optional<gonka::Transistor> Gate;
    std::map<std::string, calib::Prior> Priors;
    std::shared_ptr<engine::Router> Router;
    prices::Table Prices;
    base::Clock Now;
    std::string keyErr;
    std::function<std::optional<double>(const Context&)> TurnsEstimator;
    std::function<std::optional<double>(const Context&, const std::string& type)> OutputPerLine;

private:
    Engine() = default;
    void buildClient(const EngineOptions& opts);
    Result<TaskReply> startTask(const Context& ctx, const TaskArgs& args);
    Result<TaskReply> stopTask(const Context& ctx);

    std::mutex taskMu_;  // serialises task actions (held across their git and journal work)
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<job>> jobs_;
    std::map<std::string, base::WallTime> running_;
    Context ctx_ = Context::background().withCancel();
    WaitGroup wg_;
    bool closed_ = false;
};

// Whether a changed path counts for line statistics: lock files, generated
// files and vendored directories do not.
bool CountedPath(std::string_view path);

}  // namespace kov::engine
