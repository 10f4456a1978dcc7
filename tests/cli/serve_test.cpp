// serve as a host runs it: several processes on one repository, and odd
// standard streams.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "journal/journal.hpp"
#include "support/testsupport.hpp"

namespace kov::cli {
namespace {

const auto bg = Context::background();

// A session that starts a task and ends.
std::string startTaskSession(const std::string& title) {
    nlohmann::json init = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                           {"params",
                            {{"protocolVersion", "2025-11-25"},
                             {"capabilities", nlohmann::json::object()},
                             {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}};
    nlohmann::json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    nlohmann::json call = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                           {"params", {{"name", "kov_task"}, {"arguments", {{"action", "start"}, {"title", title}}}}}};
    return init.dump() + "\n" + initialized.dump() + "\n" + call.dump() + "\n";
}

// The kov_task reply in a session's output.
nlohmann::json taskReply(const std::string& out) {
    for (auto line : base::splitLines(out)) {
        auto msg = nlohmann::json::parse(line, nullptr, false);
        if (msg.is_object() && msg.value("id", 0) == 2 && msg.contains("result")) {
            return nlohmann::json::parse(msg["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
        }
    }
    return nullptr;
}

// Two host windows, or a host's probe beside its session: serve processes
// on one repository starting tasks at the same moment leave one task open,
// each having closed a different one. The journal's files stay out of git.
TEST(Serve, ProcessesStartingTasksAtOnceLeaveOneOpenTask) {
    constexpr int kProcesses = 5;
    constexpr int kRounds = 3;
    test::GitRepo repo;
    repo.write("a.txt", "1\n");
    repo.commitAll();
    const auto env = test::envWith({{"KOV_OFFLINE", "1"}});
    const std::vector<std::string> argv{test::kovBinary(), "serve", "--repo", repo.root()};
    auto first = test::run(argv, "", startTaskSession("first"), env);
    ASSERT_FALSE(taskReply(first.out).is_null()) << first.out << first.err;

    for (int round = 0; round < kRounds; ++round) {
        std::vector<base::ProcessResult> runs(kProcesses);
        std::vector<std::thread> threads;
        for (int i = 0; i < kProcesses; ++i) {
            threads.emplace_back([&, i] { runs[i] = test::run(argv, "", startTaskSession("t" + std::to_string(i)), env); });
        }
        for (auto& t : threads) t.join();
        std::set<std::string> closed;
        for (const auto& r : runs) {
            auto reply = taskReply(r.out);
            ASSERT_TRUE(reply.is_object()) << r.out << r.err;
            EXPECT_EQ(reply["status"], "started");
            closed.insert(reply.value("closed_previous", ""));
        }
        EXPECT_EQ(closed.size(), static_cast<size_t>(kProcesses)) << "round " << round;
        EXPECT_EQ(closed.count(""), 0u);
    }
    auto db = journal::DB::Open(repo.path(".kov/agent.db"));
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ((*(*db)->queryRow(bg, "SELECT count(*) FROM tasks WHERE stopped_at IS NULL"))->integer(0), 1);
    EXPECT_EQ((*(*db)->queryRow(bg, "SELECT count(*) FROM tasks"))->integer(0), 1 + kRounds * kProcesses);
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(*base::readFile(repo.path(".kov/.gitignore")), "*\n");
}

// With standard input closed, the first descriptor serve opens would take
// its place; serve must still stop at the first SIGTERM.
TEST(Serve, ClosedStandardInputStillStopsAtSigterm) {
    test::GitRepo repo;
    base::ProcessOptions p;
    p.argv = {"sh", "-c", "\"$0\" serve --repo \"$1\" <&- & pid=$!; sleep 1; kill -TERM $pid; wait $pid; echo \"exit $?\"",
              test::kovBinary(), repo.root()};
    p.env = test::envWith({{"KOV_OFFLINE", "1"}});
    // A serve that ignored the signal would hang until this limit.
    auto r = base::runProcess(bg.withTimeout(std::chrono::seconds(60)), p);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->killed) << "serve did not stop at SIGTERM";
    EXPECT_EQ(r->out.rfind("exit ", 0), 0u) << r->out << r->err;
}

}  // namespace
}  // namespace kov::cli
