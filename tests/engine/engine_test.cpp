#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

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
    auto diff = f.engine->git({"diff", "--no-index", "--", "one.txt", "two.txt"});
    ASSERT_TRUE(diff.ok()) << diff.error().message();  // status 1 of a diff is success
    EXPECT_NE(diff->find("+b"), std::string::npos);
    auto bad = f.engine->git({"rev-parse", "--verify", "no-such-rev"});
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

TEST(Engine, BaseRevisionIsHeadInACleanTreeAndAStashCommitOtherwise) {
    Fixture f;
    f.repo.write("a.txt", "1\n");
    f.repo.commitAll();
    const std::string head = base::trim(f.repo.git({"rev-parse", "HEAD"}));
    EXPECT_EQ(f.engine->snapshotRev(), head);
    f.repo.write("a.txt", "1\n2\n");
    const std::string rev = f.engine->snapshotRev();
    EXPECT_NE(rev, head);
    EXPECT_EQ(base::trim(f.repo.git({"rev-parse", rev + "^1"})), head);
    EXPECT_EQ(f.repo.git({"status", "--porcelain"}), " M a.txt\n");  // the tree is untouched

    // From that base, only what happens afterwards is the task's.
    f.repo.write("a.txt", "1\n2\n3\n");
    f.repo.write("new.txt", "x\n");
    f.repo.write(".kov/own.txt", "never\n");
    auto [added, removed] = f.engine->lineStats(rev);
    EXPECT_EQ(added, 2);
    EXPECT_EQ(removed, 0);
    std::string diff = f.engine->TaskDiff(rev);
    EXPECT_NE(diff.find("+3"), std::string::npos);
    EXPECT_NE(diff.find("+++ b/new.txt"), std::string::npos);
    EXPECT_EQ(diff.find(".kov"), std::string::npos);
    EXPECT_EQ(f.engine->TaskDiff(""), "");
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
