#include "app/root.hpp"

#include <sys/stat.h>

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
    root = TRY(base::resolveLinks(root));
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return errorf("repository {} is not a directory", root);
    // Everything under .kov is the repository's own: a committed link there
    // would send the journal, the settings or a log somewhere else.
    TRY(base::refuseLinksIn(base::joinPath(root, ".kov")));
    return root;
}

}  // namespace kov::app
