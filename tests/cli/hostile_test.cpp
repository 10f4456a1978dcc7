// A repository cloned from someone else is outside input: everything under
// .kov and every title a host sent. Each case runs the real binary on a real
// repository and must end with status 1 and a message naming the file,
// leaving everything outside the repository as it was.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "journal/journal.hpp"
#include "support/testsupport.hpp"

namespace kov::cli {
namespace {

using test::runKov;

const auto bg = Context::background();
constexpr const char* kLinkRefused = ": is a symbolic link, which kov-mcp does not follow";
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})" "\n";

// Another application's database, made the way it would make it.
void foreignDatabase(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A digest of the file's bytes, to compare without printing them.
std::string digestOf(const std::string& path) {
    auto bytes = base::readFile(path);
    return bytes ? base::sha256Hex(*bytes) : "missing";
}

// Nine levels of nine aliases in about 700 bytes.
std::string aliasBomb(const std::string& use) {
    std::string y = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        y += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
    }
    return y + use + "\n";
}

void link(const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }

TEST(Hostile, KovFilesOfACloneEndTheCommandNamingTheFile) {
    struct Case {
        const char* name;
        // Builds the hostile .kov in repo; outside holds other.db and other.yaml.
        std::function<void(const test::GitRepo& repo, const std::string& outside)> make;
        const char* blamed;  // the file the message names, relative to the repository
        std::string reason;
        bool journal;  // tasks (which reads only the journal) fails too
    } cases[] = {
        {".kov links to another directory",
         [](auto& repo, auto& outside) { link(outside, repo.path(".kov")); }, ".kov", kLinkRefused, true},
        {"agent.db links to another application's database",
         [](auto& repo, auto& outside) { link(outside + "/other.db", repo.path(".kov/agent.db")); },
         ".kov/agent.db", kLinkRefused, true},
        {"agent.db is a dangling link",
         [](auto& repo, auto& outside) { link(outside + "/created.db", repo.path(".kov/agent.db")); },
         ".kov/agent.db", kLinkRefused, true},
        {"agent.yaml links elsewhere",
         [](auto& repo, auto& outside) { link(outside + "/other.yaml", repo.path(".kov/agent.yaml")); },
         ".kov/agent.yaml", kLinkRefused, true},
        {"agent.yaml links to /dev/zero", [](auto& repo, auto&) { link("/dev/zero", repo.path(".kov/agent.yaml")); },
         ".kov/agent.yaml", kLinkRefused, true},
        {"agent.yaml is a FIFO",
         [](auto& repo, auto&) { ASSERT_EQ(::mkfifo(repo.path(".kov/agent.yaml").c_str(), 0644), 0); },
         ".kov/agent.yaml", ": not a regular file", false},
        {"agent.yaml is over 1 MiB",
         [](auto& repo, auto&) { repo.write(".kov/agent.yaml", "# " + std::string(1 << 20, 'x') + "\n"); },
         ".kov/agent.yaml", ": larger than 1 MiB", false},
        {"agent.yaml nests aliases",
         [](auto& repo, auto&) { repo.write(".kov/agent.yaml", aliasBomb("gate: {request: {extra: {k: *a8}}}")); },
         ".kov/agent.yaml", ": yaml: more than 100000 values once aliases are expanded", false},
        {"prices.yaml nests aliases",
         [](auto& repo, auto&) { repo.write(".kov/prices.yaml", aliasBomb("models: {default: *a8}")); },
         ".kov/prices.yaml", ": yaml: more than 100000 values once aliases are expanded", false},
        {"agent.db is another application's database",
         [](auto& repo, auto&) {
             foreignDatabase(repo.path(".kov/agent.db"),
                             "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('keep'); PRAGMA user_version = 3;");
         },
         ".kov/agent.db", ": not a kov-mcp journal (it holds a table \"notes\")", true},
        {"agent.db is a newer journal",
         [](auto& repo, auto&) {
             { ASSERT_TRUE(journal::DB::Open(repo.path(".kov/agent.db")).ok()); }
             foreignDatabase(repo.path(".kov/agent.db"), "PRAGMA user_version = 2;");
         },
         ".kov/agent.db", ": the journal has schema version 2, newer than this kov-mcp understands (1)", true},
    };
    for (const auto& c : cases) {
        test::GitRepo repo;
        test::TempDir outside;
        foreignDatabase(outside / "other.db", "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('keep');");
        ASSERT_TRUE(base::writeFile(outside / "other.yaml", "user: elsewhere\n").ok());
        if (std::string(c.blamed) != ".kov") {
            ASSERT_TRUE(base::makeDirs(repo.path(".kov")).ok());
        }
        c.make(repo, outside.path());
        const std::string db = repo.path(".kov/agent.db");
        const std::string dbBefore = digestOf(db);
        const std::string otherBefore = digestOf(outside / "other.db");

        const std::string want = "kov-mcp: " + repo.path(c.blamed) + c.reason + "\n";
        std::vector<std::vector<std::string>> commands = {{"serve", "--repo", repo.root()}};
        if (c.journal) {
            commands.push_back({"tasks", "--repo", repo.root()});
            commands.push_back({"observe", "t_1", "pass", "--repo", repo.root()});
        }
        for (const auto& args : commands) {
            // serve opens the repository for the first request of a session.
            const bool serve = args[0] == "serve";
            std::vector<std::string> argv{test::kovBinary()};
            argv.insert(argv.end(), args.begin(), args.end());
            auto r = test::run(argv, "", serve ? kInitialize : "", test::envWith({{"KOV_OFFLINE", "1"}}));
            EXPECT_EQ(r.exitCode, 1) << c.name << ": " << args[0];
            EXPECT_EQ(r.err, want) << c.name << ": " << args[0];
            if (!serve) {
                EXPECT_EQ(r.out, "") << c.name << ": " << args[0];
            }
        }
        if (dbBefore != "missing") {
            EXPECT_EQ(digestOf(db), dbBefore) << c.name;
        }
        EXPECT_EQ(digestOf(outside / "other.db"), otherBefore) << c.name;
        EXPECT_EQ(*base::readFile(outside / "other.yaml"), "user: elsewhere\n") << c.name;
        EXPECT_FALSE(base::pathExists(outside / "created.db")) << c.name;
        EXPECT_FALSE(base::pathExists(outside / "agent.db")) << c.name;
        EXPECT_FALSE(base::pathExists(outside / "other.db-wal")) << c.name;
    }
}

