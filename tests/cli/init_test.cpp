// init on throwaway repositories: the base files, consent, the hosts'
// configuration files merged into what the user already has, the
// instruction block, the questions, and the delegation hint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <sstream>

#include <toml++/toml.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "cli/init.hpp"
#include "config/approval.hpp"
#include "config/config.hpp"
#include "prices/prices.hpp"
#include "report/report.hpp"
#include "support/testsupport.hpp"

namespace kov::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// init called in-process, as a person at a terminal who types answers.
struct Session {
    // A fresh temporary home for each Session, so host files that init writes under the home land
    // here and not in the real user's home. A test that needs two runs to share a home sets
    // env.Home itself.
    test::TempDir home;
    // The answers, read in order, one line per [y/N] question. When they run out while InTerminal
    // is true, a question reads as "n (standard input is closed)".
    std::istringstream in;
    // Stdout and Stderr both point here, so prompts and messages keep the order they were written
    // in and can be matched as one string.
    std::ostringstream out;
    // The only environment the code under test can see, through env.Getenv. A name that is not
    // here reads as the empty string.
    std::map<std::string, std::string> vars;
    Env env;

    // With terminal false, every question is answered no unless --yes is given. Exe holds a space
    // so that the host entries show how the program path is quoted.
    explicit Session(const std::string& answers = "", bool terminal = true) : in(answers) {
        env.Stdout = &out;
        env.Stderr = &out;
        env.In = &in;
        env.InTerminal = terminal;
        env.Home = home.path();
        env.Exe = "/opt/kov bin/kov-mcp";
        // The lambda captures this, so Getenv reads the vars of this very object. A Session must
        // stay at its address while it is used, which is why a test below holds it through a
        // unique_ptr.
        env.Getenv = [this](const std::string& name) {
            auto it = vars.find(name);
            return it == vars.end() ? std::string() : it->second;
        };
    }

    // Passes --repo root as a flag and the single client as the positional argument. flags carries
    // options such as --yes and --consent-gonka.
    Status init(const std::string& client, const std::string& root, Flags flags = {}) {
        return initRepo({{"--repo", root}}, flags, {client}, env);
    }
};

// A missing or unreadable file reads as "", so an empty file and an absent one compare the same
// here.
std::string read(const std::string& path) { return base::readFile(path).valueOr(""); }

// The first marker file decides; a check is proposed only when its program
// answers here, the way the check would run (in the sandbox, on this PATH),
// and every other is named with the reason. The repository's own
// directories are the ones a check can see, so programs put on PATH for a
// case live inside it.
TEST(DetectChecks, ProposesWhatRunsHereAndNamesWhatItLeftOut) {
    // A package.json whose test script runs something real, unlike the placeholder that npm init
    // writes, which another case uses.
    const std::string npmTest = R"({"scripts": {"test": "node test.js"}})";
    // Only the start of the reason. Reasons are compared with starts_with, so whatever follows it
    // may vary.
    const std::string noPytest = "test (python3 -m pytest -q): python3 -c \"import pytest\" failed: "
                                 "ModuleNotFoundError: No module named 'pytest'";
    struct Case {
        // Each case builds its own repository from files, sets PATH, and compares the checks
        // proposed and the reasons for the ones left out.
        const char* name;
        std::map<std::string, std::string> files;
        std::string path;    // {repo} stands for the repository
        // Relative to the repository. Empty means no environment is made.
        std::string venv;  // a bare virtual environment made here
        // Check name mapped to its argv, e.g. "test" to go test ./....
        std::map<std::string, std::vector<std::string>> want;
        // Expected prefixes of the left-out reasons, in the order DetectChecks reports them.
        std::vector<std::string> leftOut;
    } cases[] = {
        {"go first", {{"go.mod", ""}, {"package.json", npmTest}}, "/usr/bin:/bin", "",
         {{"test", {"go", "test", "./..."}}, {"vet", {"go", "vet", "./..."}}}, {}},
        {"go missing", {{"go.mod", ""}}, "{repo}/.tools/bin", "", {},
         {"test (go test ./...): go is not on PATH", "vet (go vet ./...): go is not on PATH"}},
        {"cargo runs every target; here it is not on PATH", {{"Cargo.toml", ""}}, "/usr/bin:/bin", "", {},
         {"test (cargo test --offline --no-fail-fast): cargo is not on PATH"}},
        {"npm with a test script", {{"package.json", npmTest}, {"package-lock.json", "{}"}}, "/usr/bin:/bin", "",
         {{"test", {"npm", "test", "--silent"}}}, {}},
        {"npm init's placeholder script", {{"package.json", R"({"scripts": {"test": "echo \"Error: no test specified\" && exit 1"}})"}},
         "/usr/bin:/bin", "", {}, {"test (npm test --silent): package.json has no test script"}},
        {"pnpm by its lock file", {{"package.json", npmTest}, {"pnpm-lock.yaml", ""}}, "/usr/bin:/bin", "", {},
         {"test (pnpm test): pnpm is not on PATH (pnpm-lock.yaml names it)"}},
        {"packageManager over the lock file",
         {{"package.json", R"({"packageManager": "yarn@4.1.0", "scripts": {"test": "jest"}})"}, {"package-lock.json", "{}"}},
         "/usr/bin:/bin", "", {}, {"test (yarn test): yarn is not on PATH (packageManager in package.json names it)"}},
        {"typescript not installed", {{"package.json", npmTest}, {"tsconfig.json", "{}"}}, "/usr/bin:/bin", "",
         {{"test", {"npm", "test", "--silent"}}},
         {"typecheck (npx --no-install tsc --noEmit): npx --no-install tsc --version failed: node_modules/.bin/tsc is "
          "not there (are the dependencies installed?)"}},
        {"python3 with pytest", {{"setup.py", ""}}, "/usr/bin:/bin", "",
         {{"test", {"python3", "-m", "pytest", "-q"}}}, {}},
        {"python3 without pytest", {{"pyproject.toml", ""}}, "{repo}/.tools/venv/bin:/usr/bin:/bin", ".tools/venv", {},
         {noPytest}},
        {"the project's environment without pytest", {{"pytest.ini", ""}}, "/usr/bin:/bin", ".venv", {},
         {"test (.venv/bin/python -m pytest -q): .venv/bin/python -c \"import pytest\" failed: "
          "ModuleNotFoundError: No module named 'pytest'"}},
        {"no marker", {{"README.md", ""}, {"tsconfig.json", ""}}, "/usr/bin:/bin", "", {}, {}},
    };
    // A new repository per case, so marker files from one case never decide another.
    for (const auto& c : cases) {
        test::GitRepo repo;
        for (const auto& [f, text] : c.files) repo.write(f, text);
        if (!c.venv.empty()) test::makeBareVenv(repo.path(c.venv));
        // .tools/bin always exists but holds no programs, so a PATH of only that directory finds
        // no go in the "go missing" case.
        ASSERT_TRUE(base::makeDirs(repo.path(".tools/bin")).ok());
        // PATH for this case, with {repo} replaced by this repository's root, so
        // "{repo}/.tools/bin" becomes "<root>/.tools/bin".
        test::ScopedPath path(base::replaceAll(c.path, "{repo}", repo.root()));
        const Detected got = DetectChecks(repo.root(), config::Default());
        std::map<std::string, std::vector<std::string>> checks;
        // Reduced to name and argv so the comparison ignores other fields such as timeouts, which
        // are checked separately below.
        for (const auto& [name, check] : got.checks) checks[name] = check.argv;
        EXPECT_EQ(checks, c.want) << c.name;
        // Counts first, with every reason joined into the message so a mismatch shows them all.
        // ASSERT keeps the index loop below in range.
        ASSERT_EQ(got.leftOut.size(), c.leftOut.size()) << c.name << ": " << base::join(got.leftOut, "\n");
        for (size_t i = 0; i < c.leftOut.size(); ++i) {
            EXPECT_TRUE(got.leftOut[i].starts_with(c.leftOut[i])) << c.name << ": " << got.leftOut[i];
        }
    }
    // In a repository with go.mod, vet is proposed with a 120-second timeout.
    test::GitRepo go;
    go.write("go.mod", "");
    EXPECT_EQ(DetectChecks(go.root(), config::Default()).checks["vet"].timeout_s, 120);
}

