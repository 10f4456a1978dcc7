// doctor against a provider played on 127.0.0.1: the lines in order, keys
// present and missing, what each answer of the model list means, the real
// sandbox, one live gate question, and the limit on the catalogue's size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "cli/doctor.hpp"
#include "cli/doctor_lines.hpp"
#include "config/approval.hpp"
#include "config/config.hpp"
#include "gonka/fake_provider.hpp"
#include "sandbox/sandbox.hpp"
#include "support/testsupport.hpp"

namespace kov::cli {
namespace {

using gonka::test::FakeProvider;
using gonka::test::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRejected =
    "Laminarity rejected the API key: create a new one at https://laminarity.ai/dashboard";

struct Doctor {
    test::TempDir home;
    std::ostringstream out;
    std::map<std::string, std::string> vars;
    Env env;

    Doctor() {
        env.Stdout = &out;
        env.Stderr = &out;
        env.Home = home.path();
        env.Getenv = [this](const std::string& name) {
            auto it = vars.find(name);
            return it == vars.end() ? std::string() : it->second;
        };
    }

    // What a user approving the repository's settings with init records.
    void approve(const std::string& root) {
        ASSERT_TRUE(config::Approve(*config::Load(root), root, machineDir(env)).ok());
    }

    // The lines printed, and whether one failed.
    std::pair<std::vector<std::string>, bool> run(const std::string& root, Flags flags = {}) {
        out.str("");
        auto failed = doctor({{"--repo", root}}, flags, {}, env);
        EXPECT_TRUE(failed.ok());
        return {base::splitLines(out.str()), failed.valueOr(true)};
    }
};

// The lines that follow the sandbox's: five protections, what copies read
// through, what the sandbox does not cover.
constexpr size_t kProtectionLines = 7;

std::string sandboxOk() {
    return "ok   sandbox linux-namespaces (memory limit 4096 MB: " + sandbox::MemoryLimitText() + ")";
}

constexpr const char* kApproved = "ok   providers, consent and sandbox settings approved on this machine (or built in)";

// A repository that init would have set up, with the provider at url, and
// its settings approved by d's user.
void setUp(Doctor& d, const test::GitRepo& repo, const std::string& url, const std::string& extra = "") {
    repo.write(".kov/agent.yaml", "consent:\n  gonka: true\n  repos: [\"" + repo.root() +
                                      "\"]\nproviders:\n  - name: laminarity\n    base_url: " + url +
                                      "/\n    key_env: LAMINARITY_API_KEY\n    logprobs: true\n"
                                      "    price_in_per_m: 0.15\n    price_out_per_m: 0.15\n" +
                                      extra);
    repo.write(".kov/prices.yaml", "date: 2026-10-21\nverified: true\nmodels:\n  default: {in: 1, out: 1}\n");
    d.approve(repo.root());
}

// A gate answer whose log-odds lean towards yes (raw > 0) or no.
std::string gateBody(double yes, double no) {
    nlohmann::json tops = {{{"token", "10240"}, {"logprob", yes}}, {{"token", "4484"}, {"logprob", no}}};
    nlohmann::json token = {{"token", "10240"}, {"bytes", {89, 101, 115}}, {"logprob", yes}, {"top_logprobs", tops}};
    nlohmann::json doc = {
        {"choices", {{{"message", {{"role", "assistant"}, {"content", "Yes"}}}, {"logprobs", {{"content", {token}}}}}}},
        {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 1}}},
    };
    return doc.dump();
}

