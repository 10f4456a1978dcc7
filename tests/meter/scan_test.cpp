// The meter's reading of session logs, rule by rule, on generated trees.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "meter/lines.hpp"
#include "tokens/tokens.hpp"
#include "tree.hpp"

namespace kov::meter {
namespace {

using test::kSecond;
using test::kT0;
using test::Tree;

// The window every scanning test uses: cwd /work/app, from kT0 to 100 seconds later. The contains
// checks below show both ends belong to it, so a record stamped exactly kT0 or kT0 + 100 s counts.
const Window kWin{"/work/app", kT0, kT0 + 100 * kSecond};

TEST(MeterNames, EncodeProjectAndRelevantCwd) {
    // Colon, backslash, slash, underscore, dot and space each become a dash while letters and
    // digits stay, so the drive prefix C: followed by a backslash yields the double dash.
    EXPECT_EQ(EncodeProject("C:\\Users\\me\\my_repo"), "C--Users-me-my-repo");
    EXPECT_EQ(EncodeProject("/home/me/my.repo v2"), "-home-me-my-repo-v2");
    // One dash per character, however many bytes it takes; a stray byte is a
    // character of its own.
    EXPECT_EQ(EncodeProject("/h/\xc3\xa9t\xc3\xa9/\xe2\x82\xac\xff"), "-h--t----");

    // A cwd is relevant when it is the window's directory, one below it or one above it, compared
    // after a trailing slash and dot segments are resolved. A name that only shares a prefix
    // (/work/app2, /work/ap), the empty string and a different letter case are not relevant.
    const struct {
        const char* cwd;
        bool relevant;
    } cases[] = {
        {"/work/app", true},      {"/work/app/sub", true},  {"/work", true},       {"/work/app/", true},
        {"/work/./app/x/..", true}, {"/work/app2", false},  {"/work/ap", false},   {"", false},
        {"/other", false},        {"/Work/app", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kWin.relevantCwd(c.cwd), c.relevant) << c.cwd;
    EXPECT_TRUE(kWin.contains(kWin.From));
    EXPECT_TRUE(kWin.contains(kWin.To));
    EXPECT_FALSE(kWin.contains(kWin.To + 1));
    EXPECT_FALSE(kWin.contains(kWin.From - 1));
}

TEST(MeterNames, ParseTime) {
    // Accepted texts need the T separator and a zone, either Z or a two-digit ±HH:MM offset. The
    // offset is subtracted, so 12:00+02:00 lands on kT0 and 09:30:00.250-00:30 on kT0 plus 250 ms.
    // A dot needs at least one digit, and digits past the ninth are cut rather than rounded.
    // Fields out of range fail: hour 24, second 60, month 13, and 29 February in a year that is
    // not a leap year.
    const struct {
        const char* text;
        bool ok;
        Nanos want;
    } cases[] = {
        {"2025-06-01T10:00:00Z", true, kT0},
        {"2025-06-01T10:00:00.5Z", true, kT0 + kSecond / 2},
        {"2025-06-01T10:00:00.123456789Z", true, kT0 + 123456789},
        {"2025-06-01T10:00:00.1234567891Z", true, kT0 + 123456789},  // below a nanosecond: dropped
        {"2025-06-01T12:00:00+02:00", true, kT0},
        {"2025-06-01T09:30:00.250-00:30", true, kT0 + kSecond / 4},
        {"2024-02-29T00:00:00Z", true, 1709164800LL * kSecond},
        {"2025-02-29T00:00:00Z", false, 0},
        {"2025-06-01 10:00:00Z", false, 0},
        {"2025-06-01T10:00:00", false, 0},
        {"2025-06-01T24:00:00Z", false, 0},
        {"2025-06-01T10:00:60Z", false, 0},
        {"2025-13-01T10:00:00Z", false, 0},
        {"2025-06-01T10:00:00.Z", false, 0},
        {"2025-06-01T10:00:00+2:00", false, 0},
        {"2025-06-01T10:00:00Zjunk", false, 0},
        {"", false, 0},
        {"yesterday", false, 0},
    };
    for (const auto& c : cases) {
        // The output is checked only when parsing succeeds; nothing is asserted about t after a
        // failure.
        Nanos t = 0;
        EXPECT_EQ(ParseTime(c.text, t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, c.want) << c.text;
        }
    }
}

TEST(MeterLines, LongLinesArePassedOverAndReadingGoesOn) {
    kov::test::TempDir dir;
    // Five lines. The first is a CRLF line whose carriage return must be stripped. Then come the
    // 100-byte line and 40 bytes that fit once the buffer has grown. After an empty line, the last
    // line has no newline and must still come back.
    const std::string text = "short\r\n" + std::string(100, 'x') + "\n" + std::string(40, 'y') + "\n\nlast";
    ASSERT_TRUE(base::writeFile(dir / "f", text).ok());
    // A first buffer of 8 bytes grows to the 64-byte limit; the 100-byte
    // line is over it.
    LineReader r(base::UniqueFd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC)), 8, 64);
    std::string_view line;
    std::vector<std::string> got;
    // TooLong carries no usable text, so the test records a marker instead of reading line.
    for (auto st = r.next(line); st != LineReader::Status::End; st = r.next(line))
        got.push_back(st == LineReader::Status::TooLong ? "<too long>" : std::string(line));
    EXPECT_EQ(got, (std::vector<std::string>{"short", "<too long>", std::string(40, 'y'), "", "last"}));
    // The passed-over line is still counted, so reading five lines gives 5.
    EXPECT_EQ(r.lineNumber(), 5u);
}

// One tree for the Claude Code rules; the expectations are spelled out.
TEST(MeterClaude, EveryRuleOnOneTree) {
    Tree t;
    auto line = [](const test::ordered_json& j) { return j.dump(); };
    // Streamed message: three lines, growing output; the last counts.
    auto a1 = test::assistant(kT0 + 10 * kSecond, "/work/app", "m_stream", 5);
    auto a2 = test::assistant(kT0 + 11 * kSecond, "/work/app", "m_stream", 50);
    auto a3 = test::assistant(kT0 + 12 * kSecond, "/work/app", "m_stream", 500);
    // Output 0 with two iterations: the sums of the iterations.
    auto iter = test::assistant(kT0 + 20 * kSecond, "/work/app/sub", "m_iter", 0);
    // The four counts of each iteration are summed: input 1+2=3, output 10+20=30, cache read 300
    // and cache write 3000. That is the m_iter row expected below.
    iter["message"]["usage"]["iterations"] = {
        {{"input_tokens", 1}, {"output_tokens", 10}, {"cache_read_input_tokens", 100}, {"cache_creation_input_tokens", 1000}},
        {{"input_tokens", 2}, {"output_tokens", 20}, {"cache_read_input_tokens", 200}, {"cache_creation_input_tokens", 2000}}};
    // Output 5: iterations ignored.
    auto iter5 = test::assistant(kT0 + 21 * kSecond, "/work/app", "m_iter5", 5);
    iter5["message"]["usage"]["iterations"] = iter["message"]["usage"]["iterations"];
    // A Read request answered two lines later, with text and image blocks.
    auto req = test::assistant(kT0 + 30 * kSecond, "/work", "m_read", 7);
    // Each read takes the time of its request, kT0 + 30 s, as the wantReads rows show.
    req["message"]["content"].push_back(test::readUse("tu_1", "/work/app/src/a.cpp"));
    req["message"]["content"].push_back(test::readUse("tu_2", "/work/app/b.txt"));
    // Only text blocks are counted: the two text pieces join into "int main() { return 0; }" and
    // the image block adds nothing. The result for tu_unknown matches no request and is dropped.
    auto answer = test::user(kT0 + 200 * kSecond,  // answers count whatever their own time
                             {test::toolResult("tu_1", test::ordered_json::array(
                                                                   {{{"type", "text"}, {"text", "int main() {"}},
                                                                    {{"type", "image"}, {"source", {{"data", "AAAA"}}}},
                                                                    {{"type", "text"}, {"text", " return 0; }"}}})),
                              test::toolResult("tu_unknown", "never asked")});
    auto answer2 = test::user(kT0 + 31 * kSecond, {test::toolResult("tu_2", "hello world")});
    // A request outside the window is never pending.
    auto lateReq = test::assistant(kT0 + 101 * kSecond, "/work/app", "m_late", 7);
    lateReq["message"]["content"].push_back(test::readUse("tu_late", "/work/app/c.txt"));
    auto lateAnswer = test::user(kT0 + 102 * kSecond, {test::toolResult("tu_late", "late")});
    // A message whose model is <synthetic> and one with an empty id are both left out, without
    // being counted as skipped.
    auto synthetic = test::assistant(kT0 + 40 * kSecond, "/work/app", "m_syn", 9, "<synthetic>");
    auto noID = test::assistant(kT0 + 41 * kSecond, "/work/app", "", 9);
    // Both window ends are inclusive, while one nanosecond before From is out.
    auto atFrom = test::assistant(kT0, "/work/app", "m_from", 1);
    auto atTo = test::assistant(kT0 + 100 * kSecond, "/work/app", "m_to", 1);
    auto before = test::assistant(kT0 - 1, "/work/app", "m_before", 1);
    // A space in place of T makes the timestamp unparsable, so the line counts as skipped. The
    // same happens to a string output count and to a negative input count.
    auto badStamp = test::assistant(kT0 + 50 * kSecond, "/work/app", "m_badts", 1);
    badStamp["timestamp"] = "2025-06-01 10:00:50";
    auto wrongShape = test::assistant(kT0 + 50 * kSecond, "/work/app", "m_shape", 1);
    wrongShape["message"]["usage"]["output_tokens"] = "many";
    auto negative = test::assistant(kT0 + 51 * kSecond, "/work/app", "m_negative", 1);
    negative["message"]["usage"]["input_tokens"] = -5000;

    // Line order matters here. a1 and a2 come before a3, so the stream's output grows, and answer2
    // precedes answer, so tu_2's read is listed first. The file ends with the first 80 bytes of
    // a1, a cut line. The summary line has no timestamp and is passed over without adding to
    // Skipped.
    const std::string main = t.claude("-work-app", "s1.jsonl",
                                      {line(a1), "not json at all", line(a2), line(iter), line(req),
                                       R"({"type":"summary","summary":"no time here"})", line(answer2), line(a3),
                                       line(answer), line(synthetic), line(noID), line(atFrom), line(atTo),
                                       line(before), line(badStamp), line(wrongShape), line(negative), line(lateReq),
                                       line(lateAnswer), line(iter5), line(a1).substr(0, 80)});
    // An ancestor's and a subdirectory's folders qualify; a neighbour's folder
    // is selected by its name but its cwd does not count.
    const std::string anc = t.claude("-work", "nested/s2.jsonl",
                                     {line(test::assistant(kT0 + 60 * kSecond, "/work", "m_anc", 2))});
    t.claude("-work-app2", "s3.jsonl", {line(test::assistant(kT0 + 61 * kSecond, "/work/app2", "m_neigh", 2))});
    const std::string sub = t.claude("-work-app-sub", "s4.jsonl",
                                     {line(test::assistant(kT0 + 62 * kSecond, "/work/app/sub", "m_sub", 2)),
                                      // The same message seen again in a later file replaces the earlier counts.
                                      line(test::assistant(kT0 + 63 * kSecond, "/work/app", "m_stream", 999))});
    // The folder -other is not read at all, even though its record's cwd is /work/app; a .txt file
    // in the right folder is ignored too.
    t.claude("-other", "s5.jsonl", {line(test::assistant(kT0 + 64 * kSecond, "/work/app", "m_other", 2))});
    t.claude("-work-app", "notes.txt", {line(test::assistant(kT0 + 65 * kSecond, "/work/app", "m_txt", 2))});
    const std::string old = t.claude("-work-app", "old.jsonl",
                                     {line(test::assistant(kT0 + 66 * kSecond, "/work/app", "m_old", 2))});
    // A file last modified before the window opens is passed over, so m_old is missing from the
    // result.
    Tree::setModTime(old, kT0 - kSecond);

    auto got = ClaudeCode(t.home(), kWin);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Every helper-built assistant line carries input 3, cache read 500 and cache write 40, so in
    // most rows only the output, time and source vary.
    auto usage = [](const std::string& id, Nanos ts, int64_t in, int64_t out, int64_t cr, int64_t cw,
                    const std::string& src) { return Usage{id, "claude-opus-4-1", ts, in, out, cr, cw, src}; };
    // Folders in name order: -work, -work-app, -work-app-sub.
    const std::vector<Usage> want = {
        usage("m_anc", kT0 + 60 * kSecond, 3, 2, 500, 40, anc),
        usage("m_stream", kT0 + 63 * kSecond, 3, 999, 500, 40, sub),
        usage("m_iter", kT0 + 20 * kSecond, 3, 30, 300, 3000, main),
        usage("m_read", kT0 + 30 * kSecond, 3, 7, 500, 40, main),
        usage("m_from", kT0, 3, 1, 500, 40, main),
        usage("m_to", kT0 + 100 * kSecond, 3, 1, 500, 40, main),
        usage("m_iter5", kT0 + 21 * kSecond, 3, 5, 500, 40, main),
        usage("m_sub", kT0 + 62 * kSecond, 3, 2, 500, 40, sub),
    };
    // m_stream keeps the place of its first sighting in s1.jsonl, while its time, output and
    // source come from the later line in s4.jsonl. m_iter5 has output 5, so its iterations are
    // ignored.
    EXPECT_EQ(got->Usages, want);
    // Reads follow the order in which their answers appear. Each carries its request's time and
    // the token count of the answer's joined text.
    const std::vector<Read> wantReads = {
        {"tu_2", kT0 + 30 * kSecond, "/work/app/b.txt", static_cast<int64_t>(tokens::Count("hello world"))},
        {"tu_1", kT0 + 30 * kSecond, "/work/app/src/a.cpp",
         static_cast<int64_t>(tokens::Count("int main() { return 0; }"))},
    };
    EXPECT_EQ(got->Reads, wantReads);
    // The line that is not JSON, the bad timestamp, the wrongly typed count,
    // the negative count and the cut line.
    EXPECT_EQ(got->Skipped, 5);
}

TEST(MeterCodex, EveryRuleOnOneTree) {
    Tree t;
    auto line = [](const test::ordered_json& j) { return j.dump(); };
    // Each count record gets the id path#line, counting lines from one. It takes its cwd from the
    // latest session_meta or non-empty turn_context cwd, and its model from the latest
    // turn_context. Input is reported net of cached input: 1000 with 800 cached gives 200 input
    // and 800 cache read, and 7 with 2 cached gives 5. Reasoning tokens are not added to output.
    const std::string f = t.codex(
        "rollout-2025-06-01-a.jsonl",
        {line(test::tokenCount(kT0 + 1 * kSecond, 10, 0, 1)),  // before any session metadata: no cwd
         line(test::codexLine(kT0, "session_meta", {{"id", "x"}, {"cwd", "/work/app"}})),
         line(test::tokenCount(kT0 + 2 * kSecond, 1000, 800, 50)),  // no turn context yet: no model
         line(test::codexLine(kT0, "turn_context", {{"cwd", ""}, {"model", "gpt-5-codex"}})),
         line(test::tokenCount(kT0 + 3 * kSecond, 1, 0, 1)).substr(0, 100),  // cut short
         line(test::tokenCount(kT0 + 3 * kSecond, 100, 200, 5)),  // more cached than input
         line(test::tokenCount(kT0 + 3 * kSecond, 100, 0, -5)),  // a negative count
         "\x1b[31mnot a record",
         line(test::tokenCount(kT0 + 3 * kSecond, 100, 0, 5)),
         line(test::codexLine(kT0 + 4 * kSecond, "event_msg", {{"type", "token_count"}, {"info", nullptr}})),
         line(test::codexLine(kT0 + 4 * kSecond, "response_item", {{"type", "message"}, {"content", "hi"}})),
         line(test::tokenCount(kT0 + 101 * kSecond, 100, 0, 5)),  // after the window
         line(test::codexLine(kT0, "turn_context", {{"cwd", "/work/app2"}, {"model", "gpt-5"}})),
         line(test::tokenCount(kT0 + 5 * kSecond, 100, 0, 5)),  // neighbour's directory
         line(test::codexLine(kT0, "turn_context", {{"cwd", "/work/app/x"}, {"model", "gpt-5"}})),
         line(test::tokenCount(kT0 + 100 * kSecond, 7, 2, 3))});
    // This file's name does not start with rollout-, and its in-window record with a matching cwd
    // does not appear in the result.
    t.codex("other-2025.jsonl", {line(test::codexLine(kT0, "session_meta", {{"cwd", "/work/app"}})),
                                 line(test::tokenCount(kT0 + 1 * kSecond, 10, 0, 1))});
    const std::string g = t.codex("rollout-b.jsonl", {line(test::codexLine(kT0, "session_meta", {{"cwd", "/work"}})),
                                                      line(test::tokenCount(kT0 + 6 * kSecond, 10, 0, 1))});
    auto got = Codex(t.home(), kWin);
    ASSERT_TRUE(got.ok());
    const std::vector<Usage> want = {
        {f + "#3", "", kT0 + 2 * kSecond, 200, 50, 800, 0, f},
        {f + "#9", "gpt-5-codex", kT0 + 3 * kSecond, 100, 5, 0, 0, f},
        {f + "#16", "gpt-5", kT0 + 100 * kSecond, 5, 3, 2, 0, f},
        {g + "#2", "", kT0 + 6 * kSecond, 10, 1, 0, 0, g},
    };
    EXPECT_EQ(got->Usages, want);
    // Four lines are skipped: the cut line, the record with more cached than input tokens, the
    // negative count and the escape-prefixed text. The null info, the response item and the counts
    // out of window or in an irrelevant cwd are passed over without counting.
    EXPECT_EQ(got->Skipped, 4);
    EXPECT_TRUE(got->Reads.empty());
}

TEST(MeterRobustness, HugeLinesBinaryFilesLinkLoopsAndMissingLogs) {
    Tree empty;
    // A home with no log folders is not an error for either client; both return no usages.
    auto none = ClaudeCode(empty.home(), kWin);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->Usages.empty());
    auto noneCodex = Codex(empty.home(), kWin);
    ASSERT_TRUE(noneCodex.ok());
    EXPECT_TRUE(noneCodex->Usages.empty());