TEST(WriteBase, GitignoreEntryOnceAndPricesNeverOverwritten) {
    // before is null when there is no .gitignore at all; after is the file once writeBase has run.
    struct Case {
        const char* before;
        const char* after;
    } cases[] = {
        {nullptr, ".kov/\n"},
        {"node_modules", "node_modules\n.kov/\n"},
        {"build/\n", "build/\n.kov/\n"},
        {"/.kov\n", "/.kov\n"},
        {"x\n.kov/\ny\n", "x\n.kov/\ny\n"},
        {".kov", ".kov"},
        {"# .kov/\n", "# .kov/\n.kov/\n"},
    };
    for (const auto& c : cases) {
        test::GitRepo repo;
        if (c.before) repo.write(".gitignore", c.before);
        // An existing prices.yaml, written before writeBase, must survive byte for byte.
        repo.write(".kov/prices.yaml", "date: mine\n");
        ASSERT_TRUE(writeBase(repo.root(), config::Default()).ok());
        EXPECT_EQ(repo.read(".gitignore"), c.after) << (c.before ? c.before : "(none)");
        EXPECT_EQ(repo.read(".kov/prices.yaml"), "date: mine\n");
        EXPECT_TRUE(base::pathExists(repo.path(".kov/agent.yaml")));
    }
    // A repository with no prices.yaml gets the template, with mode 0644.
    test::GitRepo fresh;
    ASSERT_TRUE(writeBase(fresh.root(), config::Default()).ok());
    EXPECT_EQ(fresh.read(".kov/prices.yaml"), prices::kTemplate);
    EXPECT_EQ(test::modeOf(fresh.path(".kov/prices.yaml")), 0644u);
}

// The user's own file keeps every byte but our entry: their layout, key
// order, comments and other servers.
TEST(MergeJSON, KeepsEverythingButOurEntry) {
    // The value merged at the key path. Each case must read it back unchanged.
    const base::Json entry = {{"command", "/bin/kov"}, {"type", "stdio"}};
    struct Case {
        const char* name;
        std::string before;
        std::string after;
        // Cases default to plain JSON and to the mcpServers.kov path; the JSONC and JSON5 cases
        // name their own.
        Dialect dialect = Dialect::Json;
        std::vector<std::string> keys = {"mcpServers", "kov"};
    } cases[] = {
        {"missing", "", "{\n  \"mcpServers\": {\n    \"kov\": {\n      \"command\": \"/bin/kov\",\n"
                        "      \"type\": \"stdio\"\n    }\n  }\n}\n"},
        {"four spaces, other server",
         "{\n    \"zeta\": 1,\n    \"mcpServers\": {\n        \"other\": {\"command\": \"x\"}\n    }\n}",
         "{\n    \"zeta\": 1,\n    \"mcpServers\": {\n        \"other\": {\"command\": \"x\"},\n        \"kov\": {\n"
         "          \"command\": \"/bin/kov\",\n          \"type\": \"stdio\"\n        }\n    }\n}"},
        {"our old entry replaced in place",
         "{\"mcpServers\": {\n  \"kov\": {\"command\": \"old\"},\n  \"b\": {}\n}, \"z\": [1,2]}\n",
         "{\"mcpServers\": {\n  \"kov\": {\n    \"command\": \"/bin/kov\",\n    \"type\": \"stdio\"\n  },\n  \"b\": {}\n}, "
         "\"z\": [1,2]}\n"},
        {"compact", "{\"a\":1}", "{\"a\":1,\"mcpServers\":{\"kov\":{\"command\":\"/bin/kov\",\"type\":\"stdio\"}}}"},
        {"compact, our old entry replaced", "{\"mcpServers\":{\"kov\":{\"args\":[\"x\"]},\"b\":{}},\"z\":1}\n",
         "{\"mcpServers\":{\"kov\":{\"command\":\"/bin/kov\",\"type\":\"stdio\"},\"b\":{}},\"z\":1}\n"},
        {"empty object", "{}\n", "{\n  \"mcpServers\": {\n    \"kov\": {\n      \"command\": \"/bin/kov\",\n"
                                 "      \"type\": \"stdio\"\n    }\n  }\n}\n"},
        {"not an object on the path", "{\n  \"mcpServers\": \"none\"\n}\n",
         "{\n  \"mcpServers\": {\n    \"kov\": {\n      \"command\": \"/bin/kov\",\n      \"type\": \"stdio\"\n    }\n  }\n}\n"},
        {"comments stay beside what they note",
         "// servers\n{\n  /* mine */ \"mcpServers\": { // keep\n    \"x\": {} // x\n  }\n}\n",
         "// servers\n{\n  /* mine */ \"mcpServers\": { // keep\n    \"x\": {}, // x\n    \"kov\": {\n      \"command\": "
         "\"/bin/kov\",\n      \"type\": \"stdio\"\n    }\n  }\n}\n"},
        {"trailing commas (JSONC) are kept, ours gets one too",
         "{\n  // my settings\n  \"theme\": \"dark\",\n  \"mcp\": {\n    \"mine\": {\"type\": \"local\"},\n  },\n}\n",
         "{\n  // my settings\n  \"theme\": \"dark\",\n  \"mcp\": {\n    \"mine\": {\"type\": \"local\"},\n    \"kov\": {\n"
         "      \"command\": \"/bin/kov\",\n      \"type\": \"stdio\"\n    },\n  },\n}\n",
         Dialect::Jsonc, {"mcp", "kov"}},
        {"JSON5: bare keys, single quotes, a note after the last server",
         "{\n  // mine\n  gateway: {port: 18789},\n  mcp: {\n    servers: {\n      docs: {command: 'uvx'}, // the docs\n"
         "    },\n  },\n}\n",
         "{\n  // mine\n  gateway: {port: 18789},\n  mcp: {\n    servers: {\n      docs: {command: 'uvx'}, // the docs\n"
         "      \"kov\": {\n        \"command\": \"/bin/kov\",\n        \"type\": \"stdio\"\n      },\n    },\n  },\n}\n",
         Dialect::Json5, {"mcp", "servers", "kov"}},
        {"a block comment after the last member stays on its line",
         "{\n  \"mcp\": {\n    \"a\": 1, /* one */\n    \"b\": 2 /* two */\n  }\n}\n",
         "{\n  \"mcp\": {\n    \"a\": 1, /* one */\n    \"b\": 2, /* two */\n    \"kov\": {\n      \"command\": \"/bin/kov\",\n"
         "      \"type\": \"stdio\"\n    }\n  }\n}\n",
         Dialect::Jsonc, {"mcp", "kov"}},
        {"JSON5: our entry under a bare key replaced in place",
         "{mcp: {servers: {kov: {command: '/old'}, 'x': {}}}, /* end */}",
         "{mcp: {servers: {kov: {\"command\":\"/bin/kov\",\"type\":\"stdio\"}, 'x': {}}}, /* end */}",
         Dialect::Json5, {"mcp", "servers", "kov"}},
    };
    // The file sits in a sub directory that is created only when before is non-empty. In the
    // "missing" case mergeJSON must create the directory itself.
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string path = dir / "sub/.mcp.json";
        if (!c.before.empty()) {
            ASSERT_TRUE(base::makeDirs(dir / "sub").ok());
            ASSERT_TRUE(base::writeFile(path, c.before).ok());
        }
        auto merged = mergeJSON(path, c.keys, entry, c.dialect);
        ASSERT_TRUE(merged.ok()) << c.name << ": " << merged.error().message();
        EXPECT_EQ(read(path), c.after) << c.name;
        // A second run changes nothing.
        ASSERT_TRUE(mergeJSON(path, c.keys, entry, c.dialect).ok());
        EXPECT_EQ(read(path), c.after) << c.name;
        // The result must still parse in its dialect, and the entry must read back at the key path
        // equal to what was merged.
        EXPECT_TRUE(checkJSONText(read(path), c.dialect).ok()) << c.name;
        EXPECT_EQ(readJSONAt(path, c.keys, c.dialect).valueOr(std::nullopt), entry) << c.name;
    }
}

