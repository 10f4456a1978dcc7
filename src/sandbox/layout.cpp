// The mounts of an isolated run, in the order bubblewrap makes them: later
// mounts cover earlier ones, so what hides comes first, what the check may
// write next, and what it must never write last.
#include "sandbox/layout.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace kov::sandbox {

namespace {

// What toolchains keep under home and run from: interpreters, compilers,
// version managers and the programs they installed.
constexpr const char* kHomeToolchains[] = {
    ".cargo/bin", ".cargo/env", ".cargo/config", ".cargo/config.toml", ".rustup", ".pyenv", ".local/bin",
    ".local/lib", ".local/share/pipx", ".local/share/uv", ".local/share/pypoetry", ".local/share/pnpm",
    ".local/share/mise", ".local/share/virtualenvs", ".nvm", ".volta", ".bun", ".deno", ".sdkman", ".asdf",
    ".ghcup", ".cabal", ".stack", ".opam", ".elan", ".julia", ".conda", "miniconda3", "anaconda3",
    "miniforge3", "mambaforge", ".pub-cache", ".rbenv", ".gem", ".dotnet", ".nix-profile", ".jdks", ".poetry",
    "sdk", ".swiftpm",
};

// Caches that builds outside the sandbox read later: a check must not plant
// anything in them, yet runners write them as they go.
constexpr const char* kHomeCaches[] = {".cargo/registry", ".cargo/git", ".npm", "go", ".m2", ".gradle", ".yarn",
                                       ".nuget", ".pnpm-store"};

// Where those caches keep credentials for the registries they fetch from:
// shown empty.
constexpr const char* kCacheCredentials[] = {".m2/settings.xml", ".m2/settings-security.xml",
                                             ".gradle/gradle.properties", ".nuget/NuGet/NuGet.Config"};

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRealDir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool under(const std::string& path, const std::string& dir) {
    return path == dir || (path.starts_with(dir) && (dir == "/" || path[dir.size()] == '/'));
}

std::string resolved(const std::string& path) {
    auto real = base::resolveLinks(path);
    return real ? *real : path;
}

// What git keeps for the tree at dir: its .git, and for a .git file (a
// worktree, a submodule) the directory it names and git's common directory.
std::vector<std::string> gitDirs(const std::string& dir) {
    const std::string dotGit = base::joinPath(dir, ".git");
    if (!base::pathExists(dotGit)) return {};
    std::vector<std::string> dirs{dotGit};
    std::string gitDir = dotGit;
    if (!isDir(dotGit)) {
        auto text = base::readRegular(dotGit, 4096);
        if (!text) return dirs;
        std::string named = base::trim(*text);
        if (!named.starts_with("gitdir:")) return dirs;
        named = base::trim(named.substr(7));
        gitDir = base::cleanPath(named.starts_with("/") ? named : base::joinPath(dir, named));
        if (!isDir(gitDir)) return dirs;
        dirs.push_back(gitDir);
    }
    if (auto common = base::readRegular(base::joinPath(gitDir, "commondir"), 4096)) {
        std::string named = base::trim(*common);
        const std::string commonDir = base::cleanPath(named.starts_with("/") ? named : base::joinPath(gitDir, named));
        if (isDir(commonDir) && std::find(dirs.begin(), dirs.end(), commonDir) == dirs.end()) dirs.push_back(commonDir);
    }
    return dirs;
}

// The credential files of kCacheCredentials inside the cache dir, relative
// to it.
std::vector<std::string> credentialsIn(const std::string& dir, const std::string& home) {
    std::vector<std::string> found;
    for (std::string_view path : kCacheCredentials) {
        const std::string full = base::joinPath(home, path);
        if (!under(full, dir) || !base::pathExists(full)) continue;
        found.push_back(full.substr(dir.size() + 1));
    }
    return found;
}

class Builder {
public:
    explicit Builder(int64_t memMB) : size_(std::to_string(memMB * 1024 * 1024)) {}
    void add(std::initializer_list<std::string> args) { out.mounts.insert(out.mounts.end(), args); }
    void privateTmpfs(const std::string& dest) { add({"--size", size_, "--tmpfs", dest}); }
    void layer(const std::string& lower, const std::string& dest, std::vector<std::string> withheld = {}) {
        const std::string at = std::string(kRunMount) + "/lower/" + std::to_string(out.layers.size());
        add({"--ro-bind", lower, at, "--dir", dest});
        out.layers.push_back({lower, dest, std::move(withheld)});
    }
    Layout out;

private:
    std::string size_;
};

}  // namespace

std::vector<std::string> ReadThroughCandidates(const std::vector<std::string>& linkDirs) {
    std::vector<std::string> dirs = linkDirs;
    for (auto d : kDependencyDirs) dirs.emplace_back(d);
    for (auto d : kProductDirs) dirs.emplace_back(d);
    return dirs;
}

Host Host::fromEnvironment() {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    Host h{env("HOME"), env("XDG_CACHE_HOME"), env("XDG_RUNTIME_DIR"), env("TMPDIR")};
    if (!h.cacheHome.starts_with("/")) h.cacheHome.clear();
    return h;
}

