#include <optional>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/cli.hpp"
#include "cli/doctor.hpp"
#include "cli/init.hpp"
#include "config/config.hpp"
#include "prices/prices.hpp"
#include "report/html.hpp"
#include "report/report.hpp"

namespace kov::cli {

Status report(const Values& values, const Flags& flags, const Args&, Env& env) {
    const std::string root = TRY(repo(values));
    const config::Config cfg = TRY(config::Load(root));
    const prices::Table table = TRY(prices::Load(root));
    auto db = TRY(openJournal(root));
    const auto ctx = Context::background();

    const report::Inputs in{db.get(), root, table, cfg.host_model, ToolsTokens(cfg)};
    const report::Resolver resolver{root, db.get()};
    TRY(resolver.Resolve(ctx));
    TRY(report::FillCxActual(ctx, in));
    // The figures are read in one read transaction: they agree with each
    // other while a server writes, and the journal is locked once rather
    // than once per statement (thousands of them on a large journal).
    TRY(db->exec(ctx, "BEGIN"));
    auto built = report::Build(ctx, in, cfg);
    std::optional<report::Charts> charts;
    if (built && flags.contains("--html")) charts = report::LoadCharts(ctx, in, *built);
    Status ended = db->exec(ctx, "COMMIT");
    const report::Report r = TRY(std::move(built));
    TRY(std::move(ended));
    const std::string markdown = report::Markdown(r);
    TRY(base::writeFile(base::joinPath(root, ".kov/report.md"), markdown, 0644));
    if (charts) TRY(base::writeFile(base::joinPath(root, ".kov/report.html"), report::Html(r, *charts), 0644));
    // The hint is a convenience: a file that cannot be written fails nothing.
    (void)refreshHint(root, db->Now(), r);
    if (flags.contains("--json")) {
        *env.Stdout << base::writeJsonIndented(report::ToJson(r)) << "\n";
    } else {
        *env.Stdout << markdown;
    }
    return {};
}

}  // namespace kov::cli
