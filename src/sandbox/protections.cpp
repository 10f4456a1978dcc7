// Which protections hold on this machine, found by a check that tries what a
// hostile one would: write .git and .kov, find a host socket, read a withheld
// variable, keep a capability, plant a file in a cache.
#include <algorithm>
#include <set>

#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/strings.hpp"
#include "sandbox/layout.hpp"

namespace kov::sandbox {

namespace {

using namespace std::chrono_literals;

// Prints one line per protection that gave way, and the names the check
// received. Paths arrive as arguments: "$1" the probe's own name, then the
// caches.
constexpr const char* kProbe = R"(mark=$1; shift
for p in .git .kov; do
  [ -e "$p" ] && { mkdir "$p/$mark" && rmdir "$p/$mark"; } 2>/dev/null && echo "writable $p"
done
grep '^CapEff:' /proc/self/status | grep -qv '0000000000000000' && echo capability
find /run /var/run /tmp /var/tmp /dev/shm /home /root "$HOME" -type s 2>/dev/null | sed 's/^/socket /' | head -3
for c in "$@"; do mkdir "$c/$mark" 2>/dev/null; done
{ env; tr '\0' '\n' < /proc/1/environ; } | sed -n 's/^\([^=]*\)=.*/env \1/p')";

std::string names(const std::vector<std::string>& list) { return list.empty() ? "none" : base::join(list, ", "); }

}  // namespace

std::vector<Protection> Protections(const Context& ctx, const std::string& dir, int64_t memMB) {
    const Host host = Host::fromEnvironment();
    const std::vector<std::string> caches = homeCacheDirs(host);
    const std::string mark = ".kov-probe-" + base::newID("p");
    Options o;
    o.Dir = dir;
    o.Argv = {"/bin/sh", "-c", kProbe, "sh", mark};
    o.Argv.insert(o.Argv.end(), caches.begin(), caches.end());
    o.Timeout = 60s;
    o.MemMB = memMB;
    auto run = Run(ctx, o);

    std::vector<std::string> planted;
    for (const auto& c : caches) {
        const std::string path = base::joinPath(c, mark);
        if (base::pathExists(path)) {
            planted.push_back(c);
            (void)base::removeAll(path);
        }
    }
    if (!run || run->ExitCode != 0) {
        const std::string why = run ? "the probe ended with " + std::to_string(run->ExitCode) : run.error().message();
        return {{"isolation", false, "the probe did not run: " + why}};
    }
    std::vector<std::string> writable, sockets, leaked;
    bool capability = false;
    std::set<std::string> received;
    for (const auto& line : base::splitLines(run->Output)) {
        if (line.starts_with("writable ")) writable.push_back(line.substr(9));
        if (line.starts_with("socket ")) sockets.push_back(line.substr(7));
        if (line.starts_with("env ")) received.insert(line.substr(4));
        capability = capability || line == "capability";
    }
    const auto cleaned = base::cleanEnvironment();
    for (const auto& [name, value] : cleaned.removed) {
        if (received.count(name)) leaked.push_back(name);
    }
    std::vector<std::string> withheld;
    for (const auto& [name, value] : cleaned.removed) withheld.push_back(name);

    const bool layers = LayersWork();
    std::vector<Protection> out;
    out.push_back({".git and .kov read-only to checks", writable.empty(), "writable: " + names(writable)});
    out.push_back({"no Unix socket of the host reachable from checks (own network namespace; private /run, /tmp, "
                   "/dev/shm and home)",
                   sockets.empty(), "visible: " + names(sockets)});
    out.push_back({"checks get a cleaned environment (withheld here: " + names(withheld) + ")", leaked.empty(),
                   "received: " + names(leaked)});
    out.push_back({"checks hold no capability, root included", !capability, "a capability was kept"});
    out.push_back({std::string("caches read-only to checks") +
                       (layers ? ", their writes kept in a private layer" : " (no private layers on this kernel)") +
                       ": " + names(caches),
                   planted.empty(), "written: " + names(planted)});
    return out;
}

}  // namespace kov::sandbox
