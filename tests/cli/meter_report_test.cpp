// meter and report through the real binary on throwaway repositories, with
// session logs under a HOME of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "journal/journal.hpp"
#include "meter/meter.hpp"
#include "support/testsupport.hpp"

namespace kov::cli {
namespace {

using test::runKov;

// One background context serves every database call in this file.
const auto bg = Context::background();
// Task starts and log timestamps are given as offsets in milliseconds from kT0.
constexpr int64_t kT0 = 1748772000000;  // 2025-06-01T10:00:00Z

// A git repository with a HOME of its own, so the binary looks for session logs only under the
// test's directory.
struct Workspace {
    test::GitRepo repo;
    test::TempDir home;
    // root and env read repo and home, which are declared before them and so are built first;
    // moving these members above them would read the two before they are constructed. root has its
    // links resolved and serves both as a task's cwd and as the source of the log directory's
    // name.
    std::string root = *base::resolveLinks(repo.root());
    std::vector<std::string> env = test::envWith({{"HOME", home.path()}});

    // Each call opens a fresh handle on the repository's journal.
    std::unique_ptr<journal::DB> db() const { return std::move(*journal::DB::Open(repo.path(".kov/agent.db"))); }
    base::ProcessResult kov(const std::vector<std::string>& args) const { return runKov(args, repo.root(), env); }
    // Writes the lines, each ended by a newline, as session.jsonl in the project directory that
    // meter::EncodeProject derives from root, replacing any earlier log.
    void log(const std::vector<std::string>& lines) const {
        const std::string dir = home / (".claude/projects/" + meter::EncodeProject(root));
        ASSERT_TRUE(base::makeDirs(dir).ok());
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        ASSERT_TRUE(base::writeFile(dir + "/session.jsonl", text).ok());
    }
    // Formats epoch milliseconds as UTC with three-digit milliseconds and a Z. The whole seconds
    // go through gmtime_r and strftime and the remainder is zero-padded, so 1500 ms ends in
    // :01.500Z.
    static std::string stamp(int64_t ms) {
        const time_t t = static_cast<time_t>(ms / 1000);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[40];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        return fmt::format("{}.{:03d}Z", buf, static_cast<int>(ms % 1000));
    }
};

// A count by hand is a whole number of 0 or more for a task of this
// repository; anything else is refused and stores nothing.
TEST(MeterCommand, AddChecksItsCountsAndTask) {
    Workspace s;
    // The task's cwd is root, which makes it a task of this repository; t_nope is never inserted.
    ASSERT_TRUE(s.db()->exec(bg, "INSERT INTO tasks(id, started_at, cwd) VALUES ('t_1', ?, ?)", {kT0, s.root}).ok());
    struct Case {
        std::vector<std::string> args;
        // An empty err also means exit code 0; any refusal means exit code 1.
        std::string err;  // empty: recorded
        std::string out;
    } cases[] = {
        {{"--task", "t_1"}, "kov-mcp: meter add needs --task and --in/--out\n", ""},
        {{"--in", "5"}, "kov-mcp: meter add needs --task and --in/--out\n", ""},
        {{"--task", "t_1", "--in", "0", "--out", "zero"},
         "kov-mcp: meter add: --out takes a whole number of tokens, 0 or more, not \"zero\"\n", ""},
        {{"--task", "t_1", "--in", "-500"},
         "kov-mcp: meter add: --in takes a whole number of tokens, 0 or more, not \"-500\"\n", ""},
        {{"--task", "t_1", "--out", "5", "--cache-read", "1e3"},
         "kov-mcp: meter add: --cache-read takes a whole number of tokens, 0 or more, not \"1e3\"\n", ""},
        {{"--task", "t_nope", "--in", "5"}, "kov-mcp: task t_nope: no such task in this repository's journal\n", ""},
        {{"--task", "t_1", "--in", "0"}, "", "recorded 0 in / 0 out / 0 cache-read tokens for t_1\n"},
        {{"--task", "t_1", "--in", "5", "--model", "claude-haiku"}, "",
         "recorded 5 in / 0 out / 0 cache-read tokens for t_1\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"meter", "add"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = s.kov(args);
        EXPECT_EQ(r.err, c.err) << base::join(c.args, " ");
        EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 1) << base::join(c.args, " ");
        EXPECT_EQ(r.out, c.out) << base::join(c.args, " ");
    }
    // Only the two cases with --in 0 and --in 5 record anything. Ordering by in_tok therefore puts
    // the --in 5 row, with its model, at index 1, and its client is manual for counts given by
    // hand.
    auto rows =
        s.db()->query(bg, "SELECT task_id, client, model, in_tok, out_tok, cache_read FROM host_usage ORDER BY in_tok");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].text(0), "t_1");
    EXPECT_EQ((*rows)[1].text(1), "manual");
    EXPECT_EQ((*rows)[1].text(2), "claude-haiku");
    EXPECT_EQ((*rows)[1].integer(3), 5);
}