// A title is stored as the host sent it and shown with its control
// characters escaped: no screen clear, no window title, no forged row.
TEST(Hostile, TasksShowsControlCharactersInTitlesVisibly) {
    test::GitRepo repo;
    const std::string title = std::string("\x1b[2J\x1b]0;pwned\x07") + "fix\rbug\tnow\nt_forged  2024-01-01 00:00" +
                              std::string(1, '\0') + "end";
    {
        auto db = journal::DB::Open(repo.path(".kov/agent.db"));
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE((*db)->exec(bg, "INSERT INTO tasks(id, title, type, size, user, started_at) VALUES (?,?,?,?,?,?)",
                                {"t_1", title, "bugfix", "S", "a\tb", 1714555800000})
                        .ok());
    }
    auto r = runKov({"tasks", "--repo", repo.root()}, "", test::envWith({{"TZ", "UTC"}}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "TASK  STARTED           TYPE      USER  PHASE  LINES  REVIEW  NEXT  TITLE\n"
              "t_1   2024-05-01 09:30  bugfix-S  a\\tb         +0 -0          open  "
              "\\x1b[2J\\x1b]0;pwned\\x07fix\\rbug\\tnow\\nt_forged  2024-01-01 00:00\\x00end\n");

    auto db = journal::DB::Open(repo.path(".kov/agent.db"));
    ASSERT_TRUE(db.ok());
    EXPECT_EQ((*(*db)->queryRow(bg, "SELECT title FROM tasks"))->text(0), title);
}

// Listing writes nothing, so it works on a journal the user may only read;
// a command that writes says which file refused.
TEST(Hostile, ReadOnlyJournalIsListedAndWritesNameTheFile) {
    test::GitRepo repo;
    {
        auto db = journal::DB::Open(repo.path(".kov/agent.db"));
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE((*db)->exec(bg, "INSERT INTO tasks(id, title, started_at) VALUES ('t_1', 'kept', 1)").ok());
    }
    ASSERT_EQ(::chmod(repo.root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(repo.path(".kov/agent.db").c_str(), 0444), 0);
    ASSERT_EQ(::chmod(repo.path(".kov").c_str(), 0555), 0);
    // Permissions do not stop root: the commands then run as nobody.
    auto kov = [&](std::vector<std::string> args) {
        if (::geteuid() != 0) return runKov(args);
        std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", test::kovBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run(argv, "/");
    };
    auto listed = kov({"tasks", "--repo", repo.root()});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("kept"), std::string::npos) << listed.out;

    auto observed = kov({"observe", "t_1", "pass", "--repo", repo.root()});
    EXPECT_EQ(observed.exitCode, 1);
    EXPECT_EQ(observed.err, "kov-mcp: " + repo.path(".kov/agent.db") + ": attempt to write a readonly database\n");
    ASSERT_EQ(::chmod(repo.path(".kov").c_str(), 0755), 0);
}

// A damaged journal is named in the message, and observe reports the damage
// rather than an unknown task.
TEST(Hostile, CorruptJournalIsNamed) {
    test::GitRepo repo;
    const std::string path = repo.path(".kov/agent.db");
    {
        auto db = journal::DB::Open(path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE((*db)->exec(bg, "INSERT INTO tasks(id, started_at) VALUES ('t_1', 1)").ok());
    }
    // Page 1 holds the schema; every page after it is damaged.
    std::string bytes = *base::readFile(path);
    ASSERT_GE(bytes.size(), 3u * 4096);
    std::fill(bytes.begin() + 4096, bytes.end(), '\xff');
    ASSERT_TRUE(base::writeFile(path, bytes).ok());
    for (const auto& args : std::vector<std::vector<std::string>>{{"tasks"}, {"observe", "t_1", "pass"}}) {
        auto r = runKov(args, repo.root());
        EXPECT_EQ(r.exitCode, 1) << args[0];
        EXPECT_EQ(r.err, "kov-mcp: " + path + ": database disk image is malformed\n") << args[0];
    }
}

TEST(Hostile, RepoNamingAFileIsNotADirectory) {
    test::TempDir dir;
    ASSERT_TRUE(base::writeFile(dir / "file", "x").ok());
    auto r = runKov({"tasks", "--repo", dir / "file"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kov-mcp: repository " + (dir / "file") + " is not a directory\n");
}

}  // namespace
}  // namespace kov::cli
