// The marked instruction block in the host's instruction file, and the
// delegation hint on its last line that the report keeps current.
#include <sys/stat.h>

#include <ctime>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "cli/init.hpp"
#include "report/report.hpp"

namespace kov::cli {

namespace {

// refreshHint leaves the instruction files alone while the stamp file was modified less than this
// long before now.
constexpr auto kHintInterval = std::chrono::hours(24 * 7);

// The block has no trailing newline; UpsertBlock adds one when it appends, and keeps whatever
// already follows when it replaces.
std::string block(const std::string& body) { return std::string(kBlockBegin) + "\n" + body + "\n" + kBlockEnd; }

std::string rfc3339(base::WallTime t) {
    // The stamp's text is UTC time to the second, but refreshedRecently reads only the file's
    // modification time, never this text.
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Whether the hint was refreshed less than a week before now.
bool refreshedRecently(const std::string& stamp, base::WallTime now) {
    struct stat st {};
    // A missing or unreadable stamp counts as stale, so the hint is refreshed; lstat takes a
    // link's own time.
    if (::lstat(stamp.c_str(), &st) != 0) return false;
    const auto mtime = base::WallTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // A modification time later than now gives a negative difference, which also counts as recent.
    return now - mtime < kHintInterval;
}

// text with the hint lines of our block (from its begin marker to its end
// marker, or to the end without one) replaced; nullopt without a block.
std::optional<std::string> withHint(const std::string& text, const std::string& hint) {
    const auto begin = text.find(kBlockBegin);
    if (begin == std::string::npos) return std::nullopt;
    // The search starts at begin, so an end marker before the begin marker is ignored.
    auto end = text.find(kBlockEnd, begin);
    if (end == std::string::npos) end = text.size();
    std::string out = text.substr(0, begin);
    std::string inside = text.substr(begin, end - begin);
    size_t pos = 0;
    while (pos < inside.size()) {
        size_t nl = inside.find('\n', pos);
        if (nl == std::string::npos) nl = inside.size();
        // Every line in the block that starts with the prefix is replaced, not only the first.
        if (std::string_view(inside).substr(pos, nl - pos).starts_with(kHintPrefix)) {
            inside.replace(pos, nl - pos, kHintPrefix + hint);
            // The replaced line may be longer or shorter, so its end is found again before moving
            // on.
            nl = inside.find('\n', pos);
            if (nl == std::string::npos) nl = inside.size();
        }
        pos = nl + 1;
    }
    return out + inside + text.substr(end);
}

}  // namespace

std::string instructionBody() {
    return std::string(
               "## kov-mcp\n"
               "At task start call kov_task start (title, type, size).\n"
               "Give every self-contained subtask that has a check to kov_delegate, with type and est_lines.\n"
               "The server decides who does it. On self or escalate do it yourself, without calling again.\n"
               "Known bugs for type tests go to expect_fail; after reviewing an escalate use force_apply.\n"
               "Run checks through kov_check, not in a shell. Revert a bad applied change with kov_undo.\n"
               "At the end call kov_task stop.\n") +
           kHintPrefix + "no data yet.";
}

Status UpsertBlock(const std::string& path, const std::string& body) {
    std::string text = TRY(readOrEmpty(path));
    const auto begin = text.find(kBlockBegin);
    const auto end = begin == std::string::npos ? std::string::npos : text.find(kBlockEnd, begin);
    // Only a begin marker followed by an end marker is replaced; a lone begin marker leaves that
    // text in place and a new block is appended.
    if (end != std::string::npos) {
        text.replace(begin, end + std::string_view(kBlockEnd).size() - begin, block(body));
    } else {
        // A blank line separates the new block from existing text: "abc" becomes "abc\n\n", then
        // the block and "\n".
        if (!text.empty()) {
            if (text.back() != '\n') text += '\n';
            text += '\n';
        }
        text += block(body) + "\n";
    }
    return replaceFile(path, text);
}

Status refreshHint(const std::string& root, base::WallTime now, const report::Report& r) {
    const std::string kov = base::joinPath(root, ".kov");
    const std::string stamp = base::joinPath(kov, "hint_at");
    if (refreshedRecently(stamp, now)) return {};
    const std::string hint = report::Hint(r);
    for (const char* name : {"CLAUDE.md", "AGENTS.md"}) {
        // A link that leads out of the repository is not ours to write.
        auto path = insideRepo(root, name);
        // A file whose path or read fails is skipped; a missing file reads as "", has no block,
        // and is never created.
        if (!path) continue;
        auto text = readOrEmpty(*path);
        if (!text) continue;
        // Written only when the file holds a block and the hint line actually changes.
        if (auto updated = withHint(*text, hint); updated && *updated != *text) TRY(replaceFile(*path, *updated));
    }
    // The stamp is written last, so a failed file replacement returns first and the next call
    // tries again.
    TRY(base::refuseLink(kov));
    TRY(base::makeIgnoredDir(kov));
    TRY(base::refuseLink(stamp));
    return base::writeFile(stamp, rfc3339(now));
}

}  // namespace kov::cli
