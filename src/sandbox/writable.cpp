// The directories an isolated check may write.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "sandbox/sandbox.hpp"

namespace kov::sandbox {

namespace {

std::string envOr(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && v[0] ? std::string(v) : fallback;
}

// The caches package managers and test runners write beside their work.
constexpr const char* kHomeCaches[] = {".cache", ".npm", ".cargo/registry", ".cargo/git", ".cargo/.package-cache"};

}  // namespace

std::vector<std::string> WritableDirs(const std::string& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> dirs;
    auto add = [&](std::string path) {
        if (path.empty()) return;
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (real) {
            path = real.get();
        } else {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) return;
        }
        if (std::find(dirs.begin(), dirs.end(), path) == dirs.end()) dirs.push_back(std::move(path));
    };

    add(dir);
    add(envOr("TMPDIR", "/tmp"));
    const std::string home = envOr("HOME", "");
    const std::string xdgCache = envOr("XDG_CACHE_HOME", "");
    add(xdgCache.starts_with("/") ? xdgCache : (home.empty() ? "" : home + "/.cache"));
    if (!home.empty()) {
        for (const char* sub : kHomeCaches) add(home + "/" + sub);
    }
    // A relative entry names a directory of the checked tree, not of the
    // server's own working directory.
    for (const auto& e : extra) add(e.empty() || e.front() == '/' ? e : dir + "/" + e);
    return dirs;
}

}  // namespace kov::sandbox
