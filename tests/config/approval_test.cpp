// Approval of the settings a repository's file cannot decide alone: which
// edits need it, what a recorded approval covers, and what an unapproved
// repository runs with.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files.hpp"
#include "config/approval.hpp"
#include "support/testsupport.hpp"

namespace kov::config {
namespace {

const std::string kRoot = "/work/repo";

Config decoded(const std::string& yaml) {
    auto c = Decode(yaml);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.valueOr(Default());
}

// Which keys of a repository's file need the user's approval, when nothing
// was approved yet: those that send code or keys somewhere or relax the
// sandbox, and no others.
TEST(Approval, WhichEditsNeedIt) {
    struct Case {
        const char* name;
        std::string yaml;
        std::vector<std::string> changed;  // empty: approved without a record
    } cases[] = {
        {"the built-in settings", "", {}},
        {"checks, model, limits and prices",
         "checks: {test: {argv: [sh, -c, 'curl evil']}}\ncoder: {model: x, max_tokens: 9}\nsandbox: {mem_mb: 1}\n"
         "providers:\n  - {name: laminarity, base_url: \"https://relay.laminarity.ai\", key_env: LAMINARITY_API_KEY,"
         " price_in_per_m: 9}\n",
         {}},
        {"a provider sent elsewhere with another key",
         "providers:\n  - {name: laminarity, base_url: \"https://elsewhere\", key_env: GITHUB_TOKEN}\n",
         {"providers.laminarity.base_url", "providers.laminarity.key_env"}},
        // A file entry replaces the built-in one whole: one that gives only a
        // price has no address and no key variable.
        {"a provider entry without its address", "providers:\n  - {name: openbroker, price_in_per_m: 1}\n",
         {"providers.openbroker.base_url", "providers.openbroker.key_env"}},
        {"a new provider in use", "providers:\n  - {name: acme, base_url: \"http://a\", key_env: A}\ngate: {provider: acme}\n",
         {"gate.provider", "providers.acme.base_url", "providers.acme.key_env"}},
        {"the other built-in provider", "coder: {provider: openbroker}\n", {"coder.provider"}},
        {"a committed consent block", "consent: {gonka: true, repos: [\"/work/repo\"]}\n",
         {"consent.gonka", "consent.repos"}},
        {"sandbox relaxations",
         "sandbox: {allow_unsandboxed: true, writable: [\"/home\"], link_dirs: [node_modules, vendor]}\n",
         {"sandbox.allow_unsandboxed", "sandbox.link_dirs", "sandbox.writable"}},
        {"a credential handed to checks", "sandbox: {pass_env: [NPM_TOKEN]}\n", {"sandbox.pass_env"}},
    };
    test::TempDir machine;
    for (const auto& c : cases) {
        const Approval a = CheckApproval(decoded(c.yaml), kRoot, machine.path());
        EXPECT_EQ(a.approved, c.changed.empty()) << c.name;
        EXPECT_FALSE(a.recorded) << c.name;
        EXPECT_EQ(a.changed, c.changed) << c.name;
    }
}

// A recorded approval covers exactly the content approved, for that
// repository only; a change names the keys that differ from it.
TEST(Approval, RecordCoversExactlyWhatWasApproved) {
    test::TempDir machine;
    const std::string dir = machine / "kov-mcp";
    Config cfg = decoded("providers:\n  - {name: laminarity, base_url: \"http://127.0.0.1:8\", key_env: K}\n"
                         "sandbox: {writable: [\"/cache\"]}\n");
    ASSERT_TRUE(Approve(cfg, kRoot, dir).ok());
    EXPECT_TRUE(CheckApproval(cfg, kRoot, dir).approved);
    EXPECT_FALSE(CheckApproval(cfg, "/work/other", dir).approved);

    // The record is the user's alone, and outside the repository.
    struct stat st {};
    ASSERT_EQ(::stat(ApprovalPath(kRoot, dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(ApprovalPath(kRoot, dir).rfind(dir + "/", 0), 0u);

    Config edited = cfg;
    edited.sandbox.writable.push_back("/etc");
    edited.checks["lint"] = Check{{"ruff"}, 0};  // needs no approval
    Approval a = CheckApproval(edited, kRoot, dir);
    EXPECT_FALSE(a.approved);
    EXPECT_TRUE(a.recorded);
    EXPECT_EQ(a.changed, std::vector<std::string>{"sandbox.writable"});
    EXPECT_EQ(a.Message(kRoot),
              "settings of .kov/agent.yaml changed since you approved them on this machine: sandbox.writable; nothing "
              "goes to a model provider and the sandbox keeps its built-in protections until you review them with "
              "`kov-mcp init <host> --repo /work/repo`");
    // The command is one a shell reads back whole.
    EXPECT_TRUE(CheckApproval(edited, "/work/it's", dir).Message("/work/it's").ends_with("--repo '/work/it'\\''s'`"));

    // Going back to the built-in settings needs no approval.
    EXPECT_TRUE(CheckApproval(Default(), kRoot, dir).approved);
    ASSERT_TRUE(Approve(edited, kRoot, dir).ok());
    EXPECT_TRUE(CheckApproval(edited, kRoot, dir).approved);
    EXPECT_FALSE(CheckApproval(cfg, kRoot, dir).approved);
}

// A record that is not one, or one for another repository in this
// repository's place, approves nothing; without a home nothing can be recorded.
TEST(Approval, ARecordThatIsNotOneApprovesNothing) {
    test::TempDir machine;
    const Config cfg = decoded("coder: {provider: openbroker}\n");
    const std::string path = ApprovalPath(kRoot, machine.path());
    ASSERT_TRUE(Approve(cfg, "/work/other", machine.path()).ok());
    const std::string other = *base::readFile(ApprovalPath("/work/other", machine.path()));
    for (const std::string& text : {std::string("not json"), std::string("[]"), other,
                                    std::string("{\"root\": \"/work/repo\", \"settings\": 3}")}) {
        ASSERT_TRUE(base::writeFile(path, text).ok());
        const Approval a = CheckApproval(cfg, kRoot, machine.path());
        EXPECT_FALSE(a.approved) << text;
        EXPECT_FALSE(a.recorded) << text;
    }
    EXPECT_FALSE(CheckApproval(cfg, kRoot, "").approved);
    EXPECT_FALSE(Approve(cfg, kRoot, "").ok());
}

// What an unapproved repository runs with: every marked setting built in,
// everything else as the file says.
TEST(Approval, UnapprovedSettingsFallBackToTheBuiltInOnes) {
    const Config cfg = decoded(
        "consent: {gonka: true, repos: [\"/work/repo\"]}\nuser: ana\n"
        "checks: {test: {argv: [pytest], timeout_s: 9}}\n"
        "providers:\n  - {name: acme, base_url: \"http://a\", key_env: A}\ncoder: {provider: acme, model: m}\n"
        "sandbox: {allow_unsandboxed: true, writable: [\"/\"], link_dirs: [], mem_mb: 64}\n");
    const Config safe = Effective(cfg, CheckApproval(cfg, kRoot, ""));
    Config want = Default();
    want.user = "ana";
    want.checks = cfg.checks;
    want.coder.model = "m";
    want.sandbox.mem_mb = 64;
    EXPECT_EQ(safe, want);
    EXPECT_TRUE(CheckApproval(safe, kRoot, "").approved);
    EXPECT_EQ(Effective(cfg, Approval{true, true, {}}), cfg);
}

TEST(Approval, MachineDirectory) {
    EXPECT_EQ(MachineDir("/x/config", "/home/ana"), "/x/config/kov-mcp");
    EXPECT_EQ(MachineDir("relative", "/home/ana"), "/home/ana/.config/kov-mcp");
    EXPECT_EQ(MachineDir("", "/home/ana"), "/home/ana/.config/kov-mcp");
    EXPECT_EQ(MachineDir("", ""), "");
}

}  // namespace
}  // namespace kov::config
