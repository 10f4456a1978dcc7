// Preparing a check command: isolated under bubblewrap, or plain.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <tuple>

#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/owned_dir.hpp"
#include "base/strings.hpp"
#include "sandbox/command.hpp"

namespace kov::sandbox {

namespace {

using namespace std::chrono_literals;

// Runs inside the sandbox, as: sh -c LAUNCHER sh SETPRIV MOUNT N DEST... ARGV...
// Mounts the N private layers (their lower directories and write areas
// were bound under /run/kov by bubblewrap), tells the parent that the
// isolation stands, lets go of that descriptor so the check cannot hold it,
// and becomes the check without any capability, ever. The lower directories
// are covered once the layers stand (a layer keeps its own hold on them): a
// file a layer withholds must not be readable from its lower. The arguments arrive
// as "$@", never as shell text.
constexpr const char* kLauncher = R"(setpriv=$1 mount=$2 n=$3; shift 3; i=0
while [ "$i" -lt "$n" ]; do
  o="lowerdir=/run/kov/lower/$i,upperdir=/run/kov/layers/$i/u,workdir=/run/kov/layers/$i/w"
  "$mount" -t overlay overlay -o "$o" "$1" 2>/dev/null || "$mount" -t overlay overlay -o "$o,userxattr" "$1" || exit 125
  shift; i=$((i + 1))
done
[ "$n" -eq 0 ] || "$mount" -t tmpfs -o size=4096,mode=0555 kov /run/kov/lower || exit 125
printf x >&3 && exec 3>&- && exec "$setpriv" --inh-caps=-all --bounding-set=-all --no-new-privs -- "$@")";

// Whether the user's systemd hands us a memory controller: a transient scope
// with MemoryMax set must show that very limit in its own cgroup. Probed once
// per process; where it holds, the whole process tree of a check shares one
// limit instead of each process having its own.
bool cgroupScopeWorks() {
    static const bool works = [] {
        auto systemdRun = base::lookPath("systemd-run");
        if (!systemdRun) return false;
        base::ProcessOptions probe;
        probe.argv = {*systemdRun, "--user", "--scope", "--quiet", "--collect", "-p", "MemoryMax=64M", "--", "/bin/sh",
                      "-c", "cat \"/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)/memory.max\""};
        auto r = base::runProcess(Context::background().withTimeout(5s), probe);
        return r.ok() && r->success() && base::trim(r->out) == "67108864";
    }();
    return works;
}

std::vector<std::string> cgroupScopePrefix(int64_t memMB) {
    auto systemdRun = base::lookPath("systemd-run");
    return {*systemdRun, "--user", "--scope", "--quiet", "--collect",
            "-p", "MemoryMax=" + std::to_string(memMB) + "M", "-p", "MemorySwapMax=0", "--"};
}

// One layer over an empty directory: a write through it must land in the
// layer's own area and nowhere else.
bool probeLayers() {
    auto tools = findTools();
    auto dir = base::TempDir::create("kov-layer-probe-");
    if (!tools || !dir) return false;
    const std::string lower = dir->path() + "/lower", dest = dir->path() + "/dest", layers = dir->path() + "/layers";
    for (const auto& d : {lower, dest, layers + "/0/u", layers + "/0/w"}) {
        if (!base::makeDirs(d)) return false;
    }
    Layout probe;
    probe.mounts = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/run",
                    "--ro-bind", lower, std::string(kRunMount) + "/lower/0",
                    "--bind", layers, std::string(kRunMount) + "/layers"};
    probe.layers = {{lower, dest, {}}};
    Options opts;
    opts.Dir = "/";
    opts.Argv = {"/bin/sh", "-c", "echo x > " + dest + "/written"};
    base::ProcessOptions p;
    p.argv = bwrapArgs(*tools, opts, probe);
    p.env = base::cleanEnvironment().env;
    auto pipe = base::makePipe();
    if (!pipe) return false;
    p.passFd = pipe->write.get();  // the launcher's ready byte goes here
    auto r = base::runProcess(Context::background().withTimeout(10s), p);
    const bool works = r && r->success() && base::pathExists(layers + "/0/u/written") &&
                       !base::pathExists(dest + "/written");
    (void)::chmod((layers + "/0/w/work").c_str(), 0700);
    return works;
}

constexpr std::string_view kRunDirPrefix = "kov-run-";

std::string layerDir(const std::string& runDir, size_t i) {
    return base::joinPath(runDir, "layers/" + std::to_string(i));
}

}  // namespace

kov::Result<std::shared_ptr<RunDir>> RunDir::make(std::string dir, base::UniqueFd owner,
                                                  const std::vector<Layer>& layers) {
    // Owned from here on: a failure below removes it.
    std::shared_ptr<RunDir> run(new RunDir(std::move(dir), std::move(owner), layers.size()));
    TRY(base::makeDirs(base::joinPath(run->path(), "tmp")));
    for (size_t i = 0; i < layers.size(); ++i) {
        const std::string upper = layerDir(run->path(), i) + "/u";
        TRY(base::makeDirs(upper));
        TRY(base::makeDirs(layerDir(run->path(), i) + "/w"));
        // A file of the upper layer is what the merged view shows.
        for (const auto& rel : layers[i].withheld) {
            const std::string empty = base::joinPath(upper, rel);
            TRY(base::makeDirs(std::filesystem::path(empty).parent_path()));
            TRY(base::writeFile(empty, ""));
        }
    }
    return run;
}

