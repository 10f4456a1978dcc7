#include <charconv>

#include "cli/cli.hpp"
#include "meter/meter.hpp"
#include "report/report.hpp"

namespace kov::cli {

namespace {

// A decimal count; missing or not a number counts as 0.
int64_t count(const Values& values, const std::string& flag) {
    auto it = values.find(flag);
    if (it == values.end()) return 0;
    std::string_view s = it->second;
    if (s.starts_with("+")) s.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? n : 0;
}

std::string value(const Values& values, const std::string& flag) {
    auto it = values.find(flag);
    return it == values.end() ? "" : it->second;
}

}  // namespace

Status meter(const Values& values, const Flags&, const Args& args, Env& env) {
    const std::string root = TRY(repo(values));
    auto db = TRY(openJournal(root));
    const auto ctx = Context::background();

    if (!args.empty() && args[0] == "add") {
        const std::string task = value(values, "--task");
        const int64_t in = count(values, "--in"), out = count(values, "--out"), cacheRead = count(values, "--cache-read");
        if (task.empty() || (in == 0 && out == 0)) return Error("meter add needs --task and --in/--out");
        TRY(meter::AddManual(ctx, *db, task, in, out, cacheRead, value(values, "--model")));
        *env.Stdout << fmt::format("recorded {} in / {} out / {} cache-read tokens for {}\n", in, out, cacheRead, task);
        return {};
    }

    std::vector<meter::Result> results;
    if (const std::string task = value(values, "--task"); !task.empty()) {
        results.push_back(TRY(meter::Task(ctx, *db, env.Home, root, task)));
    } else {
        auto all = meter::All(ctx, *db, env.Home, root);
        if (!all.Err) return all.Err;
        results = std::move(all.Results);
    }
    for (const auto& r : results) {
        *env.Stdout << fmt::format("{}: {} host messages, {} reads\n", r.TaskID, r.Usage, r.Reads);
        if (r.Skipped > 0)
            *env.Stdout << fmt::format("{}: {} log lines skipped (not JSON, no valid timestamp, or over 64 MiB)\n",
                                       r.TaskID, r.Skipped);
    }
    const report::Resolver resolver{root, db.get()};
    const int64_t resolved = TRY(resolver.Resolve(ctx));
    *env.Stdout << fmt::format("outcomes resolved: {}\n", resolved);
    return {};
}

}  // namespace kov::cli
