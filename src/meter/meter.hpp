// The host's own token usage, read from the session logs that Claude Code
// and Codex keep in the user's home directory, and stored in the journal
// under the task whose time window it falls in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "journal/journal.hpp"

namespace kov::meter {

// Times are Unix nanoseconds: log lines carry fractions down to nanoseconds,
// and a window end must compare exactly against them.
using Nanos = int64_t;

inline Nanos fromMillis(int64_t ms) { return ms * 1'000'000; }
// Truncated towards zero, the way the journal stores times.
inline int64_t toMillis(Nanos ns) { return ns / 1'000'000; }

// The repository and time range to meter; both ends are inclusive.
struct Window {
    std::string Repo;  // absolute, clean
    Nanos From = 0;
    Nanos To = 0;

    bool contains(Nanos t) const { return t >= From && t <= To; }
    // The session ran in the repository, below it, or in one of its ancestors.
    bool relevantCwd(std::string_view cwd) const;
};

// One host model call.
struct Usage {
    std::string MsgID;
    std::string Model;
    Nanos TS = 0;
    int64_t In = 0;
    int64_t Out = 0;
    int64_t CacheRead = 0;
    int64_t CacheWrite = 0;
    std::string Source;  // the log file; empty for manual entries

    bool operator==(const Usage&) const = default;
};

// One file read by the host's Read tool, dated at the request.
struct Read {
    std::string ID;
    Nanos TS = 0;
    std::string Path;
    int64_t Tokens = 0;

    bool operator==(const Read&) const = default;
};

// What one client's logs gave for a window. Skipped counts the lines that
// could not be read: not a JSON object, a record that mattered with a
// timestamp that does not parse or a token count that is not a whole number
// of 0 or more, or longer than the line limit.
struct Scan {
    std::vector<Usage> Usages;
    std::vector<Read> Reads;
    int64_t Skipped = 0;
};

// The outcome of metering one task.
struct Result {
    std::string TaskID;
    int64_t Usage = 0;
    int64_t Reads = 0;
    int64_t Skipped = 0;
};

// Longest log line read; a longer one is skipped.
inline constexpr size_t kMaxLine = 64u << 20;
inline constexpr size_t kFirstBuffer = 1u << 20;

// The folder name under which Claude Code files a project.
std::string EncodeProject(std::string_view path);

// RFC 3339 with optional fractional seconds (up to nanoseconds); false when
// the text is not such a time.
bool ParseTime(std::string_view text, Nanos& out);

// Token counts of reads already stored, by tool-use id.
using KnownReads = std::unordered_map<std::string, int64_t>;

// Reads home/.claude/projects: usages in first-seen order of their message
// ids, each with the counts of its last line, and the reads. A read found in
// `known` keeps its stored count instead of being counted again.
kov::Result<Scan> ClaudeCode(const std::string& home, const Window& w, const KnownReads* known = nullptr);
// Reads home/.codex/sessions: one usage per token-count event. No reads.
kov::Result<Scan> Codex(const std::string& home, const Window& w);

// Upserts the usages and reads of a task; client is "claude-code", "codex"
// or "manual". Stops at the first failing row.
Status Store(const Context& ctx, journal::DB& db, const std::string& taskID, const std::string& client,
             const std::vector<Usage>& usages, const std::vector<Read>& reads);

// Meters one task over both clients' logs.
kov::Result<Result> Task(const Context& ctx, journal::DB& db, const std::string& home, const std::string& repo,
                         const std::string& taskID);

struct AllResult {
    std::vector<Result> Results;
    Status Err;  // the first failure; Results holds what came before it
};
// Meters every task of the repository, oldest first.
AllResult All(const Context& ctx, journal::DB& db, const std::string& home, const std::string& repo);

// Records usage by hand for a host whose logs are not read. The task must
// be one of the journal's, and no count may be negative.
Status AddManual(const Context& ctx, journal::DB& db, const std::string& taskID, int64_t in, int64_t out,
                 int64_t cacheRead, const std::string& model);

}  // namespace kov::meter
