// What a check sees of the host, as bubblewrap mounts and the overlays the
// launcher mounts inside; one layout serves the user's tree and work copies.
#pragma once

#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace kov::sandbox {

// Where the host's state that decides the layout comes from.
struct Host {
    std::string home;         // $HOME; empty or "/" when there is none to hide
    std::string cacheHome;    // $XDG_CACHE_HOME when absolute
    std::string runtimeDir;   // $XDG_RUNTIME_DIR
    std::string tmpDir;       // $TMPDIR
    static Host fromEnvironment();
};

// A private writable layer over a directory of the host: lower is shown at
// dest, and whatever the check writes there goes to the run's own directory.
struct Layer {
    std::string lower;
    std::string dest;
    std::vector<std::string> withheld;  // files of lower, relative, shown empty
};

struct Layout {
    std::vector<std::string> mounts;  // bubblewrap arguments, in mount order
    std::vector<Layer> layers;        // mounted by the launcher, after all of them
};

// Inside the sandbox: the run's directory, the lower directories of the
// layers, the upper and work directories the layers write.
inline constexpr const char* kRunMount = "/run/kov";

// The layout for a run whose private directory on the host is runDir (it
// holds the private /tmp and the layers' writes). With layers false, the
// places a layer would go are shown read-only or not at all.
Layout layout(const Options& opts, const std::vector<std::string>& writable, const Host& host,
              const std::string& runDir, bool layers);

// The directories of a home that toolchains run from, shown read-only: the
// rest of home (keys, tokens, histories, keyrings) stays out of sight.
std::vector<std::string> homeToolchainDirs(const std::string& home);
// Where runners keep what they only fill: $XDG_CACHE_HOME or ~/.cache.
std::string userCacheDir(const Host& host);
// The caches of a home that later builds trust, the user cache first: shown
// through a layer.
std::vector<std::string> homeCacheDirs(const Host& host);

}  // namespace kov::sandbox
