/*
 * Builds fake home trees of session logs, and JSON records shaped like Claude Code and Codex
 * lines, for the meter tests. Tree::file writes a list of lines under the tree's root, creating
 * parent folders, and setModTime backdates a file so the scanner's age check can be exercised.
 * stamp renders test times as the UTC text that ParseTime accepts, and every builder uses it for
 * its timestamp field.
 */
#include "tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

namespace kov::meter::test {

// Whole seconds go through gmtime_r and the remainder becomes nine fraction digits, so kT0 +
// kSecond / 2 renders as 2025-06-01T10:00:00.500000000Z.
std::string stamp(Nanos t) {
    const time_t secs = static_cast<time_t>(t / kSecond);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(t % kSecond));
    return std::string(buf) + frac + "Z";
}

// Every line, the last included, ends in a newline. Failures are recorded with EXPECT rather than
// stopping the test.
std::string Tree::file(const std::string& rel, const std::vector<std::string>& lines) const {
    const std::string path = dir_ / rel;
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    EXPECT_TRUE(base::makeDirs(path.substr(0, path.rfind('/'))).ok());
    EXPECT_TRUE(base::writeFile(path, text).ok());
    return path;
}

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW changes a link's own times, not its
// target's.
void Tree::setModTime(const std::string& path, Nanos t) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t / kSecond);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(t % kSecond);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Usage is fixed at input 3, cache write 40 and cache read 500, the values the tests expect; only
// the output varies.
ordered_json assistant(Nanos ts, const std::string& cwd, const std::string& id, int64_t out, const std::string& model) {
    return {{"parentUuid", "p"},
            {"cwd", cwd},
            {"sessionId", "s"},
            {"type", "assistant"},
            {"message",
             {{"id", id},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", ordered_json::array({{{"type", "text"}, {"text", "working on it"}}})},
              {"usage",
               {{"input_tokens", 3},
                {"cache_creation_input_tokens", 40},
                {"cache_read_input_tokens", 500},
                {"output_tokens", out}}}}},
            {"uuid", "u"},
            {"timestamp", stamp(ts)}};
}

// Its cwd lies outside every tested window, so answers built here count only by matching
// tool_use_id.
ordered_json user(Nanos ts, const std::vector<ordered_json>& blocks) {
    ordered_json content = ordered_json::array();
    for (const auto& b : blocks) content.push_back(b);
    return {{"cwd", "/anywhere"},
            {"type", "user"},
            {"message", {{"role", "user"}, {"content", content}}},
            {"timestamp", stamp(ts)}};
}

ordered_json readUse(const std::string& toolID, const std::string& path) {
    return {{"type", "tool_use"}, {"id", toolID}, {"name", "Read"}, {"input", {{"file_path", path}}}};
}

ordered_json toolResult(const std::string& toolID, const ordered_json& content) {
    return {{"tool_use_id", toolID}, {"type", "tool_result"}, {"content", content}};
}

ordered_json codexLine(Nanos ts, const std::string& type, const ordered_json& payload) {
    return {{"timestamp", stamp(ts)}, {"type", type}, {"payload", payload}};
}

// Reasoning tokens are fixed at 7 and appear in no expected output count.
ordered_json tokenCount(Nanos ts, int64_t in, int64_t cached, int64_t out) {
    return codexLine(ts, "event_msg",
                     {{"type", "token_count"},
                      {"info",
                       {{"last_token_usage",
                         {{"input_tokens", in},
                          {"cached_input_tokens", cached},
                          {"output_tokens", out},
                          {"reasoning_output_tokens", 7}}}}}});
}

}  // namespace kov::meter::test
