// kov-mcp serve from spawn to the answers of initialize and tools/list, the
// server/discover probe of a client that starts a short-lived process for it,
// a kov_task call against the git commands it runs, and the idle memory.
//
// The reference runs, in the same invocation, are /bin/cat answering the
// same two lines (the cost of a spawn and a pipe round trip), /bin/true
// spawned and reaped, and git itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string kovBinary() {
    const char* k = std::getenv("KOV_BINARY");
    return k ? k : "build/release/kov-mcp";
}

std::string scratchRepo() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/kov-bench-XXXXXX";
        std::string d = ::mkdtemp(tmpl);
        std::string cmd = "git -C " + d + " init -q && git -C " + d +
                          " -c user.email=b@example.com -c user.name=b commit -q --allow-empty -m init";
        if (std::system(cmd.c_str()) != 0) std::abort();
        return d;
    }();
    return dir;
}

// A child with pipes on its standard input and output.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buf;

    // Started the way kov-mcp starts git, with posix_spawn.
    explicit Child(const std::vector<std::string>& argv) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) std::abort();
        int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_adddup2(&actions, devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(devnull);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }

    void send(const std::string& line) {
        std::string l = line + "\n";
        if (::write(in, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
    }

    std::string readLine() {
        while (true) {
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return line;
            }
            char chunk[65536];
            ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0) return "";
            buf.append(chunk, static_cast<size_t>(n));
        }
    }

    long rssKb() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string key;
        long value = 0;
        while (status >> key) {
            if (key == "VmRSS:") {
                status >> value;
                return value;
            }
        }
        return 0;
    }

    void closeInput() {
        ::close(in);
        in = -1;
    }

    void finish() {
        if (in >= 0) ::close(in);
        ::close(out);
        int st;
        ::waitpid(pid, &st, 0);
    }
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
const std::string kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
const std::string kDiscover =
    R"({"jsonrpc":"2.0","id":"server-discover-probe-1","method":"server/discover","params":{"_meta":{)"
    R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":)"
    R"({"name":"bench","version":"1"},"io.modelcontextprotocol/clientCapabilities":{}}}})";

// The probe: spawn, one server/discover, end of input, the answer, exit.
void BM_DiscoverProbe(benchmark::State& state) {
    const std::string repo = scratchRepo();
    ::setenv("KOV_OFFLINE", "1", 1);
    for (auto _ : state) {
        Child c({kovBinary(), "serve", "--repo", repo});
        c.send(kDiscover);
        c.closeInput();
        if (c.readLine().find("\"supportedVersions\"") == std::string::npos) std::abort();
        c.finish();
    }
}

// Reference: spawning /bin/true and reaping it, reading nothing.
void BM_SpawnTrueReference(benchmark::State& state) {
    for (auto _ : state) {
        Child c({"/bin/true"});
        c.finish();
    }
}

void BM_SpawnToToolList(benchmark::State& state) {
    const std::string repo = scratchRepo();
    ::setenv("KOV_OFFLINE", "1", 1);
    long rss = 0;
    for (auto _ : state) {
        Child c({kovBinary(), "serve", "--repo", repo});
        c.send(kInitialize);
        c.send(kList);
        benchmark::DoNotOptimize(c.readLine());
        benchmark::DoNotOptimize(c.readLine());
        state.PauseTiming();
        rss = c.rssKb();
        c.finish();
        state.ResumeTiming();
    }
    state.counters["idle_rss_kb"] = static_cast<double>(rss);
}

// Reference: spawning cat and reading the same two lines back.
void BM_SpawnCatReference(benchmark::State& state) {
    for (auto _ : state) {
        Child c({"cat"});
        c.send(kInitialize);
        c.send(kList);
        benchmark::DoNotOptimize(c.readLine());
        benchmark::DoNotOptimize(c.readLine());
        state.PauseTiming();
        c.finish();
        state.ResumeTiming();
    }
}

void BM_TaskStartStop(benchmark::State& state) {
    const std::string repo = scratchRepo();
    ::setenv("KOV_OFFLINE", "1", 1);
    Child c({kovBinary(), "serve", "--repo", repo});
    c.send(kInitialize);
    c.readLine();
    // Count tokens once so the table load is not measured.
    c.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"kov_task","arguments":{"action":"stop"}}})");
    c.readLine();
    int id = 10;
    for (auto _ : state) {
        c.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
               R"(,"method":"tools/call","params":{"name":"kov_task","arguments":{"action":"start","title":"bench"}}})");
        c.readLine();
        c.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
               R"(,"method":"tools/call","params":{"name":"kov_task","arguments":{"action":"stop"}}})");
        c.readLine();
    }
    c.finish();
}

// Reference: the git commands a start and a stop run, back to back.
void BM_TaskGitCommands(benchmark::State& state) {
    const std::string repo = scratchRepo();
    const std::vector<std::vector<std::string>> commands = {
        {"rev-parse", "HEAD"},
        {"rev-parse", "--abbrev-ref", "HEAD"},
        {"stash", "create"},
        {"rev-parse", "HEAD"},
        {"diff", "--numstat", "HEAD", "--", ".", ":(exclude).kov"},
        {"ls-files", "-o", "--exclude-standard", "-z"},
        {"stash", "create"},
        {"rev-parse", "HEAD"},
    };
    for (auto _ : state) {
        for (const auto& args : commands) {
            std::vector<std::string> argv{"git", "-C", repo, "-c", "core.quotepath=false"};
            argv.insert(argv.end(), args.begin(), args.end());
            Child c(argv);
            c.readLine();
            c.finish();
        }
    }
}

}  // namespace

BENCHMARK(BM_SpawnTrueReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscoverProbe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpawnCatReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpawnToToolList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TaskGitCommands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TaskStartStop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
