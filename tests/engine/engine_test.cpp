#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "engine/engine.hpp"
#include "support/testsupport.hpp"

namespace kov::engine {
namespace {

const auto bg = Context::background();

struct Fixture {
    test::GitRepo repo;
    std::unique_ptr<journal::DB> db;
    std::unique_ptr<Engine> engine;

    explicit Fixture(config::Config cfg = config::Default(), std::string apiKey = "") {
        db = std::move(*journal::DB::Open(repo.path(".kov/agent.db")));
        EngineOptions o;
        o.Repo = repo.root();
        o.Cfg = std::move(cfg);
        o.DB = db.get();
        o.APIKey = std::move(apiKey);
        auto e = Engine::New(std::move(o));
        EXPECT_TRUE(e.ok()) << e.error().message();
        engine = std::move(*e);
    }

    // The first column of the first row of a query, as text.
    std::string scalar(const std::string& sql, const std::vector<journal::Arg>& args = {}) {
        auto row = db->queryRow(bg, sql, args);
        if (!row.ok() || !*row) return "<none>";
        return (*row)->text(0);
    }
};

// Sets an environment variable for the length of a scope.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

TEST(Engine, ClientAndGateFollowKeyOfflineSwitchAndProvider) {
    ScopedEnv key("LAMINARITY_API_KEY", nullptr);
    {
        ScopedEnv offline("KOV_OFFLINE", "1");
        Fixture f;
        EXPECT_TRUE(f.engine->Client);
        EXPECT_TRUE(f.engine->Gate.has_value());
        EXPECT_EQ(f.engine->keyErr, "");
        EXPECT_FALSE(f.engine->Client->Available().ok());  // every model call refused
    }
    for (const char* notOne : {"true", "yes", "0"}) {
        ScopedEnv offline("KOV_OFFLINE", notOne);
        Fixture f;
        EXPECT_FALSE(f.engine->Client);
        EXPECT_FALSE(f.engine->Gate.has_value());
        EXPECT_EQ(f.engine->keyErr, "LAMINARITY_API_KEY is not set");
    }
    {
        // The placeholder a host left as written for an unset variable.
        ScopedEnv placeholder("LAMINARITY_API_KEY", "${LAMINARITY_API_KEY}");
        Fixture f;
        EXPECT_FALSE(f.engine->Client);
        EXPECT_EQ(f.engine->keyErr, "LAMINARITY_API_KEY is not set");
    }
    {
        config::Config cfg = config::Default();
        cfg.coder.provider = "acme \"x\"";
        Fixture f(cfg, "sk-test");
        EXPECT_FALSE(f.engine->Client);
        EXPECT_EQ(f.engine->keyErr, "config: provider \"acme \\\"x\\\"\" not configured");
    }
    {
        config::Config cfg = config::Default();
        cfg.gate.model = "unknown/model";
        cfg.gate.request.max_tokens = 5;
        Fixture f(cfg, "sk-test");
        EXPECT_TRUE(f.engine->Client);
        EXPECT_FALSE(f.engine->Gate.has_value());
        EXPECT_EQ(f.engine->keyErr.rfind("config: ", 0), 0u) << f.engine->keyErr;
    }
    {
        config::Config cfg = config::Default();
        cfg.gate.request.max_tokens = 7;
        cfg.gate.request.extra["chat_template_kwargs"] = base::Json{{"thinking", true}};
        Fixture f(cfg, "sk-test");
        ASSERT_TRUE(f.engine->Gate.has_value());
        EXPECT_EQ(f.engine->Gate->MaxTokens, 7);
        EXPECT_EQ(f.engine->Gate->Kwargs, (nlohmann::json{{"thinking", true}}));
    }
}

TEST(Engine, RelGitAndIds) {
    Fixture f;
    EXPECT_EQ(f.engine->rel(f.repo.path("src/a.go")), "src/a.go");
    EXPECT_EQ(f.engine->rel("/elsewhere/a.go"), "/elsewhere/a.go");
    EXPECT_EQ(f.engine->rel(f.repo.root() + "-sibling/a.go"), f.repo.root() + "-sibling/a.go");

    f.repo.write("one.txt", "a\n");
    f.repo.write("two.txt", "b\n");
    auto diff = f.engine->git(bg, {"diff", "--no-index", "--", "one.txt", "two.txt"});
    ASSERT_TRUE(diff.ok()) << diff.error().message();  // status 1 of a diff is success
    EXPECT_NE(diff->find("+b"), std::string::npos);
    auto bad = f.engine->git(bg, {"rev-parse", "--verify", "no-such-rev"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message().rfind("git rev-parse --verify no-such-rev: exit status 128: ", 0), 0u)
        << bad.error().message();

    std::string id = Engine::newID("c_");
    EXPECT_EQ(id.size(), 14u);
    EXPECT_NE(id, Engine::newID("c_"));
}

TEST(Engine, CountedPaths) {
    struct Case {
        const char* path;
        bool counted;
    } cases[] = {
        {"src/main.go", true},          {"go.sum", false},
        {"web/package-lock.json", false}, {"api/types.pb.go", false},
        {"ui/app.min.js", false},       {"__snapshots__/a.test.js.snap", false},
        {"vendor/x/y.go", false},       {"pkg/vendor/y.go", false},
        {"node_modules/a/index.js", false}, {"dist/out.js", false},
        {"mydist/out.js", true},        {"src\\vendor\\a.go", false},
        {"Cargo.lock", false},          {"lockfile.md", true},
    };
    for (const auto& c : cases) EXPECT_EQ(CountedPath(c.path), c.counted) << c.path;
}

TEST(Engine, BaseRevisionIsHeadInACleanTreeAndACaptureOfTheWholeTreeOtherwise) {
    Fixture f;
    f.repo.write("a.txt", "1\n");
    f.repo.commitAll();
    const std::string head = base::trim(f.repo.git({"rev-parse", "HEAD"}));
    EXPECT_EQ(*f.engine->snapshotRev(bg), head);
    f.repo.write("a.txt", "1\n2\n");
    f.repo.write("before.txt", "there before\n");
    const std::string rev = *f.engine->snapshotRev(bg);
    EXPECT_NE(rev, head);
    EXPECT_EQ(base::trim(f.repo.git({"rev-parse", rev + "^1"})), head);
    // The tree and the index are untouched.
    EXPECT_EQ(f.repo.git({"status", "--porcelain"}), " M a.txt\n?? before.txt\n");

    // From that base, only what happens afterwards is the task's: the
    // untracked file that was there before is not.
    f.repo.write("a.txt", "1\n2\n3\n");
    f.repo.write("new.txt", "x\n");
    f.repo.write(".kov/own.txt", "never\n");
    const std::string now = *f.engine->snapshotRev(bg);
    auto counted = f.engine->lineStats(bg, rev, now);
    ASSERT_TRUE(counted.ok()) << counted.error().message();
    EXPECT_EQ(*counted, (std::pair<int64_t, int64_t>{2, 0}));
    auto diff = f.engine->TaskDiff(bg, rev);
    ASSERT_TRUE(diff.ok()) << diff.error().message();
    EXPECT_NE(diff->text.find("+3"), std::string::npos);
    EXPECT_NE(diff->text.find("+++ b/new.txt"), std::string::npos);
    EXPECT_EQ(diff->text.find("before.txt"), std::string::npos);
    EXPECT_EQ(diff->text.find(".kov"), std::string::npos);
    EXPECT_TRUE(diff->withheld.empty());
    EXPECT_EQ(f.engine->TaskDiff(bg, "")->text, "");
}

// Files under the secret masks that a task creates or changes, whatever
// their content, stay out of the task diff and are named instead; a name
// that reads as a wildcard to git is still taken literally.
TEST(Engine, TaskDiffLeavesOutSecretFiles) {
    Fixture f;
    f.repo.write("app.py", "x = 1\n");
    f.repo.write("secrets/[ab]*.txt", "committed-before\n");
    f.repo.write("secrets/a.txt", "unrelated\n");
    f.repo.commitAll();
    const std::string base = *f.engine->snapshotRev(bg);

    f.repo.write("app.py", "x = 2\n");
    f.repo.write(".env", "DATABASE_URL=postgres://admin:plainvalue1@db.internal/prod\n");
    f.repo.write("config/credentials.yml", "deploy: correct-horse-battery\n");
    f.repo.write("deploy/Site.PEM", "not-a-real-cert-body\n");
    f.repo.write("with space/.env.local", "TOKEN=abc def\n");
    f.repo.write("secrets/[ab]*.txt", "rotated-value\n");
    f.repo.write("src/environment.ts", "export const env = 'dev';\n");
    auto diff = f.engine->TaskDiff(bg, base);
    ASSERT_TRUE(diff.ok()) << diff.error().message();
    EXPECT_EQ(diff->withheld, (std::vector<std::string>{".env", "config/credentials.yml", "deploy/Site.PEM",
                                                         "secrets/[ab]*.txt", "with space/.env.local"}));
    for (const char* value : {"plainvalue1", "correct-horse", "not-a-real-cert", "abc def", "rotated-value", ".env"}) {
        EXPECT_EQ(diff->text.find(value), std::string::npos) << value;
    }
    EXPECT_NE(diff->text.find("+x = 2"), std::string::npos);
    EXPECT_NE(diff->text.find("+++ b/src/environment.ts"), std::string::npos);
}

// A task that edits nothing reports +0 -0, whatever untracked files, staged
// changes or lock files were there when it started; one that does edit is
// counted, lock files and vendored directories left out.
TEST(Engine, TaskCountsOnlyWhatChangedWhileItWasOpen) {
    Fixture f;
    f.repo.write("a.txt", "1\n");
    f.repo.write(".gitignore", ".kov/\n");  // as init leaves it
    f.repo.commitAll();
    f.repo.write("untracked.txt", "one\ntwo\nthree\n");
    f.repo.write("staged.txt", "s\n");
    f.repo.git({"add", "staged.txt"});
    auto start = [&] { return f.engine->TaskAction(bg, TaskArgs{"start", "t", "", "", {}, false}); };
    auto stop = [&] { return f.engine->TaskAction(bg, TaskArgs{"stop", "", "", "", {}, false}); };

    ASSERT_TRUE(start().ok());
    auto idle = stop();
    ASSERT_TRUE(idle.ok()) << idle.error().message();
    EXPECT_EQ(idle->LinesAdded, 0);
    EXPECT_EQ(idle->LinesRemoved, 0);
    EXPECT_EQ(idle->Note, "");

    ASSERT_TRUE(start().ok());
    f.repo.write("untracked.txt", "one\n");
    f.repo.write("fresh.txt", "f1\nf2\n");
    f.repo.write("package-lock.json", "{}\n");
    f.repo.write("node_modules/x/index.js", "x\n");
    auto busy = stop();
    ASSERT_TRUE(busy.ok()) << busy.error().message();
    EXPECT_EQ(busy->LinesAdded, 2);
    EXPECT_EQ(busy->LinesRemoved, 2);
    EXPECT_EQ(f.repo.git({"status", "--porcelain", "--", "staged.txt"}), "A  staged.txt\n");
}

// Without git the line counts cannot be known: the replies and the row say
// so instead of counting zero, and the listing shows them as unknown.
TEST(Engine, TaskWithoutGitCarriesANoteInsteadOfCounts) {
    Fixture f;
    test::TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    auto started = f.engine->TaskAction(bg, TaskArgs{"start", "t", "", "", {}, false});
    ASSERT_TRUE(started.ok()) << started.error().message();
    EXPECT_EQ(started->Note.rfind("line counts unknown: ", 0), 0u) << started->Note;
    EXPECT_EQ(started->toJson()["note"], started->Note);
    auto stopped = f.engine->TaskAction(bg, TaskArgs{"stop", "", "", "", {}, false});
    ASSERT_TRUE(stopped.ok()) << stopped.error().message();
    EXPECT_FALSE(stopped->LinesAdded.has_value());
    EXPECT_FALSE(stopped->toJson().contains("lines_added"));
    EXPECT_EQ(stopped->Note, "line counts unknown: the working tree was not captured when the task started");
    auto row = f.db->queryRow(bg, "SELECT note, base_rev FROM tasks WHERE id = ?", {started->TaskID});
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ((*row)->text(0), stopped->Note);
    EXPECT_EQ((*row)->text(1), "");
}

// The engine's own git (the snapshot's add of the whole tree, the diffs)
// runs no program that the repository's configuration names, as a check
// that rewrote .git/config would have it: the task starts and stops without
// the monitor, the filter or the diff driver ever running.
TEST(Engine, GitRunsNoProgramOfTheRepositoryConfiguration) {
    Fixture f;
    f.repo.write("a.txt", "1\n");
    f.repo.write(".gitattributes", "*.txt filter=evil diff=evil\n");
    f.repo.commitAll();
    const std::string ranFile = f.repo.path("ran");
    f.repo.write("run.sh", "#!/bin/sh\necho \"$0 $*\" >> " + ranFile + "\ncat\n");
    ASSERT_EQ(::chmod(f.repo.path("run.sh").c_str(), 0755), 0);
    for (const char* key : {"core.fsmonitor", "filter.evil.clean", "filter.evil.smudge", "diff.evil.textconv",
                            "diff.evil.command"}) {
        f.repo.git({"config", key, f.repo.path("run.sh") + " " + key});
    }
    auto started = f.engine->TaskAction(bg, TaskArgs{"start", "t", "", "", {}, false});
    ASSERT_TRUE(started.ok()) << started.error().message();
    f.repo.write("a.txt", "2\n");
    auto stopped = f.engine->TaskAction(bg, TaskArgs{"stop", "", "", "", {}, false});
    ASSERT_TRUE(stopped.ok()) << stopped.error().message();
    EXPECT_EQ(stopped->LinesAdded, 1);
    EXPECT_FALSE(base::pathExists(ranFile)) << *base::readFile(ranFile);
}

// Engines with connections of their own, as separate serve processes have,
// start tasks in one repository at the same moment: each start closes the
// task open just before it, so one task is left open and no task is closed
// twice.
TEST(Engine, ConcurrentStartsLeaveExactlyOneOpenTask) {
    constexpr int kEngines = 5;
    Fixture f;
    f.repo.write("a.txt", "1\n");
    f.repo.commitAll();
    ASSERT_TRUE(f.engine->TaskAction(bg, TaskArgs{"start", "first", "", "", {}, false}).ok());
    std::vector<std::unique_ptr<journal::DB>> dbs;
    std::vector<std::unique_ptr<Engine>> engines;
    for (int i = 0; i < kEngines; ++i) {
        dbs.push_back(std::move(*journal::DB::Open(f.repo.path(".kov/agent.db"))));
        EngineOptions o;
        o.Repo = f.repo.root();
        o.Cfg = config::Default();
        o.DB = dbs.back().get();
        engines.push_back(std::move(*Engine::New(std::move(o))));
    }
    std::vector<Result<TaskReply>> replies(kEngines, Error("not run"));
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kEngines; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            replies[i] = engines[i]->TaskAction(bg, TaskArgs{"start", "t" + std::to_string(i), "", "", {}, false});
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    std::set<std::string> closed;
    for (const auto& r : replies) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        closed.insert(r->Closed);
    }
    EXPECT_EQ(closed.size(), static_cast<size_t>(kEngines));
    EXPECT_EQ(closed.count(""), 0u);
    EXPECT_EQ(f.scalar("SELECT count(*) FROM tasks WHERE stopped_at IS NULL"), "1");
    EXPECT_EQ(f.scalar("SELECT count(*) FROM tasks"), std::to_string(kEngines + 1));
    for (auto& e : engines) e->Close();
}

TEST(Engine, ExpectedFailuresAreAdoptedOnlyOnce) {
    Fixture f;
    auto started = f.engine->TaskAction(bg, TaskArgs{"start", "t", "", "", {}, false});
    ASSERT_TRUE(started.ok());
    auto task = f.engine->CurrentTask(bg);
    ASSERT_TRUE(task.ok() && *task);
    Task t = **task;
    f.engine->adoptExpectFail(bg, &t, {});
    EXPECT_TRUE(t.ExpectFail.empty());
    f.engine->adoptExpectFail(bg, &t, {"TestA"});
    f.engine->adoptExpectFail(bg, &t, {"TestB"});
    EXPECT_EQ(t.ExpectFail, std::vector<std::string>{"TestA"});
    auto again = f.engine->TaskByID(bg, t.ID);
    ASSERT_TRUE(again.ok() && *again);
    EXPECT_EQ((*again)->ExpectFail, std::vector<std::string>{"TestA"});
    EXPECT_EQ((*again)->Type, "other");
    auto unknown = f.engine->TaskAction(bg, TaskArgs{"restart", "", "", "", {}, false});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "action must be start or stop, got \"restart\"");
}

TEST(Engine, BackgroundWorkIsCancelledAndAwaitedByClose) {
    Fixture f;
    std::atomic<int> finished = 0;
    for (int i = 0; i < 3; ++i) {
        f.engine->background([&](const Context& ctx) {
            (void)ctx.sleepFor(std::chrono::hours(1));
            if (ctx.done()) ++finished;
        });
    }
    f.engine->Close();
    EXPECT_EQ(finished, 3);
}

}  // namespace
}  // namespace kov::engine