// Of the four log lines, the assistant line with usage counts as a host message and its Read
// tool_use as a read. The line whose timestamp does not parse and the binary line are the two
// skipped, and the user tool_result line is neither.
TEST(MeterCommand, MetersEveryTaskOnceAndSaysWhatItSkipped) {
    Workspace s;
    auto db = s.db();
    ASSERT_TRUE(db->exec(bg, "INSERT INTO tasks(id, started_at, stopped_at, cwd) VALUES ('t_1', ?, ?, ?)",
                         {kT0, kT0 + 60000, s.root})
                    .ok());
    // The tool_use id tu_1 is the one the user line's tool_result answers.
    const std::string read = R"({"type":"tool_use","id":"tu_1","name":"Read","input":{"file_path":"a.txt"}})";
    s.log({nlohmann::json{{"type", "assistant"},
                          {"cwd", s.root},
                          {"timestamp", Workspace::stamp(kT0 + 1000)},
                          {"message",
                           {{"id", "m1"},
                            {"model", "claude-opus-4-1"},
                            {"content", nlohmann::json::array({nlohmann::json::parse(read)})},
                            {"usage", {{"input_tokens", 10}, {"output_tokens", 20}}}}}}
               .dump(),
           nlohmann::json{{"type", "user"},
                          {"timestamp", Workspace::stamp(kT0 + 2000)},
                          {"message",
                           {{"content", nlohmann::json::array({{{"type", "tool_result"}, {"tool_use_id", "tu_1"}, {"content", "hello"}}})}}}}
               .dump(),
           "{\"type\":\"assistant\",\"timestamp\":\"not a time\"}", "\x01\x02 binary"});
    // Running meter twice gives the same report, and host_usage below still holds a single row, so
    // a message is stored once however often it is metered.
    for (int run = 0; run < 2; ++run) {
        auto r = s.kov({"meter"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out,
                  "t_1: 1 host messages, 1 reads\n"
                  "t_1: 2 log lines skipped (not JSON, no valid timestamp or token count, or over 64 MiB)\n"
                  "outcomes resolved: 0\n");
    }
    auto rows = db->query(bg, "SELECT count(*) FROM host_usage");
    EXPECT_EQ((*rows)[0].integer(0), 1);
    // A task id that is not in the journal is refused with exit code 1.
    auto unknown = s.kov({"meter", "--task", "t_nope"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_TRUE(unknown.err.starts_with("kov-mcp: task t_nope: ")) << unknown.err;
}

TEST(ReportCommand, WritesMarkdownPrintsJsonAndDrawsThePage) {
    Workspace s;
    auto md = s.kov({"report"});
    ASSERT_EQ(md.exitCode, 0) << md.err;
    EXPECT_TRUE(md.out.starts_with("# kov-mcp report\n\nGenerated ")) << md.out;
    EXPECT_EQ(*base::readFile(s.repo.path(".kov/report.md")), md.out);

    // With --json the JSON report goes to stdout, and --html also writes .kov/report.html. On an
    // empty journal method1.changes is null and prices_verified is false.
    auto js = s.kov({"report", "--json", "--html"});
    ASSERT_EQ(js.exitCode, 0) << js.err;
    auto doc = nlohmann::json::parse(js.out);
    EXPECT_EQ(doc["method1"]["changes"], nullptr);
    EXPECT_EQ(doc["prices_verified"], false);
    EXPECT_TRUE(js.out.starts_with("{\n  \"generated\": ")) << js.out;
    // With --json the file still holds the Markdown.
    EXPECT_TRUE(base::readFile(s.repo.path(".kov/report.md"))->starts_with("# kov-mcp report"));
    const std::string html = *base::readFile(s.repo.path(".kov/report.html"));
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
    // The page holds no script element anywhere.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos);  // nothing fetched

    // "--repo" followed by "--json" takes "--json" as the repository.
    auto odd = s.kov({"report", "--repo", "--json"});
    EXPECT_EQ(odd.exitCode, 1);
}

}  // namespace
}  // namespace kov::cli