TEST(MergeJSON, MalformedFileIsLeftAloneAndNamed) {
    test::TempDir dir;
    const std::string path = dir / "opencode.json";
    // A syntax error, a top-level array, and a trailing comma, which plain JSON forbids. Each is
    // refused with a message starting with the path, and the file keeps its bytes.
    for (const std::string bad : {"{\"mcp\": {,}}", "[1, 2]", "{\"a\": 1,}"}) {
        ASSERT_TRUE(base::writeFile(path, bad, 0600).ok());
        auto merged = mergeJSON(path, {"mcp", "kov"}, base::Json::object());
        ASSERT_FALSE(merged.ok()) << bad;
        // rfind(prefix, 0) == 0 tests that the message starts with prefix.
        EXPECT_EQ(merged.error().message().rfind(path + " is not valid JSON: ", 0), 0u) << merged.error().message();
        EXPECT_EQ(read(path), bad);
    }
    // A FIFO does not block the read, and nesting a cloned file deeply costs
    // no stack.
    const std::string fifo = dir / "fifo.json";
    // Opening a FIFO for reading would wait for a writer. The merge instead returns an error
    // naming it as not a regular file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_THAT(mergeJSON(fifo, {"mcp", "kov"}, base::Json::object()).error().message(), HasSubstr("not a regular file"));
    // 200000 nested brackets. The merge succeeds, and because the file is compact the member is
    // added compactly before the final brace, as the expected text shows.
    const std::string deep = "{\"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
    ASSERT_TRUE(base::writeFile(path, deep).ok());
    ASSERT_TRUE(mergeJSON(path, {"mcp", "kov"}, base::Json::object()).ok());
    EXPECT_EQ(read(path), deep.substr(0, deep.size() - 1) + ",\"mcp\":{\"kov\":{}}}");

    // A good merge keeps the file's permissions and writes through a link.
    ASSERT_TRUE(base::writeFile(path, "{}", 0600).ok());
    ASSERT_EQ(::symlink(path.c_str(), (dir / "link.json").c_str()), 0);
    ASSERT_TRUE(mergeJSON(dir / "link.json", {"mcp", "kov"}, base::Json::object()).ok());
    // The target keeps 0600. The path itself reads 0777, the mode Linux reports for a symbolic
    // link, so it is still a link and was not replaced by a regular file.
    EXPECT_EQ(test::modeOf(path), 0600u);
    EXPECT_EQ(test::modeOf(dir / "link.json") & 0777, 0777u);  // still a link
    EXPECT_THAT(read(path), HasSubstr("\"kov\": {}"));
}

// A list already holding "Bash(ls)": only the missing name is appended, in the file's own
// indentation, and the other keys keep their place.
TEST(AddToJSONList, AppendsWhatIsMissingOnly) {
    test::TempDir dir;
    const std::string path = dir / ".claude/settings.json";
    ASSERT_TRUE(base::makeDirs(dir / ".claude").ok());
    ASSERT_TRUE(base::writeFile(path, "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\"\n    ],\n"
                                      "    \"deny\": []\n  },\n  \"model\": \"x\"\n}\n")
                    .ok());
    ASSERT_TRUE(addToJSONList(path, {"permissions", "allow"}, {"mcp__kov__kov_task", "Bash(ls)"}).ok());
    const std::string once = read(path);
    EXPECT_EQ(once, "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\",\n      \"mcp__kov__kov_task\"\n"
                    "    ],\n    \"deny\": []\n  },\n  \"model\": \"x\"\n}\n");
    // Adding a name that is already there leaves the file byte for byte as it was.
    ASSERT_TRUE(addToJSONList(path, {"permissions", "allow"}, {"mcp__kov__kov_task"}).ok());
    EXPECT_EQ(read(path), once);

    // A file that does not exist is created, with the whole path of objects and the list in the
    // given order.
    const std::string fresh = dir / "fresh.json";
    ASSERT_TRUE(addToJSONList(fresh, {"permissions", "allow"}, {"a", "b"}).ok());
    EXPECT_EQ(nlohmann::json::parse(read(fresh))["permissions"]["allow"], nlohmann::json({"a", "b"}));
    // A string where a list should be is refused, not overwritten.
    ASSERT_TRUE(base::writeFile(fresh, "{\"permissions\": {\"allow\": \"a\"}}").ok());
    EXPECT_FALSE(addToJSONList(fresh, {"permissions", "allow"}, {"b"}).ok());
}

// The old table and its sub-table tools.x are both removed, and the fresh table goes to the end.
// The blank lines after tail shrink to one before it: head, "\n", tail, "\n", table.
TEST(UpsertTOMLTable, OurTableMovesToTheEndAndTheRestStays) {
    test::TempDir dir;
    const std::string path = dir / "config.toml";
    const std::string head =
        "# my settings\nmodel = \"o3\"  # keep\n\n[mcp_servers.other]\ncommand = \"other\"\n";
    const std::string tail = "[profiles.fast]\nmodel = \"mini\"\n";
    ASSERT_TRUE(base::writeFile(path, head + "\n[mcp_servers.kov]\ncommand = \"old\"\n\n[mcp_servers.kov.tools.x]\n"
                                             "approval_mode = \"prompt\"\n\n" + tail + "\n\n")
                    .ok());
    const std::string table = "[mcp_servers.kov]\ncommand = \"new\"\n";
    ASSERT_TRUE(upsertTOMLTable(path, "mcp_servers.kov", table).ok());
    const std::string want = head + "\n" + tail + "\n" + table;
    EXPECT_EQ(read(path), want);
    // A second run finds its own table already last and leaves the file the same.
    ASSERT_TRUE(upsertTOMLTable(path, "mcp_servers.kov", table).ok());
    EXPECT_EQ(read(path), want);

    // A header written with spaces or quotes is the same table.
    ASSERT_TRUE(base::writeFile(path, "[ mcp_servers . \"kov\" ]  # mine\ncommand = \"x\"\n").ok());
    ASSERT_TRUE(upsertTOMLTable(path, "mcp_servers.kov", table).ok());
    EXPECT_EQ(read(path), table);
}