std::vector<std::string> homeToolchainDirs(const std::string& home) {
    std::vector<std::string> dirs;
    for (const char* rel : kHomeToolchains) {
        const std::string path = base::joinPath(home, rel);
        if (exists(path)) dirs.push_back(path);
    }
    return dirs;
}

std::string userCacheDir(const Host& host) {
    if (!host.cacheHome.empty()) return host.cacheHome;
    return host.home.empty() ? "" : base::joinPath(host.home, ".cache");
}

std::vector<std::string> homeCacheDirs(const Host& host) {
    std::vector<std::string> dirs;
    const std::string userCache = userCacheDir(host);
    if (!userCache.empty() && isDir(userCache)) dirs.push_back(userCache);
    if (host.home.empty()) return dirs;
    for (const char* rel : kHomeCaches) {
        const std::string path = base::joinPath(host.home, rel);
        if (isDir(path)) dirs.push_back(path);
    }
    return dirs;
}

Layout layout(const Options& opts, const std::vector<std::string>& writable, const Host& host,
              const std::string& runDir, bool layers) {
    Builder b(opts.MemMB);
    b.add({"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});

    // Hidden: every place a host socket, a session's state or the user's
    // files live. Each is private to the run, on disk (/tmp) or in a tmpfs no
    // larger than the memory limit.
    b.privateTmpfs("/run");
    if (isRealDir("/var/run")) b.privateTmpfs("/var/run");
    b.privateTmpfs("/dev/shm");
    const std::string tmp = base::joinPath(runDir, "tmp");
    b.add({"--bind", tmp, "/tmp", "--bind", tmp, "/var/tmp"});
    if (host.tmpDir.starts_with("/") && !under(host.tmpDir, "/tmp") && !under(host.tmpDir, "/var/tmp")) {
        b.add({"--bind", tmp, host.tmpDir});
    }
    const bool hideHome = !host.home.empty() && host.home != "/";
    std::vector<std::string> hidden = {"/home", "/root"};
    if (hideHome) hidden.push_back(host.home);
    if (!host.runtimeDir.empty()) hidden.push_back(host.runtimeDir);
    std::vector<std::string> covered;
    for (const auto& dir : hidden) {
        const bool inside = std::any_of(covered.begin(), covered.end(), [&](const auto& c) { return under(dir, c); });
        if (inside || !isRealDir(dir)) continue;
        b.privateTmpfs(dir);
        covered.push_back(dir);
    }

    if (hideHome) {
        for (const auto& dir : homeToolchainDirs(host.home)) b.add({"--ro-bind", dir, dir});
    }
    const std::string userCache = userCacheDir(host);
    for (const auto& dir : homeCacheDirs(host)) {
        const std::vector<std::string> withheld = credentialsIn(dir, host.home);
        if (layers) {
            b.layer(dir, dir, withheld);
        } else if (dir != userCache) {
            // No layer: what the check must read stays readable; the user
            // cache, which runners only fill, starts empty.
            b.add({"--ro-bind", dir, dir});
            for (const auto& rel : withheld) b.add({"--ro-bind", "/dev/null", base::joinPath(dir, rel)});
        } else if (!hideHome || !under(dir, host.home)) {
            b.privateTmpfs(dir);
        }
    }

    // The tree: the user's own, or the copy at the tree's own path.
    b.add({"--bind", opts.Source.empty() ? opts.Dir : opts.Source, opts.Dir});
    for (size_t i = 1; i < writable.size(); ++i) b.add({"--bind", writable[i], writable[i]});
    if (!opts.Source.empty()) {
        // What a link among them leads to is shown only inside the tree: a
        // check run in place can have left node_modules pointing at ~/.ssh.
        const std::string tree = resolved(opts.Dir);
        for (const auto& rel : opts.ReadThrough) {
            const std::string dest = base::joinPath(opts.Dir, rel);
            const std::string real = resolved(dest);
            if (!isDir(real) || !under(real, tree)) continue;
            // Owned: a view of the substring would dangle past this line.
            const std::string name = rel.substr(rel.find_last_of('/') + 1);
            const bool product =
                std::find(std::begin(kProductDirs), std::end(kProductDirs), name) != std::end(kProductDirs);
            if (layers) {
                b.layer(dest, dest);
            } else if (!product) {
                b.add({"--ro-bind", dest, dest});
            }
        }
    }
    if (!b.out.layers.empty()) b.add({"--bind", base::joinPath(runDir, "layers"), std::string(kRunMount) + "/layers"});

    // Last, over everything the check may write: what kov-mcp and git keep.
    std::vector<std::string> kept = gitDirs(opts.Dir);
    if (const std::string kov = base::joinPath(opts.Dir, ".kov"); base::pathExists(kov)) kept.push_back(kov);
    for (const auto& path : kept) b.add({"--ro-bind", path, path});
    return b.out;
}

}  // namespace kov::sandbox
