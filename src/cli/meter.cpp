/*
 * Runs the meter command on the repository's journal. With the argument add, it checks the token
 * counts given by flags and stores them with meter::AddManual. Otherwise it meters the task named
 * by --task, or every task through meter::All, and prints each result. It then runs
 * report::Resolver and prints how many outcomes were resolved. The add path returns before that
 * resolver step.
 */
#include <charconv>

#include "base/strings.hpp"
#include "cli/cli.hpp"
#include "meter/meter.hpp"
#include "report/report.hpp"

namespace kov::cli {

namespace {

// A token count given by hand: a decimal whole number, 0 or more; a flag
// left out counts as 0. Anything else would be stored as a count that lowers
// or garbles the spend the report shows.
Result<int64_t> count(const Values& values, const std::string& flag) {
    auto it = values.find(flag);
    if (it == values.end()) return int64_t{0};
    std::string_view s = it->second;
    // std::from_chars takes no leading '+', so one is dropped first: +12 reads as 12, and a lone +
    // leaves nothing and fails.
    if (s.starts_with("+")) s.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Refuses empty text, trailing characters (12k), values too large for int64_t and negative
    // values (-3 parses but fails here). The message quotes the flag's text as given, with control
    // characters escaped.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0) {
        return errorf("meter add: {} takes a whole number of tokens, 0 or more, not {}", flag,
                      base::escapeControls(base::quote(it->second)));
    }
    return n;
}

// A missing flag and an empty one both give the empty string, so --task= counts as no task.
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
        // One of --in and --out is enough; the other then counts as 0.
        if (task.empty() || (!values.contains("--in") && !values.contains("--out"))) {
            return Error("meter add needs --task and --in/--out");
        }
        // All three counts are checked before anything is written, and the first bad one is the
        // error returned.
        const int64_t in = TRY(count(values, "--in")), out = TRY(count(values, "--out"));
        const int64_t cacheRead = TRY(count(values, "--cache-read"));
        TRY(meter::AddManual(ctx, *db, task, in, out, cacheRead, value(values, "--model")));
        *env.Stdout << fmt::format("recorded {} in / {} out / {} cache-read tokens for {}\n", in, out, cacheRead, task);
        return {};
    }

    std::vector<meter::Result> results;
    // A non-empty --task meters only that task; otherwise every task is metered, and an error from
    // meter::All ends the command.
    if (const std::string task = value(values, "--task"); !task.empty()) {
        results.push_back(TRY(meter::Task(ctx, *db, env.Home, root, task)));
    } else {
        auto all = meter::All(ctx, *db, env.Home, root);
        if (!all.Err) return all.Err;
        results = std::move(all.Results);
    }
    for (const auto& r : results) {
        *env.Stdout << fmt::format("{}: {} host messages, {} reads\n", r.TaskID, r.Usage, r.Reads);
        // Skipped lines are reported only when there were some.
        if (r.Skipped > 0)
            *env.Stdout << fmt::format(
                "{}: {} log lines skipped (not JSON, no valid timestamp or token count, or over 64 MiB)\n", r.TaskID,
                r.Skipped);
    }
    const report::Resolver resolver{root, db.get()};
    const int64_t resolved = TRY(resolver.Resolve(ctx));
    *env.Stdout << fmt::format("outcomes resolved: {}\n", resolved);
    return {};
}

}  // namespace kov::cli
