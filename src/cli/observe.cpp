/*
 * Records a verdict on a task in the journal. It refuses unknown tasks. exclude only sets the
 * task's exclude column. pass or fail adds an observations row stamped with db->Millis(), of kind
 * recheck when --recheck is given and observe otherwise.
 */
#include "base/strings.hpp"
#include "cli/cli.hpp"

namespace kov::cli {

Status observe(const Values& values, const Flags& flags, const Args& args, Env& env) {
    // The task id comes first and the verdict second, and the verdict must be exactly one of the
    // three words.
    if (args.size() != 2 || (args[1] != "pass" && args[1] != "fail" && args[1] != "exclude")) {
        return Error("usage: kov-mcp observe <task_id> pass|fail|exclude [--recheck]");
    }
    const std::string& taskID = args[0];
    const std::string& verdict = args[1];
    std::string root = TRY(repo(values));
    auto db = TRY(openJournal(root));
    const auto ctx = Context::background();

    // A journal that cannot be read says so; only a task it lacks is unknown.
    auto count = TRY(db->queryRow(ctx, "SELECT count(*) FROM tasks WHERE id = ?", {taskID}));
    // A missing row and a count of zero are both taken as an unknown task.
    if (!count || count->integer(0) == 0) return errorf("unknown task {}", taskID);

    // Excluding writes no observation row and ignores --recheck.
    if (verdict == "exclude") {
        TRY(db->exec(ctx, "UPDATE tasks SET exclude = 'observe' WHERE id = ?", {taskID}));
        *env.Stdout << fmt::format("excluded {} from calibration and the report\n", taskID);
        return {};
    }
    const std::string kind = flags.contains("--recheck") ? "recheck" : "observe";
    TRY(db->exec(ctx, "INSERT INTO observations(task_id, ts, verdict, kind) VALUES (?,?,?,?)",
                 {taskID, db->Millis(), verdict, kind}));
    *env.Stdout << fmt::format("{} {}: {}\n", kind, taskID, verdict);
    return {};
}

}  // namespace kov::cli