namespace {

// The kernel leaves each layer's work area without permissions.
void openWorkAreas(const std::string& runDir) {
    std::error_code ec;
    for (const auto& layer : std::filesystem::directory_iterator(base::joinPath(runDir, "layers"), ec)) {
        (void)::chmod((layer.path() / "w/work").c_str(), 0700);
    }
}

}  // namespace

RunDir::~RunDir() {
    openWorkAreas(dir_);
    (void)base::removeAll(dir_);
}

size_t SweepRunDirs() { return base::sweepAbandonedTempDirs(kRunDirPrefix, openWorkAreas); }

bool LayersWork() {
    static const bool works = probeLayers();
    const char* off = std::getenv("KOV_SANDBOX_LAYERS");
    return works && !(off && std::string_view(off) == "off");
}

std::vector<std::string> bwrapArgs(const Tools& tools, const Options& opts, const Layout& layout) {
    std::vector<std::string> args = {
        tools.bwrap,
        "--die-with-parent",  // kov-mcp gone: the sandbox goes
        "--new-session",      // no controlling terminal to inject keystrokes into
        "--unshare-all",      // network, PID, IPC, UTS, cgroup and (where it can) user namespaces
    };
    // Only the launcher holds it, to mount the layers; it drops every
    // capability before the check starts.
    if (!layout.layers.empty()) args.insert(args.end(), {"--cap-add", "CAP_SYS_ADMIN"});
    args.insert(args.end(), layout.mounts.begin(), layout.mounts.end());
    args.insert(args.end(), {"--chdir", opts.Dir, "--", "/bin/sh", "-c", kLauncher, "sh", tools.setpriv, tools.mount,
                             std::to_string(layout.layers.size())});
    for (const auto& l : layout.layers) args.push_back(l.dest);
    args.insert(args.end(), opts.Argv.begin(), opts.Argv.end());
    return args;
}

kov::Result<Tools> findTools() {
    Tools t;
    for (auto [name, path, package] : {std::tuple{"bwrap", &t.bwrap, "bubblewrap"},
                                       std::tuple{"setpriv", &t.setpriv, "util-linux"},
                                       std::tuple{"mount", &t.mount, "mount"}}) {
        auto found = base::lookPath(name);
        if (!found) {
            return Error::join(Error("sandbox unavailable", &ErrUnavailable),
                               Error(fmt::format("{} is not on PATH; install {} or set sandbox.allow_unsandboxed",
                                                 name, package)));
        }
        *path = *found;
    }
    return t;
}

std::vector<std::string> checkEnvironment(const Options& opts) {
    std::vector<std::string> env = opts.Env.empty() ? base::cleanEnvironment().env : opts.Env;
    std::erase_if(env, [](const std::string& e) { return e.starts_with("TMPDIR="); });
    env.push_back("TMPDIR=/tmp");  // the run's own
    return env;
}

kov::Result<Command> isolatedCommand(const Options& opts, const std::vector<std::string>& writable) {
    const Tools tools = TRY(findTools());
    auto [dir, owner] = TRY(base::makeOwnedTempDir(kRunDirPrefix));
    const Layout plan = layout(opts, writable, Host::fromEnvironment(), dir, LayersWork());
    auto runDir = TRY(RunDir::make(std::move(dir), std::move(owner), plan.layers));
    auto ready = TRY(base::makePipe());
    ::fcntl(ready.read.get(), F_SETFL, O_NONBLOCK);

    Command cmd;
    cmd.Mode = std::string(kIsolatedMode);
    cmd.Ready = std::make_shared<base::Pipe>(std::move(ready));
    cmd.Run = std::move(runDir);
    cmd.Process.argv = bwrapArgs(tools, opts, plan);
    if (cgroupScopeWorks()) {
        auto prefix = cgroupScopePrefix(opts.MemMB);
        cmd.Process.argv.insert(cmd.Process.argv.begin(), prefix.begin(), prefix.end());
    } else {
        cmd.Process.memLimitMB = static_cast<size_t>(opts.MemMB);
    }
    // bubblewrap itself starts with the cleaned environment: what it was
    // given stays readable in /proc/1/environ.
    cmd.Process.env = checkEnvironment(opts);
    return cmd;
}

Command plainCommand(const Options& opts) {
    Command cmd;
    cmd.Mode = std::string(kPlainMode);
    cmd.Process.argv = opts.Argv;
    cmd.Process.dir = opts.Dir;
    cmd.Process.env = opts.Env.empty() ? base::cleanEnvironment().env : opts.Env;
    return cmd;
}

std::string MemoryLimitText() {
    if (cgroupScopeWorks()) return "cgroup v2 memory.max for the whole check (systemd user scope)";
    return "RLIMIT_DATA for each process of the check";
}

}  // namespace kov::sandbox
