// The directories an isolated check may write.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "sandbox/sandbox.hpp"

namespace kov::sandbox {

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
    // A relative entry names a directory of the checked tree, not of the
    // server's own working directory.
    for (const auto& e : extra) add(e.empty() || e.front() == '/' ? e : dir + "/" + e);
    return dirs;
}

}  // namespace kov::sandbox
