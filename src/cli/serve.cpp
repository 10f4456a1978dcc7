// serve: the MCP server on standard input and output until the host leaves
// or an interrupt or terminate signal arrives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "app/open.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "cli/cli.hpp"
#include "cli/init.hpp"
#include "server/instructions.hpp"
#include "server/on_demand.hpp"
#include "server/server.hpp"

namespace kov::cli {

namespace {

// Cancels a context when SIGINT or SIGTERM arrives, on its own thread. The
// signals are blocked in every thread so that only the watcher sees them.
class SignalWatcher {
public:
    static Result<std::unique_ptr<SignalWatcher>> start(Context ctx) {
        std::unique_ptr<SignalWatcher> w(new SignalWatcher());
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &w->old_);
        w->blocked_ = true;
        w->signals_ = base::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
        if (!w->signals_) return Error(std::string("signalfd: ") + std::strerror(errno));
        w->stop_ = TRY(base::makePipe());
        w->thread_ = std::thread([w = w.get(), ctx] {
            pollfd fds[2] = {{w->signals_.get(), POLLIN, 0}, {w->stop_.read.get(), POLLIN, 0}};
            while (::poll(fds, 2, -1) < 0 && errno == EINTR) {}
            if (fds[0].revents & POLLIN) {
                // Consume the signal: unblocking it later must not deliver it again.
                signalfd_siginfo info;
                ssize_t ignored = ::read(w->signals_.get(), &info, sizeof info);
                (void)ignored;
                ctx.cancel();
            }
        });
        return w;
    }
    // Stops listening; signals keep their old disposition afterwards.
    ~SignalWatcher() {
        if (thread_.joinable()) {
            char b = 1;
            ssize_t ignored = ::write(stop_.write.get(), &b, 1);
            (void)ignored;
            thread_.join();
        }
        if (blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    SignalWatcher() = default;
    sigset_t old_{};
    bool blocked_ = false;
    base::UniqueFd signals_;
    base::Pipe stop_;
    std::thread thread_;
};

// The catalogue of a directory that was never set up: every call answers
// what to do, and nothing is opened or written there.
std::vector<server::ToolEntry> notSetUpTools(const std::string& root) {
    auto tools = server::Tools(nullptr, {});
    const std::string text =
        "error: kov-mcp is not set up in " + root + ": run `kov-mcp init codex` there, then start a new session";
    for (auto& t : tools) {
        t.handler = [text](const Context&, const std::string&, const server::Progress&) {
            return server::ToolResult{text, true};
        };
    }
    return tools;
}

}  // namespace

Status serve(const Values& values, const Flags& flags, const Args&, Env& env) {
    // A path that does not exist is reported before any traffic. Everything
    // else waits for the first request that needs the repository: a client's
    // probe (server/discover in a short-lived process of its own) must cost
    // no git, no journal and no configuration.
    auto dir = values.find("--repo");
    TRY(base::resolveLinks(TRY(base::absolutePath(dir == values.end() || dir->second.empty() ? "." : dir->second))));

    auto ctx = Context::background().withCancel();
    // The watcher is set up before any other thread starts, so every thread
    // inherits the blocked signals.
    auto watcher = TRY(SignalWatcher::start(ctx));
    // Filled once, on the server's reader thread, before any call runs.
    std::optional<app::Opened> opened;
    auto open = [&](const std::string& root) -> Result<engine::Engine*> {
        opened = TRY(app::Open(root, {machineDir(env), env.BaseURL, env.APIKey, env.Sleep}));
        // The host keeps the server's standard error as its log; every
        // model step answers the same text.
        if (!opened->Unapproved.empty()) *env.Stderr << "kov-mcp: " << opened->Unapproved << "\n";
        return opened->Engine.get();
    };
    // One entry serves every directory a host starts it in (Codex keeps one
    // for all of a user's repositories): only a directory set up with init
    // gets a journal; any other gets no files and an error on every call.
    std::unique_ptr<server::McpServer> server;
    if (flags.contains(kRequireInitFlag)) {
        server::Implementation impl{server::kServerName, env.Version, server::kInstructions};
        server = std::make_unique<server::McpServer>(std::move(impl), [&]() -> Result<std::vector<server::ToolEntry>> {
            const std::string root = TRY(repo(values));
            if (!base::pathExists(config::Path(root))) return notSetUpTools(root);
            engine::Engine* engine = TRY(open(root));
            return server::Tools(engine, engine->Cfg.CheckNames());
        });
    } else {
        server = server::NewOnDemand(env.Version, [&]() -> Result<engine::Engine*> { return open(TRY(repo(values))); });
    }
    Status result = server->run(ctx, STDIN_FILENO, STDOUT_FILENO);

    // Shutdown order: stop listening for signals, close the engine (its
    // background work is cancelled and awaited), then the journal.
    watcher.reset();
    if (opened) {
        opened->Engine->Close();
        if (auto closed = opened->DB->Close(); !closed && result) result = closed;
    }
    return result;
}

}  // namespace kov::cli
