#include "app/root.hpp"

#include "base/files.hpp"
#include "base/git.hpp"
#include "base/strings.hpp"

namespace kov::app {

Result<std::string> RepoRoot(const std::string& dir) {
    std::string abs = TRY(base::absolutePath(dir));
    std::string root = abs;
    auto top = base::git(Context::background(), {"-C", abs, "rev-parse", "--show-toplevel"});
    if (top) {
        std::string trimmed = base::trim(*top);
        if (!trimmed.empty()) root = trimmed;
    }
    return base::resolveLinks(root);
}

}  // namespace kov::app
