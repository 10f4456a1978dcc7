// The base files of a repository set up for kov-mcp: the settings with the
// checks its marker files suggest, the host price table and the .gitignore
// entry that keeps .kov out of commits.
#include <cerrno>
#include <string_view>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "cli/init.hpp"
#include "prices/prices.hpp"

namespace kov::cli {

namespace {

struct CheckRow {
    const char* name;
    std::vector<std::string> argv;
    int64_t timeout_s;
};

struct MarkerRow {
    std::vector<const char*> markers;  // any of them decides
    std::vector<CheckRow> checks;
};

// The first row whose marker file exists decides; later rows are not read.
const std::vector<MarkerRow>& markerTable() {
    static const std::vector<MarkerRow> table = {
        {{"go.mod"}, {{"test", {"go", "test", "./..."}, 300}, {"vet", {"go", "vet", "./..."}, 120}}},
        {{"Cargo.toml"}, {{"test", {"cargo", "test", "--offline"}, 300}}},
        {{"package.json"}, {{"test", {"npm", "test", "--silent"}, 300}}},
        {{"pyproject.toml", "setup.py", "pytest.ini"}, {{"test", {"python3", "-m", "pytest", "-q"}, 300}}},
    };
    return table;
}

bool ignoresKov(std::string_view gitignore) {
    for (const auto& line : base::splitLines(gitignore)) {
        if (line == ".kov" || line == "/.kov" || line == ".kov/" || line == "/.kov/") return true;
    }
    return false;
}

}  // namespace

std::map<std::string, config::Check> DetectChecks(const std::string& root) {
    std::map<std::string, config::Check> checks;
    for (const auto& row : markerTable()) {
        bool found = false;
        for (const char* m : row.markers) found = found || base::pathExists(base::joinPath(root, m));
        if (!found) continue;
        for (const auto& c : row.checks) checks[c.name] = config::Check{c.argv, c.timeout_s};
        if (row.markers.front() == std::string_view("package.json") &&
            base::pathExists(base::joinPath(root, "tsconfig.json"))) {
            checks["typecheck"] = config::Check{{"npx", "--no-install", "tsc", "--noEmit"}, 300};
        }
        break;
    }
    return checks;
}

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
