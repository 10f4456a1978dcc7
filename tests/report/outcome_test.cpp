// Outcome resolution against a real repository and hand-made journal rows.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "report/report.hpp"
#include "support/testsupport.hpp"

namespace kov::report {
namespace {

// One background context serves every journal and resolver call below.
const auto bg = Context::background();

// Builds one statement per i in [from, to), each prefixed with indent; lines(0, 2) gives "value_0
// = compute(0);\nvalue_1 = compute(1);\n", and equal from and to give an empty string.
std::string lines(int from, int to, const std::string& indent = "") {
    std::string s;
    for (int i = from; i < to; ++i) s += indent + "value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
    return s;
}

// The hunk header stays "@@ -0,0 +1 @@" whatever the number of lines; each line of added becomes
// one "+" line.
std::string addedDiff(const std::string& path, const std::string& added) {
    std::string d = "--- a/" + path + "\n+++ b/" + path + "\n@@ -0,0 +1 @@\n";
    for (const auto& l : base::splitLines(added)) d += "+" + l + "\n";
    return d;
}

TEST(Outcome, AddedLinesNormaliseWhiteSpaceAndSkipHeaders) {
    // The two "+" lines differ only in spaces, so both count as "int x;" and the bag holds it
    // twice; empty and blank added lines, file headers, removed and context lines are left out.
    const LineBag bag = AddedLines("--- a/x\n+++ b/x\n@@ -1 +1 @@\n+  int   x;\n+int x;\n+\n+   \n- gone\n context\n");
    EXPECT_EQ(bag, (LineBag{{"int x;", 2}}));
}

TEST(Outcome, ResolvedFromTheLinesHeadStillHolds) {
    test::GitRepo repo;
    repo.write("seed.txt", "seed\n");
    repo.commitAll("seed");
    // The seed commit is the head most changes are recorded as applied on; the commit below then
    // stands in for later work.
    const std::string before = base::trim(repo.git({"rev-parse", "HEAD"}));

    // HEAD holds: all ten lines of one change re-indented, 7 of ten of
    // another, 8 of ten of a third, one copy of a line added twice.
    repo.write("indent.c", lines(0, 10, "\t  "));
    // seven.c keeps 7 of the 10 lines its change adds and is judged 0; eight.c keeps 8 of 10 and
    // is judged 1.
    repo.write("seven.c", lines(0, 7));
    repo.write("eight.c", lines(0, 8) + "unrelated();\n");
    // dup.c keeps one copy of a line its change added twice, so only one of two added lines
    // survives and the change is judged 0.
    repo.write("dup.c", "same();\n");
    repo.commitAll("work");
    const std::string head = base::trim(repo.git({"rev-parse", "HEAD"}));

    auto db = std::move(*journal::DB::Open(repo.path(".kov/agent.db")));
    // The diff file is written only for a non-empty diff, otherwise diff_path stays empty; an
    // ASSERT failing inside this void lambda returns from the lambda only, and the test goes on
    // marked as failed.
    auto change = [&](const std::string& id, const std::string& status, const std::string& diff,
                      const std::string& files, const std::string& appliedHead, const std::string& task = "") {
        std::string diffPath;
        if (!diff.empty()) {
            diffPath = repo.path(".kov/changes/" + id + ".diff");
            ASSERT_TRUE(base::makeDirs(repo.path(".kov/changes")).ok());
            ASSERT_TRUE(base::writeFile(diffPath, diff).ok());
        }
        ASSERT_TRUE(db->exec(bg,
                             "INSERT INTO changes(id, task_id, created_at, status, diff_path, files_json, applied_head) "
                             "VALUES (?,?,?,?,?,?,?)",
                             {id, task, 1, status, diffPath, files, appliedHead})
                        .ok());
    };
    change("c_indent", "applied", addedDiff("indent.c", lines(0, 10)), R"(["indent.c"])", before);
    change("c_seven", "applied", addedDiff("seven.c", lines(0, 10)), R"(["seven.c"])", before);
    change("c_eight", "applied", addedDiff("eight.c", lines(0, 10)), R"(["eight.c"])", before);
    change("c_dup", "applied", addedDiff("dup.c", "same();\nsame();\n"), R"(["dup.c"])", before);
    // gone.c is never written, so none of its lines survive.
    change("c_deleted", "applied", addedDiff("gone.c", "x();\n"), R"(["gone.c"])", before);  // not at HEAD
    // A change that only removes lines adds nothing to look for and is expected to be judged 1.
    change("c_onlyremoves", "applied", "--- a/seed.txt\n+++ b/seed.txt\n@@ -1 +0,0 @@\n-seed\n", R"(["seed.txt"])", before);
    // Without an applied head, and when the applied head is HEAD itself, the change is expected to
    // stay open.
    change("c_nohead", "applied", addedDiff("indent.c", lines(0, 10)), R"(["indent.c"])", "");
    change("c_current", "applied", addedDiff("indent.c", lines(0, 10)), R"(["indent.c"])", head);
    change("c_nodiff", "applied", "", R"(["indent.c"])", before);
    // The diff path now names a file that was never written, and the change stays open.
    ASSERT_TRUE(db->exec(bg, "UPDATE changes SET diff_path = ? WHERE id = 'c_nodiff'", {repo.path(".kov/changes/missing.diff")}).ok());
    // Escalated diffs are judged once their task has stopped.
    ASSERT_TRUE(db->exec(bg, "INSERT INTO tasks(id, started_at, stopped_at, head) VALUES ('t_done', 1, 2, ?), "
                             "('t_open', 1, NULL, ?)",
                         {before, before})
                    .ok());
    // Escalated rows carry no applied head; the one whose task has stopped_at set is judged, the
    // one with a NULL stopped_at stays open.
    change("c_esc_done", "escalate", addedDiff("indent.c", lines(0, 10)), R"(["indent.c"])", "", "t_done");
    change("c_esc_open", "escalate", addedDiff("indent.c", lines(0, 10)), R"(["indent.c"])", "", "t_open");

    Resolver r{repo.root(), db.get()};
    auto n = r.Resolve(bg);
    ASSERT_TRUE(n.ok()) << n.error().message();
    // Seven rows get an outcome: indent, seven, eight, dup, deleted, onlyremoves and esc_done.
    EXPECT_EQ(*n, 7);
    std::map<std::string, std::string> got;
    auto rows = db->query(bg, "SELECT id, outcome FROM changes");
    ASSERT_TRUE(rows.ok());
    for (const auto& row : *rows)
        got[row.text(0)] = row.isNull(1) ? "open" : row.text(1);
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"c_indent", "1"},
                                                       {"c_seven", "0"},
                                                       {"c_eight", "1"},
                                                       {"c_dup", "0"},
                                                       {"c_deleted", "0"},
                                                       {"c_onlyremoves", "1"},
                                                       {"c_nohead", "open"},
                                                       {"c_current", "open"},
                                                       {"c_nodiff", "open"},
                                                       {"c_esc_done", "1"},
                                                       {"c_esc_open", "open"}}));
    // An outcome is written once.
    EXPECT_EQ(*r.Resolve(bg), 0);
}

// The directory holds no git repository and the applied head "x" names no commit, so Resolve
// succeeds and writes nothing rather than failing.
TEST(Outcome, NoRepositoryOrNoCommitResolvesNothing) {
    test::TempDir dir;
    auto db = std::move(*journal::DB::Open(dir / "agent.db"));
    ASSERT_TRUE(db->exec(bg, "INSERT INTO changes(id, created_at, status, applied_head) VALUES ('c', 1, 'applied', 'x')").ok());
    auto n = Resolver{dir.path(), db.get()}.Resolve(bg);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace kov::report