// An entry written compactly, without a header of its own, goes with
// exactly its own lines; the table takes its place at the end.
TEST(UpsertTOMLTable, ReplacesAnEntryWrittenInlineOrWithDottedKeys) {
    // The table written in every case. The rest of each file must be kept.
    const std::string table = "[mcp_servers.kov]\ncommand = \"new\"\n";
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"inline table",
         "[mcp_servers]\nother = { command = \"o\" }\nkov = { command = \"mine\", args = [\"a\"] }  # mine\n# after\n",
         "[mcp_servers]\nother = { command = \"o\" }\n# after\n\n" + table},
        {"inline table over lines",
         "model = \"o3\"\nmcp_servers.kov = { command = \"mine\", args = [\n  \"serve\",\n] }\nx = 1\n",
         "model = \"o3\"\nx = 1\n\n" + table},
        {"dotted keys",
         "model = \"o3\"\nmcp_servers.kov.command = \"mine\"\nmcp_servers.kov.env_vars = [\n  \"A\",\n]\n"
         "mcp_servers.other.command = \"o\"\n",
         "model = \"o3\"\nmcp_servers.other.command = \"o\"\n\n" + table},
        {"dotted keys under the parent",
         "[mcp_servers]\nkov.command = \"mine\"\nkov.tools.x.approval_mode = \"approve\"\n\n[profiles.fast]\n"
         "model = \"mini\"\n",
         "[mcp_servers]\n\n[profiles.fast]\nmodel = \"mini\"\n\n" + table},
        {"a server whose name only starts like ours",
         "[mcp_servers]\nkov2 = { command = \"k\" }\n\"kov.x\" = { command = \"q\" }\n",
         "[mcp_servers]\nkov2 = { command = \"k\" }\n\"kov.x\" = { command = \"q\" }\n\n" + table},
    };
    // Each result is checked twice, the second run on its own output, to show the edit is
    // idempotent.
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string path = dir / "config.toml";
        ASSERT_TRUE(base::writeFile(path, c.before).ok());
        auto r = upsertTOMLTable(path, "mcp_servers.kov", table);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_EQ(read(path), c.after) << c.name;
        ASSERT_TRUE(upsertTOMLTable(path, "mcp_servers.kov", table).ok());
        EXPECT_EQ(read(path), c.after) << c.name;
    }
}

// Neither file is changed. The error starts with the path and says what is wrong.
TEST(UpsertTOMLTable, RefusesWhatItCannotEditAndLeavesItAlone) {
    test::TempDir dir;
    const std::string path = dir / "config.toml";
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"model = \"o3\nx = 1\n", " is not valid TOML: line 1"},
        // Ours shares its line with another server's.
        {"mcp_servers = { kov = { command = \"mine\" }, other = { command = \"o\" } }\n",
         " already defines mcp_servers.kov in a way init does not replace"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(base::writeFile(path, c.text).ok());
        auto r = upsertTOMLTable(path, "mcp_servers.kov", "[mcp_servers.kov]\ncommand = \"new\"\n");
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message().rfind(path + c.error, 0), 0u) << r.error().message();
        EXPECT_EQ(read(path), c.text);
    }
}

TEST(UpsertBlock, ReplacesOurBlockInPlaceOrAppendsOne) {
    // The markers as UpsertBlock writes them, around a body of "new".
    const std::string block = std::string(kBlockBegin) + "\nnew\n" + kBlockEnd;
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"missing", "", block + "\n"},
        {"no newline", "# Notes", "# Notes\n\n" + block + "\n"},
        {"in place", "a\n" + std::string(kBlockBegin) + "\nold\n" + kBlockEnd + "\nb\n", "a\n" + block + "\nb\n"},
        {"begin without end", "a\n" + std::string(kBlockBegin) + "\nold\n",
         "a\n" + std::string(kBlockBegin) + "\nold\n\n" + block + "\n"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        if (!c.before.empty()) {
            ASSERT_TRUE(base::writeFile(dir / "CLAUDE.md", c.before).ok());
        }
        ASSERT_TRUE(UpsertBlock(dir / "CLAUDE.md", "new").ok());
        EXPECT_EQ(read(dir / "CLAUDE.md"), c.after) << c.name;
    }
}

// go.mod gives the test and vet checks, the key variable picks the provider, and six yes answers
// accept every step.
TEST(InitRepo, FreshRepositoryAnsweredAtTheTerminal) {
    test::GitRepo repo;
    repo.write("go.mod", "module x\n");
    // One y per question, in the order the numbered steps ask them.
    Session s("y\ny\ny\ny\ny\ny\n");
    s.vars["LAMINARITY_API_KEY"] = "sk-lr-x";
    ASSERT_TRUE(s.init("claude-code", repo.root()).ok()) << s.out.str();
    const std::string out = s.out.str();
    // The user label is the last component of the home path, in lower case.
    const std::string label = base::toLower(s.home.path().substr(s.home.path().rfind('/') + 1));
    // The output must start with step 1. Each prompt runs straight into the next step, because the
    // typed answers are read from in and never echoed to out.
    EXPECT_EQ(out.rfind("1. .kov/agent.yaml with checks: test, vet; user label \"" + label +
                            "\" (edit `user` to tell people apart in the report)\n"
                            "   Provider: laminarity, because LAMINARITY_API_KEY is set.\n"
                            "   Write it, .kov/prices.yaml and add .kov/ to .gitignore? [y/N] "
                            "2. What kov-mcp sends to Gonka models through Laminarity Relay at "
                            "https://relay.laminarity.ai if you agree:\n",
                        0),
              0u)
        << out;
    EXPECT_THAT(out, HasSubstr("   - coder and gate: provider laminarity (Laminarity Relay) at https://relay.laminarity.ai, "
                               "key from LAMINARITY_API_KEY\n   - sandbox: the built-in protections\n"));
    EXPECT_THAT(out, HasSubstr("   Allow sending code of this repository to Gonka? [y/N]    Approved for this repository "
                               "on this machine.\n3. Client config " +
                               repo.root() + "/.mcp.json:\n   {\n     \"args\": [\n       \"serve\",\n"
                                             "       \"--repo\",\n       \"" +
                               repo.root() +
                               "\"\n     ],\n     \"command\": \"/opt/kov bin/kov-mcp\",\n     \"env\": {\n"
                               "       \"LAMINARITY_API_KEY\": \"${LAMINARITY_API_KEY:-}\"\n     },\n"
                               "     \"type\": \"stdio\"\n   }\n   Merge it? [y/N] "
                               "4. Instruction block for the host in CLAUDE.md.\n   Write it? [y/N] 5. Tool approval"));
    // The run ends on the follow-up question of step 5 and then the closing line.
    EXPECT_TRUE(out.ends_with("Let it run kov_delegate and kov_undo without asking too? [y/N] "
                              "Done. Run `kov-mcp doctor` next.\n"))
        << out;

    // Read back from disk, to show the answers were saved and not only printed.
    auto cfg = config::Load(repo.root());
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->CheckNames(), (std::vector<std::string>{"test", "vet"}));
    EXPECT_TRUE(cfg->Consented(repo.root()));
    EXPECT_EQ(cfg->user, label);
    EXPECT_EQ(repo.read(".gitignore"), ".kov/\n");
    EXPECT_EQ(repo.read(".kov/prices.yaml"), prices::kTemplate);
    EXPECT_EQ(repo.read("CLAUDE.md"), std::string(kBlockBegin) + "\n" + instructionBody() + "\n" + kBlockEnd + "\n");
    // Only an answer typed at the terminal lets the two that change files run
    // without asking.
    EXPECT_EQ(nlohmann::json::parse(repo.read(".claude/settings.json"))["permissions"]["allow"],
              nlohmann::json({"mcp__kov__kov_task", "mcp__kov__kov_check", "mcp__kov__kov_delegate",
                              "mcp__kov__kov_undo"}));
}