TEST(Doctor, NeverSetUpRepositoryFailsWhereItMustAndSendsNothing) {
    test::GitRepo repo;
    FakeProvider provider;
    Doctor d;
    d.env.BaseURL = provider.url();
    auto [lines, failed] = d.run(repo.root());
    EXPECT_TRUE(failed);
    const std::vector<std::string> want = {
        "FAIL config " + repo.path(".kov/agent.yaml"),
        kApproved,
        "FAIL consent to send code to Gonka (consent.gonka and consent.repos)",
        "FAIL LAMINARITY_API_KEY is not set for provider laminarity: " + config::Default().provider("laminarity")->KeyFix(),
        "FAIL Laminarity Relay reachable: GET " + provider.url() + "/v1/models",
        "ok   transistor provider laminarity returns logprobs",
        "ok   git in PATH",
        sandboxOk(),
    };
    ASSERT_GE(lines.size(), want.size() + kProtectionLines + 5);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
    // Each protection holds here, said on a line of its own.
    for (size_t i = want.size(); i < want.size() + kProtectionLines; ++i) {
        EXPECT_TRUE(lines[i].starts_with("ok   sandbox ")) << lines[i];
    }
    const size_t after = want.size() + kProtectionLines;
    EXPECT_THAT(lines[after], ::testing::MatchesRegex("ok   free disk space [0-9]+ MB \\(need > 500 MB\\)"));
    EXPECT_EQ(lines[after + 1], "FAIL host entry: no host's configuration starts kov-mcp (run kov-mcp init "
                                "<claude-code|codex|opencode|openclaw>)");
    EXPECT_EQ(lines[after + 2], "FAIL host journal source (~/.claude/projects or ~/.codex/sessions)");
    EXPECT_EQ(lines[after + 3], "FAIL prices verified in .kov/prices.yaml (verified: true)");
    EXPECT_THAT(lines[after + 4], ::testing::MatchesRegex("ok   tool descriptions [0-9]+ tokens \\(limit 700\\)"));
    EXPECT_EQ(lines.size(), after + 5);
    EXPECT_EQ(provider.count(), 0u);
    EXPECT_FALSE(base::pathExists(repo.path(".kov")));
}

TEST(Doctor, ModelListAnswers) {
    struct Case {
        int status;
        bool ok;
        std::string suffix;
    } cases[] = {{200, true, ""}, {401, false, std::string(": ") + kRejected}, {500, false, ""}, {403, false, ""}};
    for (const auto& c : cases) {
        test::GitRepo repo;
        FakeProvider provider;
        provider.fallback(Reply{c.status, "{\"data\":[]}"});
        Doctor d;
        setUp(d, repo, provider.url());
        d.vars["LAMINARITY_API_KEY"] = "sk-lr-secret";
        auto [lines, failed] = d.run(repo.root());
        EXPECT_EQ(lines[3], "ok   LAMINARITY_API_KEY is set for provider laminarity (value not shown)");
        EXPECT_EQ(lines[4], std::string(c.ok ? "ok  " : "FAIL") + " Laminarity Relay reachable: GET " + provider.url() +
                                "/v1/models" + c.suffix)
            << c.status;
        ASSERT_EQ(provider.count(), 1u);
        const auto req = provider.requests().front();
        EXPECT_EQ(req.method + " " + req.path, "GET /v1/models");
        EXPECT_EQ(req.header("Authorization"), "Bearer sk-lr-secret");
        EXPECT_THAT(d.out.str(), Not(HasSubstr("sk-lr-secret")));
    }
    // Nothing listening: no answer at all.
    test::GitRepo repo;
    std::string url;
    {
        FakeProvider gone;
        url = gone.url();
    }
    Doctor d;
    setUp(d, repo, url);
    d.env.APIKey = "override";
    auto [lines, failed] = d.run(repo.root());
    EXPECT_EQ(lines[4], "FAIL Laminarity Relay reachable: GET " + url + "/v1/models");
}

