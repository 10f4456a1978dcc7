/*
 * Tests how the repository settings file under .kov is found, decoded, merged with the built-in
 * settings, checked and saved. Most tests write a YAML text to the path Path gives and call Load,
 * so they take the same read path as real use. Merging keeps defaults for keys the file leaves
 * out, merges maps key by key, and replaces lists and provider entries whole. Hostile files are
 * refused with a message that starts with the offending path. flatten and leaves turn an encoded
 * Config into path and value pairs, which lets one test prove that every key survives a save and a
 * load.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "base/files.hpp"
#include "config/config.hpp"
#include "support/testsupport.hpp"

namespace kov::config {
namespace {

// Keeps the providers' order, because the merge tests check where file entries land relative to
// the defaults.
std::vector<std::string> names(const std::vector<Provider>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.name);
    return out;
}

// Each call overwrites the same file, so one TempDir can serve several cases in turn. EXPECT is
// used rather than ASSERT because googletest's ASSERT macros need a void function.
Result<Config> loadText(const test::TempDir& dir, const std::string& yaml) {
    // The settings file sits inside .kov, so the directory has to exist before the write.
    EXPECT_TRUE(base::makeDirs(dir / ".kov").ok());
    EXPECT_TRUE(base::writeFile(Path(dir.path()), yaml).ok());
    return Load(dir.path());
}

TEST(Config, MissingFileGivesDefaults) {
    test::TempDir dir;
    auto c = Load(dir.path());
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(*c, Default());
    // The two defaults come in this order, so index 0 is laminarity and index 1 is openbroker in
    // the checks below.
    EXPECT_EQ(names(c->providers), (std::vector<std::string>{"laminarity", "openbroker"}));
    EXPECT_EQ(c->providers[0].key_env, "LAMINARITY_API_KEY");
    EXPECT_EQ(c->providers[1].price_in_per_m, 0.1);
    EXPECT_EQ(c->phase, "kov");
    EXPECT_EQ(c->sandbox.link_dirs, std::vector<std::string>{"node_modules"});
    EXPECT_EQ(c->gate.request.extra["chat_template_kwargs"]["enable_thinking"], false);
    // Built-in settings grant consent to no repository.
    EXPECT_FALSE(c->Consented(dir.path()));
}

TEST(Config, ProviderMerge) {
    test::TempDir dir;
    auto custom = loadText(dir, "providers:\n  - name: acme\n    base_url: http://acme\n");
    ASSERT_TRUE(custom.ok());
    // A provider with a new name comes first, and both defaults are appended after it in their
    // usual order.
    EXPECT_EQ(names(custom->providers), (std::vector<std::string>{"acme", "laminarity", "openbroker"}));

    // A file entry with a default's name replaces it whole: what it leaves out is zero.
    auto replaced = loadText(dir, "providers:\n  - name: openbroker\n    base_url: http://ob\n");
    ASSERT_TRUE(replaced.ok());
    // The replacing entry keeps its place from the file, and only the default it did not replace
    // is appended.
    EXPECT_EQ(names(replaced->providers), (std::vector<std::string>{"openbroker", "laminarity"}));
    EXPECT_EQ(replaced->providers[0].base_url, "http://ob");
    EXPECT_EQ(replaced->providers[0].concurrency, 0);
    EXPECT_EQ(replaced->providers[0].max_retries, 0);
    EXPECT_EQ(replaced->providers[0].price_in_per_m, 0);

    // An empty list cannot remove the defaults; it loads as exactly the default providers.
    auto empty = loadText(dir, "providers: []\n");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->providers, DefaultProviders());
}

TEST(Config, MapsMergeKeyByKeyAndListsReplace) {
    test::TempDir dir;
    auto c = loadText(dir,
                      "router:\n  class_priors: {tests: 0.7}\n"
                      "sandbox:\n  link_dirs: [vendor]\n"
                      "checks:\n  test: {argv: [go, test, ./...], timeout_s: 60}\n  lint: {argv: [golangci-lint]}\n"
                      "  build: {argv: [go, build]}\n"
                      "delegate:\n  wait_s: 5\n");
    ASSERT_TRUE(c.ok()) << c.error().message();
    // Only tests changes, to 0.7; bugfix-S (0.5), refactor and other (0.3 each) keep their
    // built-in priors.
    EXPECT_EQ(c->router.class_priors,
              (std::map<std::string, double>{{"tests", 0.7}, {"bugfix-S", 0.5}, {"refactor", 0.3}, {"other", 0.3}}));
    EXPECT_EQ(c->sandbox.link_dirs, std::vector<std::string>{"vendor"});
    // The file lists test, lint, build, but the names come back in name order.
    EXPECT_EQ(c->CheckNames(), (std::vector<std::string>{"build", "lint", "test"}));
    EXPECT_EQ(c->checks["test"].Timeout(), std::chrono::seconds(60));
    // A check without timeout_s gets 300 seconds.
    EXPECT_EQ(c->checks["lint"].Timeout(), std::chrono::seconds(300));
    EXPECT_EQ(c->delegate.wait_s, 5);
    EXPECT_EQ(c->delegate.max_attempts, 3);  // untouched keys keep their defaults
}

TEST(Config, DecodingErrorsNameTheFile) {
    test::TempDir dir;
    const std::string path = Path(dir.path());
    struct Case {
        const char* yaml;
        const char* wantSuffix;
    } cases[] = {
        {"router:\n  r_prior: [1, 2, 3]\n", "invalid array: want 2 elements but got 3"},
        {"router:\n  r_prior: [1]\n", "invalid array: want 2 elements but got 1"},
        {"delegate:\n  max_attempts: lots\n", "cannot unmarshal \"lots\" into an integer (delegate.max_attempts)"},
        {"consent: [a, b]\n", "cannot unmarshal a list into a mapping (consent)"},
        {"checks: {test: {argv: [go\n", ""},
    };
    // Every message has to start with the file path and ": ". The unclosed flow sequence has an
    // empty wanted suffix, so for it only that prefix is checked.
    for (const auto& c : cases) {
        auto r = loadText(dir, c.yaml);
        ASSERT_FALSE(r.ok()) << c.yaml;
        const std::string& msg = r.error().message();
        EXPECT_EQ(msg.rfind(path + ": ", 0), 0u) << msg;
        EXPECT_TRUE(msg.ends_with(c.wantSuffix)) << msg;
    }
}

// Nine levels of nine aliases in about 700 bytes: walked, gate.request.extra
// would hold 9^9 values.
std::string aliasBomb() {
    // Level 0 holds 9 scalars and each later level holds 9 aliases of the one before, so a1
    // expands to 81 values, a2 to 729, and a8 to 387,420,489.
    std::string y = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        y += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
    }
    // The aliases are hung under a free-form key the decoder walks, so only a cap on expanded
    // values can stop it.
    return y + "gate: {request: {extra: {chat_template_kwargs: *a8}}}\n";
}

// A cloned repository's .kov is outside input: each of these ends at once
// with an error that names the file, and nothing outside is read or changed.
TEST(Config, HostileSettingsFilesAreRefusedNamingTheFile) {
    // make turns the prepared .kov directory into the hostile case; its second argument is a
    // separate directory outside the repository. blamed is the path the error has to name.
    struct Case {
        const char* name;
        std::function<void(const std::string& kov, const std::string& outside)> make;
        const char* blamed;  // relative to the repository
        const char* want;
    } cases[] = {
        {"link to a file elsewhere",
         [](auto& kov, auto& outside) { ASSERT_EQ(::symlink((outside + "/agent.yaml").c_str(), (kov + "/agent.yaml").c_str()), 0); },
         ".kov/agent.yaml", "is a symbolic link, which kov-mcp does not follow"},
        {"dangling link",
         [](auto& kov, auto& outside) { ASSERT_EQ(::symlink((outside + "/none.yaml").c_str(), (kov + "/agent.yaml").c_str()), 0); },
         ".kov/agent.yaml", "is a symbolic link, which kov-mcp does not follow"},
        {"link to /dev/zero",
         [](auto& kov, auto&) { ASSERT_EQ(::symlink("/dev/zero", (kov + "/agent.yaml").c_str()), 0); },
         ".kov/agent.yaml", "is a symbolic link, which kov-mcp does not follow"},
        {".kov a link to another directory",
         [](auto& kov, auto& outside) {
             // symlink fails on an existing path, so the real .kov directory has to go first.
             ASSERT_EQ(::rmdir(kov.c_str()), 0);
             ASSERT_EQ(::symlink(outside.c_str(), kov.c_str()), 0);
         },
         ".kov", "is a symbolic link, which kov-mcp does not follow"},
        {"FIFO", [](auto& kov, auto&) { ASSERT_EQ(::mkfifo((kov + "/agent.yaml").c_str(), 0644), 0); },
         ".kov/agent.yaml", "not a regular file"},
        {"directory", [](auto& kov, auto&) { ASSERT_EQ(::mkdir((kov + "/agent.yaml").c_str(), 0755), 0); },
         ".kov/agent.yaml", "not a regular file"},
        {"over 1 MiB",
         [](auto& kov, auto&) { ASSERT_TRUE(base::writeFile(kov + "/agent.yaml", "#" + std::string(1 << 20, 'x')).ok()); },
         ".kov/agent.yaml", "larger than 1 MiB"},
        {"nested aliases", [](auto& kov, auto&) { ASSERT_TRUE(base::writeFile(kov + "/agent.yaml", aliasBomb()).ok()); },
         ".kov/agent.yaml", "yaml: more than 100000 values once aliases are expanded"},
        {"alias inside its own anchor",
         [](auto& kov, auto&) {
             // The anchor loop has its alias inside the very mapping it names, so expanding it
             // would never end.
             ASSERT_TRUE(base::writeFile(kov + "/agent.yaml", "gate: {request: {extra: &loop {k: *loop}}}\n").ok());
         },
         ".kov/agent.yaml", "yaml: an alias refers to a node that contains it"},
    };
    // Fresh directories for each case keep one case's links from reaching the next.
    for (const auto& c : cases) {
        test::TempDir repo, outside;
        // The outside file is valid, so a loader that followed a link would succeed; the expected
        // failure shows that it did not follow it.
        ASSERT_TRUE(base::writeFile(outside / "agent.yaml", "user: elsewhere\n").ok());
        ASSERT_TRUE(base::makeDirs(repo / ".kov").ok());
        c.make(repo / ".kov", outside.path());
        auto r = Load(repo.path());
        ASSERT_FALSE(r.ok()) << c.name;
        // The message is compared whole: the full path of the blamed entry, then the reason.
        EXPECT_EQ(r.error().message(), repo / c.blamed + ": " + c.want) << c.name;
    }
}

TEST(Config, SmallAliasesStillWork) {
    test::TempDir dir;
    // A small anchor reused twice stays far below the cap and has to expand normally.
    auto c = loadText(dir, "go: &go [go, test, ./...]\nchecks:\n  unit: {argv: *go}\n  again: {argv: *go, timeout_s: 5}\n");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->checks["unit"].argv, (std::vector<std::string>{"go", "test", "./..."}));
    EXPECT_EQ(c->checks["again"].argv, c->checks["unit"].argv);
}

TEST(Config, SaveDoesNotWriteThroughALink) {
    test::TempDir repo, outside;
    ASSERT_TRUE(base::writeFile(outside / "victim", "theirs\n").ok());
    ASSERT_TRUE(base::makeDirs(repo / ".kov").ok());
    // The settings file is a link to a file outside the repository.
    ASSERT_EQ(::symlink((outside / "victim").c_str(), (repo / ".kov/agent.yaml").c_str()), 0);
    auto saved = Default().Save(repo.path());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), repo / ".kov/agent.yaml: is a symbolic link, which kov-mcp does not follow");
    // The target keeps its old content, so nothing was written through the link.
    EXPECT_EQ(*base::readFile(outside / "victim"), "theirs\n");
}

TEST(Config, SaveThenLoadGivesAnEqualConfig) {
    test::TempDir dir;
    Config c = Default();
    // Consent entries include a relative ".", which has to come back as written and not made
    // absolute.
    c.consent = {true, {"/a/b", "."}};
    c.user = "ana";
    c.phase = "baseline";
    c.checks["test"] = Check{{"npm", "test", "--", "--ci"}, 120};
    c.checks["true"] = Check{{"true"}, 0};
    c.providers.push_back(Provider{"acme", "http://acme/", "ACME_KEY", false, 2, 1, 30, 0.5, 1.25});
    c.coder.temperature = 0.35;
    c.gate.request.extra["chat_template_kwargs"]["thinking"] = true;
    c.gate.request.extra["seed"] = 7;
    // A text that reads like a boolean; the encoder has to quote it for it to load back as text.
    c.gate.request.extra["note"] = "true";
    c.router.r_prior = {3.5, 0.25};
    c.router.class_priors["feature-L"] = 0.1;
    c.sandbox.writable = {"/tmp/x"};
    c.host_model = "claude-sonnet-4";
    ASSERT_TRUE(c.Save(dir.path()).ok());
    auto back = Load(dir.path());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c);
    EXPECT_EQ(back->gate.request.extra["note"], "true");  // a quoted text stays text
}

// Path of every scalar (and of every empty list or mapping) in a YAML text,
// with its value, to see which keys a change reached.
void flatten(const YAML::Node& node, const std::string& path, std::map<std::string, std::string>& out) {
    // Map keys are joined with dots after the parent path, so top-level keys start with a dot, for
    // example ".sandbox.mem_mb".
    if (node.IsMap() && node.size() > 0) {
        for (const auto& kv : node) flatten(kv.second, path + "." + kv.first.Scalar(), out);
    } else if (node.IsSequence() && node.size() > 0) {
        // Sequence items get an index, for example ".router.r_prior[0]".
        for (size_t i = 0; i < node.size(); ++i) flatten(node[i], fmt::format("{}[{}]", path, i), out);
    } else {
        // Empty maps and lists are recorded as "{}" or "[]", so emptying a container shows as a
        // changed value.
        out[path] = node.IsScalar() ? node.Scalar() : (node.IsMap() ? "{}" : "[]");
    }
}

std::map<std::string, std::string> leaves(const Config& c) {
    std::map<std::string, std::string> out;
    // It encodes and then parses with yaml-cpp, so the paths are those of the text that Save would
    // write.
    flatten(YAML::Load(Encode(c)), "", out);
    return out;
}

TEST(Config, EveryKeyAtANonDefaultValueSurvivesSaveAndLoad) {
    Config c = Default();
    c.consent = {true, {"/srv/repo"}};
    c.user = "ana";
    c.phase = "baseline";
    c.checks["test"] = Check{{"go", "test", "./..."}, 90};
    // Both default names kept (in the other order), so no default is appended.
    c.providers = {Provider{"openbroker", "http://127.0.0.1:1/", "OB_KEY", false, 9, 8, 7, 6.5, 5.5},
                   Provider{"laminarity", "http://127.0.0.1:2/", "LR_KEY", false, 1, 2, 3, 4.5, 3.5}};
    c.coder = {"openbroker", "m/coder", 1000, 0.7};
    c.gate.provider = "openbroker";
    c.gate.model = "m/gate";
    c.gate.request.max_tokens = 4;
    c.gate.request.extra = {{"chat_template_kwargs", {{"thinking", true}, {"enable_thinking", true}}}, {"seed", 3}};
    c.calib = {5.5, false};
    c.combine.default_rho = {0.1, 0.3, 0.4};
    c.delegate = {5, 0.5, 10, 11, 12, 13};
    c.router.loss_usd = 3.5;
    c.router.k_cost = 1.5;
    c.router.class_priors = {{"tests", 0.11}, {"bugfix-S", 0.12}, {"refactor", 0.13}, {"other", 0.14}};
    c.router.class_prior_strength = 2.5;
    c.router.r_prior = {2, 3};
    c.router.dispute_band = 0.25;
    c.router.explore_share = 0.05;
    c.router.explore_min_r = 0.5;
    c.router.h_default_usd = 0.5;
    c.router.cg_default_usd = 0.25;
    c.sandbox = {1024, true, {"vendor"}, {"/tmp/out"}, {"DEPLOY_TOKEN"}};
    c.host_model = "claude-sonnet-4";

    // Every key the file holds differs from its default, so a key that
    // decoding or encoding drops shows as a difference below.
    const auto defaults = leaves(Default());
    const auto changed = leaves(c);
    // A default path that is missing from the changed config also passes; only a leaf with the
    // same value fails.
    for (const auto& [path, value] : defaults) {
        auto it = changed.find(path);
        EXPECT_TRUE(it == changed.end() || it->second != value) << path << " is still " << value;
    }

    test::TempDir dir;
    ASSERT_TRUE(c.Save(dir.path()).ok());
    auto back = Load(dir.path());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c);
    // Equal configs also have to encode to the same text, so the order of keys and providers is
    // stable.
    EXPECT_EQ(Encode(*back), Encode(c));
}

// A plain scalar means the same boolean in a typed key and in the free-form
// request extras; a quoted one is always text.
TEST(Config, BooleansFollowOneRuleEverywhere) {
    struct Case {
        const char* scalar;
        std::optional<bool> want;  // none: not a boolean
    } cases[] = {
        {"true", true}, {"True", true}, {"yes", true}, {"ON", true},  {"false", false},
        {"No", false},  {"off", false}, {"\"yes\"", {}}, {"maybe", {}}, {"1", {}},
    };
    for (const auto& c : cases) {
        // The same scalar is decoded once into a typed boolean key and once into the free-form
        // extras.
        auto typed = Decode(fmt::format("sandbox: {{allow_unsandboxed: {}}}\n", c.scalar));
        auto free = Decode(fmt::format("gate: {{request: {{extra: {{k: {}}}}}}}\n", c.scalar));
        ASSERT_TRUE(free.ok()) << c.scalar << ": " << free.error().message();
        const auto& k = free->gate.request.extra["k"];
        // Quoted "yes", "maybe" and "1" are not booleans, so the typed key fails with a conversion
        // error and the extra holds something other than a boolean.
        if (c.want) {
            ASSERT_TRUE(typed.ok()) << c.scalar << ": " << typed.error().message();
            EXPECT_EQ(typed->sandbox.allow_unsandboxed, *c.want) << c.scalar;
            EXPECT_EQ(k, base::Json(*c.want)) << c.scalar;
        } else {
            ASSERT_FALSE(typed.ok()) << c.scalar;
            EXPECT_TRUE(typed.error().message().ends_with("into a boolean (sandbox.allow_unsandboxed)"))
                << typed.error().message();
            EXPECT_FALSE(k.is_boolean()) << c.scalar;
        }
    }
}

TEST(Config, ConsentNeedsTheFlagAndAListedRepository) {
    test::TempDir dir;
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    // The working directory is changed for the whole process and put back at the end, because "."
    // in the list resolves against it.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    Config c = Default();
    c.consent = {true, {".", "/other"}};
    EXPECT_TRUE(c.Consented(dir.path()));  // "." is made absolute against the working directory
    // A listed repository covers only itself: a subdirectory is not consented.
    EXPECT_FALSE(c.Consented(dir.path() + "/sub"));
    c.consent.gonka = false;
    // With the flag off, a listed repository still has no consent.
    EXPECT_FALSE(c.Consented(dir.path()));
    ASSERT_EQ(::chdir(old), 0);
}

TEST(Config, ProviderTexts) {
    // A provider that is not built in uses its name as its title.
    Provider acme{"acme", "", "ACME_KEY"};
    EXPECT_EQ(acme.Title(), "acme");
    EXPECT_EQ(acme.RejectedKeyMessage(), "acme rejected the API key: check ACME_KEY");
    EXPECT_EQ(acme.EmptyBalanceMessage(), "acme balance is empty: top up the account");
    EXPECT_EQ(acme.KeyFix(), "export ACME_KEY=…");
    auto defaults = DefaultProviders();
    EXPECT_EQ(defaults[1].Title(), "OpenBroker");
    EXPECT_EQ(defaults[1].RejectedKeyMessage(), "OpenBroker rejected the API key: check OPENBROKER_API_KEY");
    const auto& lam = defaults[0];
    EXPECT_EQ(lam.Title(), "Laminarity Relay");
    // The default provider's key hint adds the key prefix and where to create a key.
    EXPECT_EQ(lam.KeyFix(), std::string("export LAMINARITY_API_KEY=") + kLaminarityKeyPrefix + "… (create a key at " +
                                kLaminarityDashboard + ")");
    EXPECT_EQ(std::string(kLaminarityKeyPrefix).size(), 6u);
    EXPECT_EQ(lam.EmptyBalanceMessage(), std::string("Laminarity balance is empty: top up at ") + kLaminarityDashboard);
}

}  // namespace
}  // namespace kov::config