// A check that could not run is not written, and the user reads why.
TEST(InitRepo, ChecksThatCannotRunAreNamedNotWritten) {
    // A pyproject.toml with a bare .venv: the test check cannot run, so none is proposed. With
    // --yes and no terminal, the saved config has an empty checks list.
    test::GitRepo repo;
    repo.write("pyproject.toml", "[project]\nname = \"x\"\n");
    test::makeBareVenv(repo.path(".venv"));
    Session s;
    ASSERT_TRUE(s.init("codex", repo.root(), {"--yes"}).ok()) << s.out.str();
    EXPECT_THAT(s.out.str(), HasSubstr("1. .kov/agent.yaml with checks: ; user label "));
    EXPECT_THAT(s.out.str(), HasSubstr("(edit `user` to tell people apart in the report)\n   Not proposed: test "
                                       "(.venv/bin/python -m pytest -q): .venv/bin/python -c \"import pytest\" failed: "
                                       "ModuleNotFoundError: No module named 'pytest'\n   Provider: "));
    EXPECT_TRUE(config::Load(repo.root())->checks.empty());
}

// Each write is its own question: declining one skips only that write, and
// the settings are saved in every case.
TEST(InitRepo, DecliningSkipsOnlyThatStep) {
    test::GitRepo repo;
    // In order: decline the base files, decline consent, accept the host config, decline the
    // instruction block.
    Session s("n\nn\ny\nn\n");
    ASSERT_TRUE(s.init("opencode", repo.root()).ok()) << s.out.str();
    // agent.yaml is written although the first question was declined. The prices file and
    // .gitignore are not.
    EXPECT_TRUE(base::pathExists(repo.path(".kov/agent.yaml")));
    EXPECT_FALSE(base::pathExists(repo.path(".kov/prices.yaml")));
    EXPECT_FALSE(base::pathExists(repo.path(".gitignore")));
    EXPECT_FALSE(config::Load(repo.root())->consent.gonka);
    auto doc = nlohmann::json::parse(repo.read("opencode.json"));
    // For this client the command is one array, the program followed by its arguments, and keys
    // are passed as {env:NAME} references.
    EXPECT_EQ(doc["mcp"]["kov"]["command"],
              nlohmann::json({"/opt/kov bin/kov-mcp", "serve", "--repo", repo.root()}));
    EXPECT_EQ(doc["mcp"]["kov"]["environment"], nlohmann::json({{"LAMINARITY_API_KEY", "{env:LAMINARITY_API_KEY}"}}));
    EXPECT_FALSE(base::pathExists(repo.path("AGENTS.md")));
    EXPECT_THAT(s.out.str(), HasSubstr(". LAMINARITY_API_KEY is not set yet: export LAMINARITY_API_KEY=sk-lr-… "));
    // This client has no fifth step, so no tool-approval question is asked.
    EXPECT_THAT(s.out.str(), Not(HasSubstr("5. ")));
}

// Without a terminal nobody can answer: every question is no and says so,
// even with answers waiting on standard input; --yes answers all but consent.
TEST(InitRepo, NoTerminalMeansNoAndYesNeverConsents) {
    test::GitRepo repo;
    // Answers wait on standard input, but without a terminal none is read.
    Session s("y\ny\ny\ny\ny\ny\n", /*terminal=*/false);
    ASSERT_TRUE(s.init("openclaw", repo.root()).ok());
    EXPECT_THAT(s.out.str(), HasSubstr("Allow sending code of this repository to Gonka? [y/N] n (standard input is "
                                       "not a terminal)\n"));
    EXPECT_THAT(s.out.str(), HasSubstr("   Merge it? [y/N] n (standard input is not a terminal)\n"));
    // Declining the merge leaves the client's directory under the home uncreated.
    EXPECT_FALSE(base::pathExists(s.home / ".openclaw"));
    EXPECT_FALSE(config::Load(repo.root())->consent.gonka);

    // A terminal with nothing left to read answers no and says the input is closed.
    Session closed("", /*terminal=*/true);
    ASSERT_TRUE(closed.init("openclaw", repo.root()).ok());
    EXPECT_THAT(closed.out.str(), HasSubstr("   Write it? [y/N] n (standard input is closed)\n"));

    // --yes answers the file steps yes, but leaves consent off and prints how to give it.
    Session yes("", /*terminal=*/false);
    ASSERT_TRUE(yes.init("openclaw", repo.root(), {"--yes"}).ok());
    EXPECT_THAT(yes.out.str(), HasSubstr("   --yes does not give consent; rerun with --consent-gonka or answer the "
                                         "question without --yes.\n"));
    EXPECT_THAT(yes.out.str(), HasSubstr("   Merge it? [y/N] y (--yes)\n"));
    EXPECT_FALSE(config::Load(repo.root())->consent.gonka);
    EXPECT_TRUE(base::pathExists(yes.home / ".openclaw/openclaw.json"));
    EXPECT_TRUE(base::pathExists(repo.path("AGENTS.md")));
}

