// The base files of a repository set up for kov-mcp: the settings with the
// checks its marker files suggest and whose programs run here, the host
// price table and the .gitignore entry that keeps .kov out of commits.
#include <cerrno>
#include <functional>
#include <string_view>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "cli/check_probe.hpp"
#include "cli/init.hpp"
#include "prices/prices.hpp"

namespace kov::cli {

namespace {

// A check the repository's marker files suggest, or why it cannot be
// proposed before its program is even asked.
struct Candidate {
    Candidate(std::string n, std::vector<std::string> a = {}, int64_t t = 300)
        : name(std::move(n)), argv(std::move(a)), timeout_s(t) {}

    std::string name;
    std::vector<std::string> argv;
    int64_t timeout_s;
    std::string notHere;  // set: left out for this reason
    std::string namedBy;  // what chose the program, for the reason when it is missing
};

bool exists(const std::string& root, const std::string& rel) { return base::pathExists(base::joinPath(root, rel)); }

// The package manager a JavaScript project asks for: its packageManager
// field ("pnpm@9.1.0"), else its lock file; npm when neither says.
std::pair<std::string, std::string> packageManager(const std::string& root, const std::optional<base::Json>& field) {
    if (field && field->is_string()) {
        const std::string value = field->get<std::string>();
        const std::string name = value.substr(0, value.find('@'));
        for (const char* known : {"npm", "pnpm", "yarn", "bun"}) {
            if (name == known) return {name, "packageManager in package.json"};
        }
    }
    const std::pair<const char*, const char*> locks[] = {
        {"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"},      {"bun.lock", "bun"},
        {"bun.lockb", "bun"},       {"package-lock.json", "npm"}, {"npm-shrinkwrap.json", "npm"},
    };
    for (const auto& [file, name] : locks) {
        if (exists(root, file)) return {name, file};
    }
    return {"npm", ""};
}

std::vector<Candidate> javaScriptChecks(const std::string& root) {
    std::vector<Candidate> out;
    Candidate test("test");
    std::string unreadable;
    auto field = [&](const std::vector<std::string>& keys) -> std::optional<base::Json> {
        auto value = [&]() -> Result<std::optional<base::Json>> {
            return readJSONAt(TRY(insideRepo(root, "package.json")), keys, Dialect::Json);
        }();
        if (!value) unreadable = value.error().message();
        return value.valueOr(std::nullopt);
    };
    const auto [manager, namedBy] = packageManager(root, field({"packageManager"}));
    test.namedBy = namedBy;
    if (manager == "npm") test.argv = {"npm", "test", "--silent"};
    else if (manager == "bun") test.argv = {"bun", "run", "test"};  // `bun test` is bun's own runner
    else test.argv = {manager, "test"};
    const auto script = field({"scripts", "test"});
    // npm init writes a test script that only fails.
    if (!script || !script->is_string() || base::trimSpace(script->get<std::string>()).empty() ||
        script->get<std::string>().find("Error: no test specified") != std::string::npos) {
        test.notHere = unreadable.empty() ? "package.json has no test script" : unreadable;
    }
    out.push_back(std::move(test));
    if (exists(root, "tsconfig.json")) out.push_back({"typecheck", {"npx", "--no-install", "tsc", "--noEmit"}});
    return out;
}

std::vector<Candidate> pythonChecks(const std::string& root) {
    // A project's own environment holds its test runner and its imports.
    std::string python = "python3";
    for (const char* venv : {".venv/bin/python", "venv/bin/python"}) {
        if (exists(root, venv)) {
            python = venv;
            break;
        }
    }
    return {{"test", {python, "-m", "pytest", "-q"}}};
}

struct MarkerRow {
    std::vector<const char*> markers;  // any of them decides
    std::function<std::vector<Candidate>(const std::string& root)> checks;
};

// The first row whose marker file exists decides; later rows are not read.
const std::vector<MarkerRow>& markerTable() {
    static const std::vector<MarkerRow> table = {
        {{"go.mod"},
         [](const std::string&) {
             return std::vector<Candidate>{{"test", {"go", "test", "./..."}}, {"vet", {"go", "vet", "./..."}, 120}};
         }},
        // Every failing target, not only the first.
        {{"Cargo.toml"},
         [](const std::string&) {
             return std::vector<Candidate>{{"test", {"cargo", "test", "--offline", "--no-fail-fast"}}};
         }},
        {{"package.json"}, javaScriptChecks},
        {{"pyproject.toml", "setup.py", "pytest.ini"}, pythonChecks},
    };
    return table;
}

// Why the candidate's program does not run here; "" when it does.
std::string whyNot(const std::string& root, const config::Config& cfg, const Candidate& c) {
    if (!c.notHere.empty()) return c.notHere;
    const std::string& program = c.argv.front();
    const bool local = program.find('/') != std::string::npos && program.front() != '/';
    if (!base::lookPath(local ? base::joinPath(root, program) : program)) {
        return program + " is not on PATH" + (c.namedBy.empty() ? "" : " (" + c.namedBy + " names it)");
    }
    const auto probe = probeFor(c.argv);
    if (!probe) return "";
    const Tried tried = runProbe(root, cfg, *probe);
    if (tried.ok) return "";
    if (!tried.ran) return shownCommand(probe->argv) + " could not be tried: " + tried.detail;
    return shownCommand(probe->argv) + " failed: " + tried.detail;
}

}  // namespace

Detected DetectChecks(const std::string& root, const config::Config& cfg) {
    Detected out;
    for (const auto& row : markerTable()) {
        bool found = false;
        for (const char* m : row.markers) found = found || exists(root, m);
        if (!found) continue;
        for (const Candidate& c : row.checks(root)) {
            const std::string why = whyNot(root, cfg, c);
            if (why.empty()) {
                out.checks[c.name] = config::Check{c.argv, c.timeout_s};
            } else {
                out.leftOut.push_back(c.name + " (" + shownCommand(c.argv) + "): " + why);
            }
        }
        break;
    }
    return out;
}

namespace {

bool ignoresKov(std::string_view gitignore) {
    for (const auto& line : base::splitLines(gitignore)) {
        if (line == ".kov" || line == "/.kov" || line == ".kov/" || line == "/.kov/") return true;
    }
    return false;
}

}  // namespace

Result<std::string> insideRepo(const std::string& root, const std::string& rel) {
    // Resolve the deepest part of the path that exists, then put the rest
    // back: a committed link may lead anywhere, and the clone is not ours.
    std::string existing = base::joinPath(root, rel);
    std::string rest;
    while (!base::pathExists(existing) && existing.size() > root.size()) {
        const auto slash = existing.find_last_of('/');
        rest = existing.substr(slash) + rest;
        existing = existing.substr(0, slash);
    }
    auto resolved = base::resolveLinks(existing);
    if (!resolved) return base::wrap(rel + ": ", std::move(resolved).error());
    const std::string target = *resolved + rest;
    if (target != root && target.compare(0, root.size() + 1, root + "/") != 0) {
        return errorf("{} is a link that leads outside the repository, to {}: not written", rel, target);
    }
    return target;
}

Status writeBase(const std::string& root, const config::Config& cfg) {
    TRY(cfg.Save(root));

    const std::string pricesPath = prices::Path(root);
    TRY(base::refuseLink(pricesPath));
    if (!base::pathExists(pricesPath)) TRY(base::writeFile(pricesPath, prices::kTemplate));

    const std::string gitignore = TRY(insideRepo(root, ".gitignore"));
    std::string text = TRY(readOrEmpty(gitignore));
    if (ignoresKov(text)) return {};
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += ".kov/\n";
    return base::writeFile(gitignore, text);
}

}  // namespace kov::cli
