// Applied only when verified: a run that failed is never a pass, a base run
// cut short is completed by re-running what it never reached, an
// application is whole or nothing and always undoable, one claim per change
// across threads and processes, and a change the host left behind is
// settled, never applied behind its back. Real pytest runs in the sandbox,
// a loopback provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include "base/files.hpp"
#include "base/lock.hpp"
#include "base/process.hpp"
#include "fixture.hpp"
#include "snapshot/snapshot.hpp"

namespace kov::engine {
namespace {

using namespace std::chrono_literals;
using test::coderReply;
using test::EngineFixture;
using test::gateReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

const auto bg = Context::background();

constexpr const char* kCalc = "def add(a, b):\n    return a - b\n";
constexpr const char* kTestCalc = "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n";
const std::string kFix =
    "```diff\n--- a/calc.py\n+++ b/calc.py\n@@ -1,2 +1,2 @@\n def add(a, b):\n-    return a - b\n"
    "+    return a + b\n```\n";
// Fails a session in which every test passed, as a coverage floor does.
constexpr const char* kFloor =
    "def pytest_sessionfinish(session, exitstatus):\n    if exitstatus == 0:\n"
    "        print('\\nFAIL Required test coverage of 90% not reached. Total coverage: 61.00%')\n"
    "        session.exitstatus = 1\n";

config::Config checks(double waitS = 60) {
    config::Config cfg = config::Default();
    cfg.checks["test"] = config::Check{{"pytest", "-q", "-p", "no:cacheprovider"}, 120};
    cfg.checks["slow"] = config::Check{{"sh", "-c", "echo started the slow suite; sleep 30"}, 1};
    cfg.delegate.wait_s = waitS;
    cfg.delegate.max_attempts = 1;
    return cfg;
}

struct Fixture : EngineFixture {
    explicit Fixture(config::Config cfg = checks()) : EngineFixture(std::move(cfg)) {
        repo.write(".gitignore", ".kov/\n__pycache__/\n");
    }
    DelegateArgs args(std::vector<std::string> files = {"calc.py"}) {
        DelegateArgs a;
        a.Task = "add must return the sum of its arguments";
        a.Files = std::move(files);
        a.Check = "test";
        a.Type = "bugfix";
        return a;
    }
    DelegateReply delegate(const DelegateArgs& a) {
        auto r = engine->Delegate(bg, 40, a);
        EXPECT_TRUE(r.ok()) << r.error().message();
        return r.ok() ? *r : DelegateReply{};
    }
    DelegateReply force(const std::string& id) {
        DelegateArgs a;
        a.ChangeID = id;
        a.ForceApply = true;
        return delegate(a);
    }
};

TEST(EngineVerified, ARunThatFailedWithNothingToNameIsAFailure) {
    Fixture f;
    f.repo.write("calc.py", "def add(a, b):\n    return a + b\n");
    f.repo.write("test_calc.py", kTestCalc);
    f.repo.write("conftest.py", kFloor);
    f.repo.commitAll();

    auto floor = f.engine->Check(bg, "test", "", 0);
    ASSERT_TRUE(floor.ok()) << floor.error().message();
    EXPECT_FALSE(floor->Passed);
    EXPECT_EQ(floor->UnexpectedFailures, std::vector<std::string>{"(exit status 1)"});
    ASSERT_EQ(floor->Errors.size(), 1u);
    EXPECT_EQ(floor->Errors[0].Test, "(exit status 1)");
    EXPECT_THAT(floor->Errors[0].Msg, HasSubstr("FAIL Required test coverage of 90% not reached"));
    ASSERT_FALSE(floor->Evidence.Gates.empty());
    EXPECT_EQ(floor->Evidence.Gates[0].Signal, "failed");

    // A check that ran out of time says so, with what it printed until then.
    auto slow = f.engine->Check(bg, "slow", "", 0);
    ASSERT_TRUE(slow.ok()) << slow.error().message();
    EXPECT_FALSE(slow->Passed);
    EXPECT_THAT(slow->Summary, StartsWith("timed out after 1 s"));
    ASSERT_EQ(slow->Errors.size(), 1u);
    EXPECT_EQ(slow->Errors[0].Test, "(timed out)");
    EXPECT_THAT(slow->Errors[0].Msg, HasSubstr("started the slow suite"));
    EXPECT_THAT(f.repo.read(slow->LogPath), HasSubstr("started the slow suite"));
}

TEST(EngineVerified, AFixThatTripsTheCoverageFloorIsNotApplied) {
    Fixture f;
    f.repo.write("calc.py", kCalc);
    f.repo.write("test_calc.py", kTestCalc);
    f.repo.write("conftest.py", kFloor);
    f.repo.commitAll();
    f.provider.script({coderReply(kFix)});
    DelegateReply r = f.delegate(f.args());
    EXPECT_EQ(r.Status, "escalate");
    EXPECT_EQ(r.NewFailures, std::vector<std::string>{"(exit status 1)"});
    EXPECT_EQ(r.Fixed, std::vector<std::string>{"test_calc.py::test_add"});
    // The reply names the failure once, in new_failures.
    EXPECT_THAT(r.Reason, HasSubstr("new failures that did not fail on the original tree: 1, in new_failures"));
    EXPECT_EQ(f.repo.read("calc.py"), kCalc);
    EXPECT_EQ(f.scalar("SELECT check_passed || ' ' || exec_raw FROM changes"), "0 -1.0");
    EXPECT_EQ(f.provider.count(), 1u);  // no gate question for a rejected candidate
}

// The bug breaks the import of a test module, so pytest stops at collection
// and the original tree's run reaches no test. A correct fix then shows an
// old failure; a re-run of it on the original tree tells whether it is old.
TEST(EngineVerified, ABaseRunCutShortIsCompletedByARerun) {
    const std::string brokenCalc = "raise ImportError('broken on purpose')\n\n\ndef add(a, b):\n    return a + b\n";
    const std::string fix =
        "```diff\n--- a/calc.py\n+++ b/calc.py\n@@ -1,4 +1,4 @@\n-raise ImportError('broken on purpose')\n"
        "+BROKEN = False\n \n \n def add(a, b):\n```\n";
    constexpr const char* kOld = "\n\ndef test_old():\n    assert 1 == 2, 'failing for a long time'\n";
    struct Case {
        std::string name;
        std::string oldFailureIn;  // the module that holds the old failure
        std::string status;
        std::string reason;  // a part of it
    };
    const std::vector<Case> cases = {
        // The re-run of test_other.py::test_old fails on the original tree too.
        {"old failure elsewhere", "test_other.py", "applied", ""},
        // The re-run cannot reach it either: the module still fails to import.
        {"old failure in the broken module", "test_calc.py", "escalate",
         "the original tree's run stopped early (1 error(s) during collection stopped the session before its tests "
         "ran), so whether these failed there too is unknown: test_calc.py::test_old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.repo.write("calc.py", brokenCalc);
        f.repo.write("test_calc.py", std::string(kTestCalc) + (c.oldFailureIn == "test_calc.py" ? kOld : ""));
        if (c.oldFailureIn == "test_other.py") f.repo.write("test_other.py", std::string("import os") + kOld);
        f.repo.commitAll();
        f.provider.script({coderReply(fix), gateReply(-0.01, -9.0)});
        DelegateReply r = f.delegate(f.args());
        EXPECT_EQ(r.Status, c.status) << r.Reason;
        EXPECT_THAT(r.Reason, HasSubstr(c.reason));
        if (c.status == "applied") {
            EXPECT_THAT(*r.BaseFailures, ::testing::Contains("test_other.py::test_old"));
            EXPECT_EQ(r.NewFailures, std::vector<std::string>{});
        }
    }
}

TEST(EngineVerified, AWriteFailureHalfWayRestoresWhatWasWritten) {
    Fixture f;
    f.repo.write("calc.py", kCalc);
    f.repo.write("test_calc.py", kTestCalc);
    f.repo.write("util.py", "VERSION = 1\n");
    f.repo.commitAll();
    const std::string both = kFix.substr(0, kFix.size() - 4) +
                             "--- a/util.py\n+++ b/util.py\n@@ -1 +1 @@\n-VERSION = 1\n+VERSION = 2\n```\n";
    f.provider.script({coderReply(both), gateReply(-9.0, -0.01)});
    DelegateReply r = f.delegate(f.args({"calc.py", "util.py"}));
    ASSERT_EQ(r.Status, "escalate") << r.Reason;
    ASSERT_THAT(r.Reason, StartsWith("check passed, but belief"));

    // util.py, written after calc.py, cannot be changed even by root.
    const std::string util = f.repo.path("util.py");
    if (kov::test::run({"chattr", "+i", util}).exitCode != 0) GTEST_SKIP() << "chattr +i is not available here";
    DelegateReply failed = f.force(r.ChangeID);
    (void)kov::test::run({"chattr", "-i", util});
    EXPECT_EQ(failed.Status, "escalate");
    EXPECT_THAT(failed.Reason, HasSubstr("nothing was applied: the files written before it were restored"));
    EXPECT_EQ(f.repo.read("calc.py"), kCalc);
    EXPECT_EQ(f.repo.read("util.py"), "VERSION = 1\n");
    EXPECT_FALSE(fs::exists(f.repo.path(".kov/snapshots/" + r.ChangeID)));
    EXPECT_EQ(f.scalar("SELECT status FROM changes"), "escalate");

    // Once the file can be written, the same change applies whole and undoes.
    DelegateReply applied = f.force(r.ChangeID);
    EXPECT_EQ(applied.Status, "applied") << applied.Reason;
    EXPECT_EQ(f.repo.read("util.py"), "VERSION = 2\n");
    auto undone = f.engine->Undo(bg, r.ChangeID);
    ASSERT_TRUE(undone.ok());
    EXPECT_EQ(undone->Status, "undone");
    EXPECT_EQ(f.repo.read("calc.py"), kCalc);
}

TEST(EngineVerified, OneClaimPerChangeAcrossCalls) {
    Fixture f;
    f.repo.write("calc.py", kCalc);
    f.repo.write("test_calc.py", kTestCalc);
    f.repo.commitAll();
    f.provider.script({coderReply(kFix), gateReply(-9.0, -0.01)});
    DelegateReply r = f.delegate(f.args());
    ASSERT_EQ(r.Status, "escalate") << r.Reason;

    // Two forcing calls at once: one applies, the other sees it applied.
    auto first = std::async(std::launch::async, [&] { return f.force(r.ChangeID); });
    auto second = std::async(std::launch::async, [&] { return f.force(r.ChangeID); });
    const DelegateReply a = first.get(), b = second.get();
    EXPECT_EQ((std::multiset<std::string>{a.Status, b.Status}), (std::multiset<std::string>{"applied", "escalate"}));
    const DelegateReply& loser = a.Status == "applied" ? b : a;
    EXPECT_EQ(loser.Reason, "force_apply refused: the change is not escalated (status applied)");
    EXPECT_EQ(f.scalar("SELECT status FROM changes"), "applied");
    EXPECT_EQ(f.scalar("SELECT snapshot_dir <> '' FROM changes"), "1");

    // An undo waits while another process holds the claim: that process
    // leaves a mark just before it lets go, and the undo comes after it.
    const std::string lock = f.repo.path(".kov/changes/" + r.ChangeID + ".lock");
    const std::string mark = f.repo.path(".kov/released");
    std::thread holder([&] { (void)kov::test::run({"flock", lock, "sh", "-c", "sleep 0.5; echo > " + mark}); });
    for (int i = 0; i < 500 && !*base::lockHeld(lock); ++i) std::this_thread::sleep_for(10ms);
    auto undone = f.engine->Undo(bg, r.ChangeID);
    EXPECT_TRUE(fs::exists(mark));
    holder.join();
    ASSERT_TRUE(undone.ok());
    EXPECT_EQ(undone->Status, "undone");
    EXPECT_EQ(f.repo.read("calc.py"), kCalc);
}

TEST(EngineVerified, APendingRunOfAnotherProcessStaysPendingUntilItEnds) {
    Fixture f;
    f.repo.commitAll();
    const std::string id = "c_00000000abcd";
    ASSERT_TRUE(f.db->exec(bg, "INSERT INTO changes(id, created_at, status, worktree) VALUES (?,?,?,?)",
                           {id, 1, "pending", f.repo.root()})
                    .ok());
    ASSERT_TRUE(base::makeDirs(f.repo.path(".kov/changes")).ok());
    const std::string lock = f.repo.path(".kov/changes/" + id + ".lock");
    // Another kov-mcp process runs the change: it holds the claim.
    std::thread owner([&] { (void)kov::test::run({"flock", lock, "sleep", "1"}); });
    for (int i = 0; i < 500 && !*base::lockHeld(lock); ++i) std::this_thread::sleep_for(10ms);
    DelegateArgs poll;
    poll.ChangeID = id;
    DelegateReply pending = f.delegate(poll);
    EXPECT_EQ(pending.Status, "pending");
    EXPECT_THAT(pending.Reason, HasSubstr("another kov-mcp process"));
    EXPECT_EQ(f.scalar("SELECT status FROM changes"), "pending");

    owner.join();  // that process ended without recording an outcome
    DelegateReply interrupted = f.delegate(poll);
    EXPECT_EQ(interrupted.Status, "escalate");
    EXPECT_EQ(interrupted.Reason, "delegation interrupted: the server restarted");
    EXPECT_EQ(f.scalar("SELECT status FROM changes"), "escalate");
}

// The host leaves while the gate question is out: the run ends without
// applying, is recorded as interrupted, and its diff stays for force_apply.
TEST(EngineVerified, AShutdownInterruptsTheRunAndKeepsItsDiff) {
    Fixture f(checks(0));
    f.repo.write("calc.py", kCalc);
    f.repo.write("test_calc.py", kTestCalc);
    f.repo.commitAll();
    f.provider.script({coderReply(kFix), gateReply(-0.01, -9.0)});
    f.provider.onRequest([&] {
        if (f.provider.count() >= 2) f.provider.hold();
    });
    DelegateReply pending = f.delegate(f.args());
    ASSERT_EQ(pending.Status, "pending");
    ASSERT_TRUE(f.provider.waitForRequests(2));
    f.engine->Close();
    f.provider.release();

    EXPECT_EQ(f.repo.read("calc.py"), kCalc);
    EXPECT_EQ(f.scalar("SELECT status FROM changes"), "escalate");
    EXPECT_THAT(f.scalar("SELECT reason FROM changes"),
                HasSubstr("delegation interrupted: the server restarted; its diff is kept"));
    DelegateReply forced = f.force(pending.ChangeID);
    EXPECT_EQ(forced.Status, "applied") << forced.Reason;
    EXPECT_THAT(f.repo.read("calc.py"), HasSubstr("return a + b"));
}

// A server that died between writing a change and recording it leaves a
// snapshot the journal does not know; the next start settles it.
TEST(EngineVerified, AHalfRecordedApplicationIsSettledOnStart) {
    struct Case {
        std::string name;
        bool writtenWhole;
        std::string status, calc, util;
    };
    const std::vector<Case> cases = {
        {"written whole: recorded as applied", true, "applied", "new calc\n", "new util\n"},
        {"written in part: rolled back", false, "escalate", "old calc\n", "old util\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.repo.write("calc.py", "old calc\n");
        f.repo.write("util.py", "old util\n");
        f.repo.commitAll();
        const std::string id = "c_0000000000aa";
        ASSERT_TRUE(f.db->exec(bg, "INSERT INTO changes(id, created_at, status, worktree) VALUES (?,?,?,?)",
                               {id, 1, "pending", f.repo.root()})
                        .ok());
        const std::string dir = f.repo.path(".kov/snapshots/" + id);
        snapshot::Hashes base{{"calc.py", snapshot::ContentSHA("old calc\n")},
                              {"util.py", snapshot::ContentSHA("old util\n")}};
        base::StateMap after{{"calc.py", {"new calc\n", true, 0100644}}, {"util.py", {"new util\n", true, 0100644}}};
        ASSERT_TRUE(snapshot::Apply(f.repo.root(), dir, base, after).ok());
        if (!c.writtenWhole) f.repo.write("util.py", "old util\n");  // died before the second write

        f.engine->settleInterrupted(bg);
        EXPECT_EQ(f.scalar("SELECT status FROM changes"), c.status);
        EXPECT_EQ(f.repo.read("calc.py"), c.calc);
        EXPECT_EQ(f.repo.read("util.py"), c.util);
        if (c.writtenWhole) {
            auto undone = f.engine->Undo(bg, id);
            ASSERT_TRUE(undone.ok());
            EXPECT_EQ(undone->Status, "undone");
            EXPECT_EQ(f.repo.read("calc.py"), "old calc\n");
        } else {
            EXPECT_THAT(f.scalar("SELECT reason FROM changes"), HasSubstr("the files it had written were restored"));
            EXPECT_FALSE(fs::exists(dir));
        }
        // Settled once: a second start finds nothing to do.
        const std::string before = f.scalar("SELECT reply_json FROM changes");
        f.engine->settleInterrupted(bg);
        EXPECT_EQ(f.scalar("SELECT reply_json FROM changes"), before);
    }
}

}  // namespace
}  // namespace kov::engine