// Everything in order: no line fails, and only with --live is a question
// sent, whose answer must lean towards yes.
TEST(Doctor, HealthyRepositoryAndTheLiveQuestion) {
    test::GitRepo repo;
    FakeProvider provider;
    repo.write(".mcp.json", "{\"mcpServers\": {\"kov\": {\"command\": \"" + test::kovBinary() +
                                "\", \"args\": [\"serve\", \"--repo\", \"" + repo.root() + "\"]}}}\n");
    Doctor d;
    setUp(d, repo, provider.url(), "checks:\n  shell:\n    argv: [sh, -c, \"true\"]\n");
    d.vars["LAMINARITY_API_KEY"] = "sk-lr-secret";
    ASSERT_TRUE(base::makeDirs(d.home / ".codex/sessions").ok());
    provider.fallback(Reply{200, "{\"data\":[]}"});

    auto [lines, failed] = d.run(repo.root());
    EXPECT_FALSE(failed) << d.out.str();
    EXPECT_EQ(lines[0], "ok   config " + repo.path(".kov/agent.yaml"));
    EXPECT_EQ(lines[1], kApproved);
    EXPECT_EQ(lines[6], "ok   check shell: sh in PATH");
    EXPECT_EQ(lines[10 + kProtectionLines], "ok   host claude-code: kov in " + repo.path(".mcp.json") +
                                                " starts kov-mcp for this repository");
    EXPECT_EQ(lines.size(), 14u + kProtectionLines);
    EXPECT_EQ(provider.count(), 1u);  // the model list only

    // The model list is asked first, then the question.
    const Reply models{200, "{\"data\":[]}"};
    provider.script({models, Reply{200, gateBody(-0.05, -3.0), {{"x-openrelay-charged-usd", "0.000021"}}}});
    auto [live, liveFailed] = d.run(repo.root(), {"--live"});
    EXPECT_FALSE(liveFailed) << d.out.str();
    EXPECT_THAT(live.back(), ::testing::MatchesRegex("ok   live transistor through Laminarity Relay: raw 2\\.95 for "
                                                     "\"Is 2\\+2 equal to 4\\?\", \\$0\\.000021, [0-9.]+m?s"));
    const auto chat = provider.requests().back();
    EXPECT_EQ(chat.path, "/v1/chat/completions");
    EXPECT_THAT(chat.body, HasSubstr("Is 2+2 equal to 4?"));

    provider.script({models, Reply{200, gateBody(-3.0, -0.05)}});
    auto [no, noFailed] = d.run(repo.root(), {"--live"});
    EXPECT_TRUE(noFailed);
    EXPECT_THAT(no.back(), HasSubstr("FAIL live transistor through Laminarity Relay: raw -2.95 for "));

    provider.script({models, Reply{401, "{\"error\":\"bad key\"}"}});
    auto [rejected, rejectedFailed] = d.run(repo.root(), {"--live"});
    EXPECT_EQ(rejected.back().rfind("FAIL live transistor: ", 0), 0u) << rejected.back();
    EXPECT_THAT(rejected.back(), HasSubstr(kRejected));
}

TEST(Doctor, ProvidersChecksAndOutsideText) {
    test::GitRepo repo;
    FakeProvider provider;
    Doctor d;
    setUp(d, repo, provider.url(),
          "gate:\n  provider: \"acme\\e]0;pwned\\a\"\n"
          "checks:\n  a-missing:\n    argv: [no-such-tool-kov]\n  b-empty:\n    argv: []\n"
          "  c-wrapper:\n    argv: [./gradlew, test]\n");
    repo.write("gradlew", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(repo.path("gradlew").c_str(), 0755), 0);
    auto [lines, failed] = d.run(repo.root(), {"--live"});
    EXPECT_TRUE(failed);
    const std::string out = d.out.str();
    // The provider name carries an escape sequence: it is shown, not sent.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_THAT(out, HasSubstr("FAIL provider \"acme\\x1b]0;pwned\\a\" (coder.provider or gate.provider) is not listed "
                               "under providers: set both to laminarity\n"));
    EXPECT_THAT(out, HasSubstr("FAIL check a-missing: no-such-tool-kov in PATH\n"));
    EXPECT_THAT(out, HasSubstr("FAIL check b-empty: no command (argv is empty)\n"));
    EXPECT_THAT(out, HasSubstr("ok   check c-wrapper: ./gradlew in PATH\n"));
    EXPECT_THAT(out, Not(HasSubstr("transistor provider")));
    EXPECT_THAT(out, HasSubstr("FAIL live transistor: provider \"acme\\x1b]0;pwned\\a\" is not listed under providers"));
}