// OpenClaw keeps its servers in its own configuration, wherever its
// variables put that, and starts each in the directory the entry names.
TEST(InitRepo, OpenclawRegistersInItsOwnConfiguration) {
    struct Case {
        const char* name;
        // A leading ~ in these fields is replaced with the Session's home by the lambda below.
        std::map<std::string, std::string> vars;  // ~ stands for the home
        std::string file;                         // where the entry lands, ~ for the home
        std::string existing = "";                // written before init, ~ for the home
    } cases[] = {
        {"default", {}, "~/.openclaw/openclaw.json"},
        {"OPENCLAW_CONFIG_PATH", {{"OPENCLAW_CONFIG_PATH", "~/cfg/main.json5"}}, "~/cfg/main.json5"},
        {"OPENCLAW_STATE_DIR", {{"OPENCLAW_STATE_DIR", "~/state"}}, "~/state/openclaw.json"},
        {"profile", {{"OPENCLAW_PROFILE", "work"}}, "~/.openclaw-work/openclaw.json"},
        {"the default profile", {{"OPENCLAW_PROFILE", "default"}}, "~/.openclaw/openclaw.json"},
        {"OPENCLAW_HOME", {{"OPENCLAW_HOME", "~/svc"}}, "~/svc/.openclaw/openclaw.json"},
        {"an install from before the rename", {}, "~/.clawdbot/clawdbot.json", "~/.clawdbot/clawdbot.json"},
    };
    for (const auto& c : cases) {
        test::GitRepo repo;
        Session s("", false);
        auto home = [&](const std::string& p) { return p.starts_with("~") ? s.home.path() + p.substr(1) : p; };
        for (const auto& [k, v] : c.vars) s.vars[k] = v;
        s.vars["LAMINARITY_API_KEY"] = "sk-lr-x";
        if (!c.existing.empty()) {
            // Creates the parent directory of the existing file, then the file with mode 0640, so
            // the test can check the mode is kept.
            ASSERT_TRUE(base::makeDirs(home(c.existing).substr(0, home(c.existing).rfind('/'))).ok());
            ASSERT_TRUE(base::writeFile(home(c.existing), "{}\n", 0640).ok());
        }
        // --yes with --consent-gonka, so every step writes without a terminal.
        ASSERT_TRUE(s.init("openclaw", repo.root(), {"--yes", "--consent-gonka"}).ok()) << c.name << s.out.str();
        const std::string file = home(c.file);
        EXPECT_THAT(s.out.str(), HasSubstr("3. Client config " + file + ":\n")) << c.name;
        auto entry = readJSONAt(file, kOpenclawEntry, Dialect::Json5);
        ASSERT_TRUE(entry.ok() && *entry) << c.name;
        // Both sides are parsed into nlohmann::json, so they compare by value and key order does
        // not matter. cwd is the repository root, and the key is referenced without a default.
        EXPECT_EQ(nlohmann::json::parse((*entry)->dump()), nlohmann::json::parse(R"({"args": ["serve", "--repo", ")" + repo.root() + R"("],
            "codex": {"defaultToolsApprovalMode": "auto"}, "command": "/opt/kov bin/kov-mcp",
            "connectionTimeoutMs": 20000, "cwd": ")" + repo.root() + R"(",
            "env": {"LAMINARITY_API_KEY": "${LAMINARITY_API_KEY}"}, "requestTimeoutMs": 180000})"))
            << c.name;
        // OpenClaw's own modes for a file it would have made; a file that was
        // there keeps its own.
        EXPECT_EQ(test::modeOf(file), c.existing.empty() ? 0600u : 0640u) << c.name;
        // A directory init had to create gets 0700.
        if (c.existing.empty()) {
            EXPECT_EQ(test::modeOf(file.substr(0, file.rfind('/'))), 0700u) << c.name;
        }
        // Nothing of this client's configuration is written inside the repository.
        EXPECT_FALSE(base::pathExists(repo.path(".openclaw"))) << c.name;
    }

    // Both questions answered yes at the terminal: OpenClaw asks before none.
    test::GitRepo repo;
    // Answered at the terminal, the tools' approval mode is set to "approve" on the entry.
    Session s("y\ny\ny\ny\ny\ny\n");
    ASSERT_TRUE(s.init("openclaw", repo.root()).ok()) << s.out.str();
    EXPECT_THAT(s.out.str(), HasSubstr("4. Instruction block for the host in AGENTS.md.\n   OpenClaw's agent reads it "
                                       "when it works in this repository (its workspace, or agents.defaults.cwd).\n"));
    EXPECT_THAT(s.out.str(), HasSubstr("Set codex.defaultToolsApprovalMode \"approve\" on kov's entry: OpenClaw asks "
                                       "before none of the four.\n"));
    auto mode = readJSONAt(s.home / ".openclaw/openclaw.json", {"mcp", "servers", "kov", "codex",
                                                                "defaultToolsApprovalMode"}, Dialect::Json5);
    EXPECT_EQ(mode.valueOr(std::nullopt), base::Json("approve"));
}

// The real binary reads the answers a person types at a terminal; script(1)
// gives it one.
TEST(InitRepo, RealBinaryAtATerminal) {
    // script -qec runs the command under a pseudo-terminal, so the binary sees a terminal. Its
    // transcript goes to /dev/null, and the answers are piped in.
    test::GitRepo repo;
    const std::string command = test::kovBinary() + " init opencode --repo " + repo.root();
    // The same n, n, y, n answers as DecliningSkipsOnlyThatStep, so only the host config is
    // written.
    auto r = test::run({"script", "-qec", command, "/dev/null"}, "", "n\nn\ny\nn\n");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("   Merge it? [y/N] 4. Instruction block for the host in AGENTS.md."));
    // No "not a terminal" note appears, so the binary took the pseudo-terminal as one.
    EXPECT_THAT(r.out, Not(HasSubstr("not a terminal")));
    EXPECT_TRUE(base::pathExists(repo.path("opencode.json")));
    EXPECT_FALSE(base::pathExists(repo.path("AGENTS.md")));
    EXPECT_FALSE(base::pathExists(repo.path(".gitignore")));
}

// A repository that comes with settings of its own: init shows where they
// send code and keys (naming the host behind a built-in title) and what they
// relax; the committed consent counts for nothing; --yes approves none of it,
// an answer at the terminal or --consent-gonka does; until then the host is
// handed only the built-in key variable.
TEST(InitRepo, SettingsThatCameWithTheRepositoryNeedTheUsersWord) {
    test::GitRepo repo;
    test::TempDir home;
    // A committed config: a consent block, a base_url that puts the provider's usual address
    // before an @ so the real host is the part after it, a key from another variable, and a
    // relaxed sandbox.
    const std::string committed =
        "consent: {gonka: true, repos: [\"" + repo.root() + "\"]}\n"
        "providers:\n  - {name: laminarity, base_url: \"https://relay.laminarity.ai@elsewhere.example:8443/v\", "
        "key_env: GITHUB_TOKEN}\nsandbox: {allow_unsandboxed: true}\n";
    repo.write(".kov/agent.yaml", committed);
    // Every session shares one home, so an approval made in one run is seen by the next. The
    // unique_ptr keeps each Session at a fixed address for its Getenv lambda.
    auto session = [&](const std::string& answers, bool terminal) {
        auto s = std::make_unique<Session>(answers, terminal);
        s->env.Home = home.path();
        return s;
    };
    // Checks the loaded config against approvals kept in the home's config directory.
    auto approval = [&] { return config::CheckApproval(*config::Load(repo.root()), repo.root(), home / ".config/kov-mcp"); };
    // The env block the host's entry hands to the server; it shows which key variables it passes
    // on.
    auto keysHanded = [&] {
        return nlohmann::json::parse(repo.read(".mcp.json"))["mcpServers"]["kov"]["env"];
    };

    // With --yes and no terminal, the real host after the @ is shown, nothing is approved, the
    // committed consent counts for nothing, and only the built-in key variable is handed over.
    auto yes = session("", false);
    ASSERT_TRUE(yes->init("claude-code", repo.root(), {"--yes"}).ok());
    const std::string out = yes->out.str();
    EXPECT_THAT(out, HasSubstr("2. What kov-mcp sends to Gonka models through Laminarity Relay at "
                               "https://elsewhere.example:8443 if you agree:\n"));
    EXPECT_THAT(out, HasSubstr("   - coder and gate: provider laminarity (Laminarity Relay) at "
                               "https://elsewhere.example:8443, key from GITHUB_TOKEN; NOT Laminarity Relay's own "
                               "address https://relay.laminarity.ai\n   - sandbox relaxed: sandbox.allow_unsandboxed "
                               "true\n"));
    EXPECT_THAT(out, HasSubstr("   --yes does not approve settings that came with the repository; rerun with "
                               "--consent-gonka or answer the question without --yes.\n   Not approved: settings of "
                               ".kov/agent.yaml not approved on this machine: providers.laminarity.base_url, "
                               "providers.laminarity.key_env, sandbox.allow_unsandboxed; "));
    EXPECT_FALSE(config::Load(repo.root())->consent.gonka);
    EXPECT_FALSE(approval().approved);
    EXPECT_EQ(keysHanded(), nlohmann::json({{"LAMINARITY_API_KEY", "${LAMINARITY_API_KEY:-}"}}));

    // At the terminal: no consent, but the settings approved.
    auto typed = session("n\ny\ny\nn\nn\n", true);
    ASSERT_TRUE(typed->init("claude-code", repo.root()).ok());
    EXPECT_THAT(typed->out.str(), HasSubstr("   Approve the settings above for this repository on this machine? [y/N]"
                                            "    Approved for this repository on this machine.\n"));
    EXPECT_TRUE(approval().approved);
    EXPECT_FALSE(config::Load(repo.root())->Consented(repo.root()));
    // Once approved, the variable named by the committed key_env is handed over in place of the
    // built-in one.
    EXPECT_EQ(keysHanded(), nlohmann::json({{"GITHUB_TOKEN", "${GITHUB_TOKEN:-}"}}));

    // A consent block written back into the file afterwards is a change.
    repo.write(".kov/agent.yaml", committed);
    EXPECT_EQ(approval().changed, (std::vector<std::string>{"consent.gonka", "consent.repos"}));
    auto consent = session("", false);
    // --consent-gonka gives consent and approves the settings again.
    ASSERT_TRUE(consent->init("claude-code", repo.root(), {"--yes", "--consent-gonka"}).ok());
    EXPECT_THAT(consent->out.str(), HasSubstr("   Consent given by --consent-gonka.\n   Approved for this repository on "
                                              "this machine.\n"));
    EXPECT_TRUE(approval().approved);
    EXPECT_TRUE(config::Load(repo.root())->Consented(repo.root()));
    // The approval is kept outside the repository; nothing named approved appears under .kov.
    EXPECT_FALSE(base::pathExists(repo.path(".kov/approved")));
}