    Tree t;
    const std::string before = test::assistant(kT0 + kSecond, "/work/app", "m_before", 1).dump();
    const std::string after = test::assistant(kT0 + 2 * kSecond, "/work/app", "m_after", 2).dump();
    // A line just over the limit, inside a JSON string, between two good lines.
    std::string huge = R"({"type":"user","message":{"content":")" + std::string(kMaxLine, 'x') + R"("}})";
    const std::string path = t.claude("-work-app", "big.jsonl", {before, huge, after});
    huge.clear();
    std::string binary(4096, '\0');
    // Fills the 4096 bytes with varied values so the line cannot decode as JSON.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7919 % 251);
    std::replace(binary.begin(), binary.end(), '\n', 'x');  // one line
    t.claude("-work-app", "binary.jsonl", {binary});
    // A link back to the projects folder and one to a file: neither followed.
    ASSERT_EQ(::symlink((t.home() + "/.claude/projects").c_str(), (t.home() + "/.claude/projects/-work-app/loop").c_str()), 0);
    ASSERT_EQ(::symlink(path.c_str(), (t.home() + "/.claude/projects/-work-app/link.jsonl").c_str()), 0);
    // A directory whose name ends in .jsonl must not be opened as a log.
    ASSERT_TRUE(base::makeDirs(t.home() + "/.claude/projects/-work-app/dir.jsonl").ok());

    auto got = ClaudeCode(t.home(), kWin);
    ASSERT_TRUE(got.ok());
    // Had link.jsonl been followed, m_before and m_after would each appear twice. Here each counts
    // once, in file order around the huge line.
    ASSERT_EQ(got->Usages.size(), 2u);
    EXPECT_EQ(got->Usages[0].MsgID, "m_before");
    EXPECT_EQ(got->Usages[1].MsgID, "m_after");
    EXPECT_EQ(got->Skipped, 2);  // the huge line and the binary one
}

}  // namespace
}  // namespace kov::meter
