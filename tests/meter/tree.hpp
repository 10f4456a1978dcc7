// Session-log trees for the meter's tests: a home directory with Claude Code
// and Codex logs built line by line.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "meter/meter.hpp"
#include "support/testsupport.hpp"

namespace kov::meter::test {

using nlohmann::ordered_json;

// 2025-06-01T10:00:00Z
inline constexpr Nanos kT0 = 1748772000LL * 1'000'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

// The RFC 3339 text of a time, UTC, with nine fractional digits.
std::string stamp(Nanos t);

class Tree {
public:
    const std::string& home() const { return dir_.path(); }

    // Writes lines (each followed by "\n") to home/<rel> and returns its path.
    std::string file(const std::string& rel, const std::vector<std::string>& lines) const;
    std::string claude(const std::string& project, const std::string& name, const std::vector<std::string>& lines) const {
        return file(".claude/projects/" + project + "/" + name, lines);
    }
    std::string codex(const std::string& name, const std::vector<std::string>& lines) const {
        return file(".codex/sessions/2025/06/01/" + name, lines);
    }
    static void setModTime(const std::string& path, Nanos t);

private:
    kov::test::TempDir dir_;
};

// One Claude Code assistant line.
ordered_json assistant(Nanos ts, const std::string& cwd, const std::string& id, int64_t out,
                       const std::string& model = "claude-opus-4-1");
// One Claude Code user line answering tool uses.
ordered_json user(Nanos ts, const std::vector<ordered_json>& blocks);
ordered_json readUse(const std::string& toolID, const std::string& path);
ordered_json toolResult(const std::string& toolID, const ordered_json& content);

ordered_json codexLine(Nanos ts, const std::string& type, const ordered_json& payload);
ordered_json tokenCount(Nanos ts, int64_t in, int64_t cached, int64_t out);

}  // namespace kov::meter::test