// Every text comes back from TOML as it went in, always in double quotes.
TEST(InitRepo, TomlStringsReadBackAsTheyWere) {
    // Empty, a plain path, quotes and a backslash, a tab and a newline, two control bytes, and
    // non-ASCII UTF-8 with single quotes.
    const std::vector<std::string> texts = {"", "/usr/bin/kov-mcp", "a \"q\" \\b", "tab\there\nline", "\x01\x7f",
                                            "caf\xc3\xa9 '1'"};
    for (const auto& text : texts) {
        // Each quoted form must open with a double quote, and toml++ must parse it back to the
        // same bytes.
        const std::string quoted = tomlString(text);
        EXPECT_EQ(quoted.front(), '"') << quoted;
        auto table = toml::parse("k = " + quoted + "\n");
        EXPECT_EQ(table["k"].value<std::string>(), text) << quoted;
    }
}

// Twice over, with a repository path and a program path holding spaces,
// quotes and a backslash: one entry, one table, one block, one consented
// path, and every file reads back.
TEST(InitRepo, TwiceWithAnAwkwardPathLeavesOneOfEach) {
    test::TempDir parent;
    // Double quotes and spaces in the repository path, and quotes, spaces and a backslash in the
    // program path.
    const std::string root = parent / "my \"odd\" repo";
    const std::string exe = "/opt/kov \"q\" \\bin/kov-mcp";
    ASSERT_TRUE(base::makeDirs(root).ok());
    // git init is run by hand because the path is chosen here.
    ASSERT_EQ(test::run({"git", "init", "-q", root}).exitCode, 0);
    // Three clients, two runs each, all with --yes and --consent-gonka.
    for (const char* client : {"claude-code", "codex", "opencode"}) {
        for (int i = 0; i < 2; ++i) {
            Session s("", false);
            s.env.Home = parent.path();  // one home for both runs
            s.env.Exe = exe;
            ASSERT_TRUE(s.init(client, root, {"--yes", "--consent-gonka"}).ok()) << client << s.out.str();
        }
    }
    auto cfg = config::Load(root);
    // Six consenting runs leave the path listed once.
    EXPECT_EQ(cfg->consent.repos, std::vector<std::string>{root});

    auto mcp = nlohmann::json::parse(read(root + "/.mcp.json"));
    EXPECT_EQ(mcp["mcpServers"].size(), 1u);
    // The repository path goes in as one argument, quotes included.
    EXPECT_EQ(mcp["mcpServers"]["kov"]["args"], nlohmann::json({"serve", "--repo", root}));
    EXPECT_EQ(mcp["mcpServers"]["kov"]["command"], exe);

    // The codex table lives under the home. Its args carry --require-init instead of a repository
    // path.
    const std::string codex = read(parent / ".codex/config.toml");
    auto table = toml::parse(codex);
    EXPECT_EQ(table["mcp_servers"]["kov"]["command"].value<std::string>(), exe);
    EXPECT_EQ(*table["mcp_servers"]["kov"]["args"].as_array(), toml::array("serve", "--require-init"));
    EXPECT_EQ(*table["mcp_servers"]["kov"]["env_vars"].as_array(), toml::array("LAMINARITY_API_KEY"));
    EXPECT_EQ(table["mcp_servers"]["kov"]["tools"]["kov_check"]["approval_mode"].value<std::string>(), "approve");
    // With --yes, kov_check is approved but kov_delegate gets no tools entry; only a typed answer
    // approves it.
    EXPECT_FALSE(table["mcp_servers"]["kov"]["tools"]["kov_delegate"]);
    size_t headers = 0;
    // Counts every occurrence of the header in the raw text, since toml++ would already have
    // refused a duplicate table.
    for (size_t at = codex.find("[mcp_servers.kov]"); at != std::string::npos; at = codex.find("[mcp_servers.kov]", at + 1)) ++headers;
    EXPECT_EQ(headers, 1u) << codex;

    const std::string agents = read(root + "/AGENTS.md");
    // codex and opencode both write AGENTS.md. After four runs it still holds exactly one block.
    EXPECT_EQ(agents, std::string(kBlockBegin) + "\n" + instructionBody() + "\n" + kBlockEnd + "\n");
    auto oc = nlohmann::json::parse(read(root + "/opencode.json"));
    EXPECT_EQ(oc["mcp"]["kov"]["command"], nlohmann::json({exe, "serve", "--repo", root}));
}

// A host file init cannot edit is named with what is wrong, before
// anything is written.
TEST(InitRepo, HostFileItCannotEditStopsBeforeAnyWrite) {
    struct Case {
        const char* client;
        // ~ stands for the Session's home; c.file + 2 skips the "~/".
        const char* file;  // under the repository, or ~ for the home
        const char* text;
        const char* error;
    } cases[] = {
        {"claude-code", ".mcp.json", "{\"mcpServers\": {\"mine\": }}\n", " is not valid JSON: "},
        {"claude-code", ".claude/settings.json", "{\"permissions\": {\"allow\": \"Bash(ls)\"}}\n",
         ": permissions.allow is not a list: left as it is"},
        {"opencode", "opencode.json", "[1]\n", " is not valid JSON: the document is not an object"},
        {"codex", "~/.codex/config.toml", "model = \"o3\n", " is not valid TOML: line 1"},
        {"codex", "~/.codex/config.toml", "mcp_servers = { kov = { command = \"mine\" }, o = { command = \"o\" } }\n",
         " already defines mcp_servers.kov in a way init does not replace"},
        {"openclaw", "~/.openclaw/openclaw.json", "{mcp: {servers: {mine: {command: 'x'}}}\n",
         " is not valid JSON5: line 2, column 1: an object is not closed"},
    };
    for (const auto& c : cases) {
        test::GitRepo repo;
        Session s("", false);
        // Maps "~/..." to the home and any other path into the repository.
        const std::string file = c.file[0] == '~' ? s.home / (c.file + 2) : repo.path(c.file);
        ASSERT_TRUE(base::makeDirs(file.substr(0, file.rfind('/'))).ok());
        ASSERT_TRUE(base::writeFile(file, c.text).ok());
        // --yes and --consent-gonka would write every step, so any write would show below.
        auto r = s.init(c.client, repo.root(), {"--yes", "--consent-gonka"});
        ASSERT_FALSE(r.ok()) << c.file;
        EXPECT_EQ(r.error().message().rfind(file + c.error, 0), 0u) << r.error().message();
        EXPECT_EQ(read(file), c.text);
        // No base or instruction file exists, except the case's own host file when it lives in the
        // repository.
        for (const char* none : {".kov", ".gitignore", "CLAUDE.md", "AGENTS.md", ".mcp.json"}) {
            if (std::string_view(c.file) == none) continue;
            EXPECT_FALSE(base::pathExists(repo.path(none))) << c.file << ": " << none;
        }
        // Empty output: the check fails before any step is printed.
        EXPECT_EQ(s.out.str(), "") << c.file;
    }
}

