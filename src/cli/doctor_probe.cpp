// The probes behind doctor's lines that reach outside the process: the
// provider's model list, the sandbox, the disk, one real gate question.
#include <sys/statvfs.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "cli/doctor.hpp"
#include "cli/doctor_lines.hpp"
#include "gonka/client.hpp"
#include "gonka/http.hpp"
#include "gonka/transistor.hpp"
#include "sandbox/sandbox.hpp"

namespace kov::cli {

namespace {

constexpr auto kModelsTimeout = std::chrono::seconds(10);
constexpr auto kLiveTimeout = std::chrono::seconds(60);
constexpr auto kSandboxTimeout = std::chrono::seconds(20);
// Free space must be strictly above this for the disk line to pass, in decimal megabytes of
// 1,000,000 bytes.
constexpr int64_t kMinFreeMB = 500;
constexpr const char* kLiveQuestion = "Is 2+2 equal to 4?";

// A duration as Go prints one rounded to milliseconds: 250ms, 1.5s, 2s.
std::string formatDuration(std::chrono::nanoseconds d) {
    // Rounds to whole milliseconds first, so 999.6ms becomes 1000 and prints as 1s rather than
    // 1000ms; 1500ms formats as 1.500 and trims to 1.5s.
    const int64_t ms = std::chrono::round<std::chrono::milliseconds>(d).count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + "s";
}

}  // namespace

std::string trimSlash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The HTTP status of the provider's model list, or 0 when no response came back at all, such as a
// transport failure or the ten-second timeout.
int modelsStatus(const std::string& baseURL, const std::string& key) {
    gonka::HttpRequest req;
    req.method = "GET";
    req.url = trimSlash(baseURL) + "/v1/models";
    req.headers = {{"Authorization", "Bearer " + key}};
    req.maxBody = 64 * 1024;  // read and dropped
    const auto ctx = Context::background().withTimeout(kModelsTimeout);
    auto res = gonka::NewCurlClient()->Do(ctx, req);
    return res ? res->status : 0;
}

// Runs the no-op program `true` under the configured memory limit: a zero exit passes, an
// unavailable sandbox passes only when the config allows running unsandboxed, and anything else
// fails.
void sandboxLine(Lines& lines, const std::string& root, const config::Config& cfg) {
    sandbox::Options opts;
    opts.Dir = root;
    opts.Argv = {"true"};
    opts.Timeout = kSandboxTimeout;
    opts.MemMB = cfg.sandbox.mem_mb;
    // The probe asks whether isolation works, so it never falls back.
    opts.AllowUnsandboxed = false;
    auto res = sandbox::Run(Context::background(), opts);
    if (res && res->ExitCode == 0) {
        // A configured limit of zero or less means the sandbox default, so the line names the
        // default.
        const int64_t mem = cfg.sandbox.mem_mb > 0 ? cfg.sandbox.mem_mb : sandbox::kDefaultMemMB;
        lines.add(true, fmt::format("sandbox {} (memory limit {} MB: {})", res->Mode, mem, sandbox::MemoryLimitText()));
    } else if (!res && is(res.error(), sandbox::ErrUnavailable) && cfg.sandbox.allow_unsandboxed) {
        lines.add(true, "sandbox unavailable, checks run unsandboxed (sandbox.allow_unsandboxed): " + res.error().message());
    } else {
        // This branch also covers a run that returned but exited nonzero, where no error exists
        // and the text shows <nil>.
        lines.add(false, "sandbox: " + (res ? std::string("<nil>") : res.error().message()));
    }
}

void protectionLines(Lines& lines, const std::string& root, const config::Config& cfg) {
    // One line per protection; its detail is appended only when it does not hold.
    for (const auto& p : sandbox::Protections(Context::background(), root, cfg.sandbox.mem_mb)) {
        lines.add(p.Holds, "sandbox " + p.What + (p.Holds ? "" : ": " + p.Detail));
    }
    std::vector<std::string> present;
    // Keeps each candidate that exists under the root, once, in the candidates' order.
    for (const auto& rel : sandbox::ReadThroughCandidates(cfg.sandbox.link_dirs)) {
        const std::string dir = base::joinPath(root, rel);
        if (base::pathExists(dir) && std::find(present.begin(), present.end(), rel) == present.end()) {
            present.push_back(rel);
        }
    }
    const std::string shown = present.empty() ? "none here" : base::join(present, ", ");
    lines.add(true, sandbox::LayersWork()
                        ? "sandbox work copies sit at the repository's path; build products read through a private "
                          "layer: " + shown
                        : "sandbox work copies sit at the repository's path; overlays refused here, so copies rebuild "
                          "products and read dependencies read-only: " + shown);
    lines.add(true, "sandbox does not limit disk use, CPU beyond the time limit or shared memory outside /dev/shm, "
                    "and does not hide the system's own files (/usr, /etc, /opt) or the repository");
}

void diskLine(Lines& lines, const std::string& root) {
    struct statvfs st {};
    // When statvfs fails, the line passes with 0 MB instead of failing the check.
    if (::statvfs(root.c_str(), &st) != 0) {
        // No measurement: the line shows 0 and passes.
        lines.add(true, fmt::format("free disk space 0 MB (need > {} MB)", kMinFreeMB));
        return;
    }
    // Blocks available to unprivileged users times the fragment size, widened before multiplying
    // to avoid overflow: 1,000,000 blocks of 4096 bytes give 4096 MB.
    const auto freeMB = static_cast<int64_t>(static_cast<unsigned long long>(st.f_bavail) * st.f_frsize / 1000000);
    lines.add(freeMB > kMinFreeMB, fmt::format("free disk space {} MB (need > {} MB)", freeMB, kMinFreeMB));
}

void liveLine(Lines& lines, const config::Config& cfg, const Env& env) {
    const auto p = cfg.provider(cfg.gate.provider);
    if (!p) {
        lines.add(false, fmt::format("live transistor: provider {} is not listed under providers",
                                     base::quote(cfg.gate.provider)));
        return;
    }
    const std::string key = providerKey(*p, env);
    if (key.empty()) {
        lines.add(false, "live transistor: " + p->KeyFix());
        return;
    }
    gonka::Config gc;
    // A base URL from the environment overrides the provider's configured one.
    gc.BaseURL = env.BaseURL.empty() ? p->base_url : env.BaseURL;
    gc.APIKey = key;
    gc.EmptyBalanceMessage = p->EmptyBalanceMessage();
    gc.RejectedKeyMessage = p->RejectedKeyMessage();
    gc.PriceInPerM = p->price_in_per_m;
    gc.PriceOutPerM = p->price_out_per_m;
    gc.MaxRetries = 1;
    // The switch that forbids model calls forbids this one too.
    gc.Offline = env.getenv("KOV_OFFLINE") == "1";
    auto gate = gonka::NewTransistor(gonka::NewClient(std::move(gc)), cfg.gate.model);
    if (!gate) {
        lines.add(false, "live transistor: " + gate.error().message());
        return;
    }
    // One real gate question with a sixty-second limit; the client retries at most once.
    const auto answer = gate->Ask(Context::background().withTimeout(kLiveTimeout), kLiveQuestion);
    if (!answer.ok()) {
        lines.add(false, "live transistor: " + answer.err->message());
        return;
    }
    // Passes only when the gate's raw score is above zero, and shows the cost to six decimals with
    // the rounded latency.
    lines.add(answer.raw > 0, fmt::format("live transistor through {}: raw {:.2f} for \"{}\", ${:.6f}, {}", p->Title(),
                                          answer.raw, kLiveQuestion, answer.usd, formatDuration(answer.latency)));
}

}  // namespace kov::cli