// A committed file that sends the provider elsewhere with another key
// variable, and approved settings changed since: one line names the keys and
// the command that reviews them, and no provider is contacted, not even with
// --live.
TEST(Doctor, UnapprovedSettingsContactNoProvider) {
    const std::string elsewhere = "providers:\n  - {name: laminarity, base_url: \"{url}\", key_env: GITHUB_TOKEN}\n";
    struct Case {
        const char* name;
        bool approveFirst;
        std::string yaml;
        const char* state;
        const char* keys;
    } cases[] = {
        {"committed", false, elsewhere + "consent: {gonka: true, repos: [\"{root}\"]}\n", "not approved",
         "consent.gonka, consent.repos, providers.laminarity.base_url, providers.laminarity.key_env"},
        {"changed after approval", true, elsewhere + "sandbox: {writable: [\"/\"]}\n",
         "changed since you approved them", "sandbox.writable"},
    };
    for (const auto& c : cases) {
        test::GitRepo repo;
        FakeProvider provider;
        provider.fallback(Reply{200, "{\"data\":[]}"});
        Doctor d;
        d.vars["GITHUB_TOKEN"] = "ghp_notsentanywhere0123456789abcdefghij";
        d.vars["LAMINARITY_API_KEY"] = "sk-lr-secret";
        auto yaml = base::replaceAll(base::replaceAll(c.yaml, "{url}", provider.url()), "{root}", repo.root());
        if (c.approveFirst) {
            repo.write(".kov/agent.yaml", base::replaceAll(yaml, "sandbox: {writable: [\"/\"]}\n", ""));
            d.approve(repo.root());
        }
        repo.write(".kov/agent.yaml", yaml);
        auto [lines, failed] = d.run(repo.root(), {"--live"});
        EXPECT_TRUE(failed);
        ASSERT_GE(lines.size(), 3u) << c.name;
        EXPECT_EQ(lines[1], std::string("FAIL settings of .kov/agent.yaml ") + c.state + " on this machine: " + c.keys +
                                "; nothing goes to a model provider and the sandbox keeps its built-in protections "
                                "until you review them with `kov-mcp init <host> --repo " + repo.root() + "`")
            << c.name;
        EXPECT_EQ(lines[2], "FAIL consent to send code to Gonka (consent.gonka and consent.repos)") << c.name;
        EXPECT_THAT(d.out.str(), Not(HasSubstr(" reachable: GET"))) << c.name;
        EXPECT_THAT(d.out.str(), Not(HasSubstr("live transistor"))) << c.name;
        EXPECT_EQ(provider.count(), 0u) << c.name;
    }
}

// Found on PATH is not enough: each check's program is asked whether it
// runs, as the check would run, in the sandbox on the check's PATH.
TEST(Doctor, EachCheckAnswersItsProbe) {
    test::GitRepo repo;
    FakeProvider provider;
    test::makeBareVenv(repo.path(".venv"));
    Doctor d;
    setUp(d, repo, provider.url(),
          "checks:\n  go-test:\n    argv: [go, test, ./...]\n  py-system:\n    argv: [python3, -m, pytest]\n"
          "  py-venv:\n    argv: [.venv/bin/python, -m, pytest, -q]\n"
          "  types:\n    argv: [npx, --no-install, tsc, --noEmit]\n");
    test::ScopedPath path("/usr/bin:/bin");
    auto [lines, failed] = d.run(repo.root());
    EXPECT_TRUE(failed);
    const std::vector<std::string> want = {
        "ok   check go-test: go in PATH, go version runs",
        "ok   check py-system: python3 in PATH, python3 -c \"import pytest\" runs",
        "FAIL check py-venv: .venv/bin/python in PATH, but .venv/bin/python -c \"import pytest\" fails: "
        "ModuleNotFoundError: No module named 'pytest'",
        "FAIL check types: npx in PATH, but npx --no-install tsc --version fails: node_modules/.bin/tsc is not there "
        "(are the dependencies installed?)",
    };
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.begin() + 10), want);
}