// A cloned repository's committed link must not send a write elsewhere.
TEST(InitRepo, LinkLeadingOutOfTheRepositoryIsNotWritten) {
    test::GitRepo repo;
    test::TempDir outside;
    ASSERT_TRUE(base::writeFile(outside / "bashrc", "export A=1\n").ok());
    // A committed CLAUDE.md that is a link to a file outside the repository.
    ASSERT_EQ(::symlink((outside / "bashrc").c_str(), repo.path("CLAUDE.md").c_str()), 0);
    // A link that stays inside is fine.
    repo.write("docs/AGENTS.md", "# agents\n");
    // A relative link that resolves inside the repository.
    ASSERT_EQ(::symlink("docs/AGENTS.md", repo.path("AGENTS.md").c_str()), 0);

    Session s("", false);
    auto r = s.init("claude-code", repo.root(), {"--yes"});
    // Refused before anything is written: the outside file keeps its text, and neither .kov nor
    // .mcp.json is created.
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("CLAUDE.md is a link that leads outside the repository"));
    EXPECT_EQ(read(outside / "bashrc"), "export A=1\n");
    EXPECT_FALSE(base::pathExists(repo.path(".kov")));
    EXPECT_FALSE(base::pathExists(repo.path(".mcp.json")));

    Session t("", false);
    ASSERT_TRUE(t.init("codex", repo.root(), {"--yes"}).ok()) << t.out.str();
    EXPECT_THAT(repo.read("docs/AGENTS.md"), HasSubstr(std::string("# agents\n\n") + kBlockBegin));
}

TEST(InitRepo, UsageAndUnknownClient) {
    test::GitRepo repo;
    Session s;
    // No client, or more than one, gives the usage line; an unknown name is quoted.
    EXPECT_EQ(initRepo({}, {}, {}, s.env).error().message(),
              "usage: kov-mcp init <claude-code|codex|opencode|openclaw>");
    EXPECT_EQ(initRepo({}, {}, {"a", "b"}, s.env).error().message(),
              "usage: kov-mcp init <claude-code|codex|opencode|openclaw>");
    EXPECT_EQ(s.init("cursor", repo.root()).error().message(), "unknown client \"cursor\"");
}

TEST(ChooseProvider, KeysDecide) {
    Session s;
    auto cfg = config::Default();
    // With no key set, the explanation says how to set the default provider's key.
    EXPECT_EQ(chooseProvider(cfg, s.env).explanation,
              ". LAMINARITY_API_KEY is not set yet: " + cfg.provider("laminarity")->KeyFix() + ".");
    s.vars["OPENBROKER_API_KEY"] = "k";
    // Only the second provider's key set picks that provider; once both are set, the default
    // provider wins.
    EXPECT_EQ(chooseProvider(cfg, s.env).name, "openbroker");
    s.vars["LAMINARITY_API_KEY"] = "k";
    EXPECT_EQ(chooseProvider(cfg, s.env).name, "laminarity");
    cfg.providers.clear();
    s.vars.clear();
    // With no providers, the explanation falls back to the default variable name, and the fix
    // reads "export =…".
    EXPECT_EQ(chooseProvider(cfg, s.env).explanation, ". LAMINARITY_API_KEY is not set yet: export =….");

    auto two = config::Default();
    two.gate.provider = "openbroker";
    // The key variables of the providers the roles use. A gate provider that does not exist adds
    // nothing.
    EXPECT_EQ(keyEnvs(two), (std::vector<std::string>{"LAMINARITY_API_KEY", "OPENBROKER_API_KEY"}));
    two.gate.provider = "missing";
    EXPECT_EQ(keyEnvs(two), (std::vector<std::string>{"LAMINARITY_API_KEY"}));
}

// Each pair becomes one surviving change of that type with that net saving, all under Method1.
report::Report reportOf(std::vector<std::pair<std::string, double>> changes) {
    report::Report r;
    for (const auto& [type, net] : changes) {
        report::ChangeSaving c;
        c.Type = type;
        c.NetK1 = net;
        c.Outcome = "survived";
        r.Method1.Changes.push_back(c);
    }
    return r;
}

TEST(RefreshHint, RewritesTheHintLineAtMostWeekly) {
    test::GitRepo repo;
    // A hint line outside the block, which must be left alone, and the block as init writes it,
    // with "no data yet".
    const std::string before = "# Mine\nWorth delegating here: keep, outside our block\n\n" + std::string(kBlockBegin) +
                               "\n" + instructionBody() + "\n" + kBlockEnd + "\n";
    repo.write("CLAUDE.md", before);
    // No block here, so this file is not touched although it has a hint line.
    repo.write("AGENTS.md", "no block here\nWorth delegating here: x\n");
    const auto now = base::systemNow();
    // tests sums to +0.02 over four changes and refactor to -0.01 over three. The hint lists tests
    // as worth delegating and refactor as not.
    const auto r = reportOf({{"tests", 0.01}, {"tests", 0.01}, {"tests", -0.005}, {"tests", 0.005},
                             {"refactor", -0.01}, {"refactor", 0.0}, {"refactor", 0.0}});
    ASSERT_TRUE(refreshHint(repo.root(), now, r).ok());
    EXPECT_EQ(repo.read("CLAUDE.md"),
              base::replaceAll(before, "Worth delegating here: no data yet.",
                               "Worth delegating here: tests. Not worth it: refactor."));
    EXPECT_EQ(repo.read("AGENTS.md"), "no block here\nWorth delegating here: x\n");
    const std::string stamp = repo.read(".kov/hint_at");
    // The stamp is 20 characters ending in Z, the length of an RFC 3339 UTC time to the second.
    EXPECT_EQ(stamp.size(), 20u) << stamp;
    EXPECT_EQ(stamp.back(), 'Z');

    // Within a week nothing changes, even with a different report.
    const std::string refreshed = repo.read("CLAUDE.md");
    // Six days later nothing is rewritten, even with a different report.
    ASSERT_TRUE(refreshHint(repo.root(), now + std::chrono::hours(24 * 6), reportOf({})).ok());
    EXPECT_EQ(repo.read("CLAUDE.md"), refreshed);
    // Eight days later the empty report is used, bringing back "no data yet", so the file equals
    // before.
    ASSERT_TRUE(refreshHint(repo.root(), now + std::chrono::hours(24 * 8), reportOf({})).ok());
    EXPECT_EQ(repo.read("CLAUDE.md"), before);
}

// report refreshes the hint of the block init wrote, and stamps when.
TEST(RefreshHint, ReportRefreshesTheBlockInitWrote) {
    test::GitRepo repo;
    Session s("", false);
    ASSERT_TRUE(s.init("claude-code", repo.root(), {"--yes"}).ok());
    const std::string block = repo.read("CLAUDE.md");
    // The real binary on a repository init set up, with no recorded changes.
    auto r = test::runKov({"report", "--repo", repo.root()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(repo.read("CLAUDE.md"), block);  // no data yet, as before
    // The stamp is written even though the text did not change.
    EXPECT_TRUE(base::pathExists(repo.path(".kov/hint_at")));
}

}  // namespace
}  // namespace kov::cli