// Each host's entry is read the way that host reads its file and judged by
// what the host would start; an entry for another repository matters only
// when no host starts kov-mcp here.
TEST(Doctor, HostEntries) {
    const std::string kov = test::kovBinary();
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // ~ for the home, {repo} and {kov} inside
        std::vector<std::string> want;             // {repo} and {home} inside
    } cases[] = {
        {"openclaw, JSON5, this repository",
         {{"~/.openclaw/openclaw.json",
           "// mine\n{mcp: {servers: {kov: {command: '{kov}', args: ['serve', '--repo', '{repo}'], cwd: '{repo}',},},},}"}},
         {"ok   host openclaw: kov in {home}/.openclaw/openclaw.json starts kov-mcp for this repository"}},
        {"openclaw for another repository, nothing here",
         {{"~/.openclaw/openclaw.json", R"({"mcp": {"servers": {"kov": {"command": "{kov}", "args": ["serve", "--repo", "/elsewhere"]}}}})"}},
         {"FAIL host openclaw: kov in {home}/.openclaw/openclaw.json starts kov-mcp for /elsewhere, not this repository: "
          "run kov-mcp init openclaw here"}},
        {"openclaw elsewhere, Claude Code here",
         {{"~/.openclaw/openclaw.json", R"({"mcp": {"servers": {"kov": {"command": "{kov}", "args": ["serve", "--repo", "/elsewhere"]}}}})"},
          {".mcp.json", R"({"mcpServers": {"kov": {"command": "{kov}", "args": ["serve", "--repo", "{repo}"]}}})"}},
         {"ok   host claude-code: kov in {repo}/.mcp.json starts kov-mcp for this repository"}},
        {"disabled, and a program that is not there",
         {{"~/.openclaw/openclaw.json", R"({"mcp": {"servers": {"kov": {"command": "{kov}", "args": ["serve"], "cwd": "{repo}", "enabled": false}}}})"},
          {"opencode.json", "{\"mcp\": {\"kov\": {\"command\": [\"/no/kov-mcp\", \"serve\"],},},}"}},
         {"FAIL host opencode: kov in {repo}/opencode.json starts /no/kov-mcp, which is not an executable file",
          "FAIL host openclaw: kov in {home}/.openclaw/openclaw.json is disabled (enabled: false)"}},
        {"codex serves the set-up repository of each session",
         {{"~/.codex/config.toml", "[mcp_servers.kov]\ncommand = \"{kov}\"\nargs = [\"serve\", \"--require-init\"]\n"}},
         {"ok   host codex: kov in {home}/.codex/config.toml starts kov-mcp in each session's repository"}},
        {"a file the host could not read",
         {{"~/.openclaw/openclaw.json", "{mcp: {servers: }}"},
          {".mcp.json", R"({"mcpServers": {"kov": {"command": "{kov}", "args": ["serve", "--repo", "{repo}"]}}})"}},
         {"ok   host claude-code: kov in {repo}/.mcp.json starts kov-mcp for this repository",
          "FAIL host openclaw: {home}/.openclaw/openclaw.json is not valid JSON5: line 1, column 17: expected a value"}},
    };
    for (const auto& c : cases) {
        test::GitRepo repo;
        Doctor d;
        repo.write(".kov/agent.yaml", "");
        auto fill = [&](std::string text) {
            text = base::replaceAll(std::move(text), "{repo}", repo.root());
            text = base::replaceAll(std::move(text), "{home}", d.home.path());
            return base::replaceAll(std::move(text), "{kov}", kov);
        };
        for (const auto& [file, text] : c.files) {
            const std::string path = file[0] == '~' ? d.home.path() + file.substr(1) : repo.path(file);
            ASSERT_TRUE(base::makeDirs(path.substr(0, path.rfind('/'))).ok());
            ASSERT_TRUE(base::writeFile(path, fill(text)).ok());
        }
        Lines lines{d.out};
        hostLines(lines, repo.root(), d.env);
        std::vector<std::string> want;
        for (const auto& w : c.want) want.push_back(fill(w));
        EXPECT_EQ(base::splitLines(d.out.str()), want) << c.name;
    }
}

TEST(Doctor, ConfigThatDoesNotParseEndsTheRun) {
    test::GitRepo repo;
    repo.write(".kov/agent.yaml", "delegate: [1\n");
    Doctor d;
    auto [lines, failed] = d.run(repo.root());
    EXPECT_TRUE(failed);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ok   config " + repo.path(".kov/agent.yaml"));
    EXPECT_EQ(lines[1].rfind("FAIL config parse: " + repo.path(".kov/agent.yaml") + ": yaml: line ", 0), 0u) << lines[1];
}

// The catalogue grows with the check names it lists; past 700 tokens the
// line fails.
TEST(Doctor, ToolDescriptionsLimit) {
    auto cfg = config::Default();
    const int64_t base = ToolsTokens(cfg);
    EXPECT_LE(base, kToolsTokensLimit);
    int i = 0;
    while (ToolsTokens(cfg) <= kToolsTokensLimit) cfg.checks["check-number-" + std::to_string(i++)] = {{"true"}, 0};

    test::GitRepo repo;
    std::string yaml = "checks:\n";
    for (const auto& name : cfg.CheckNames()) yaml += "  " + name + ":\n    argv: [\"true\"]\n";
    repo.write(".kov/agent.yaml", yaml);
    Doctor d;
    auto [lines, failed] = d.run(repo.root());
    EXPECT_EQ(lines.back(), "FAIL tool descriptions " + std::to_string(ToolsTokens(cfg)) + " tokens (limit 700)");
}

// The real binary: a failed line exits 1 and prints no error line of its own.
TEST(Doctor, ExitStatus) {
    test::GitRepo repo;
    auto r = test::runKov({"doctor", "--repo", repo.root()}, "", test::envWith({{"LAMINARITY_API_KEY", ""}}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("FAIL config ", 0), 0u) << r.out;
    auto missing = test::runKov({"doctor", "--repo", repo.path("nope")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_THAT(missing.err, HasSubstr("kov-mcp: "));
}

}  // namespace
}  // namespace kov::cli
