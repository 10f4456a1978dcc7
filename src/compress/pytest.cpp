// pytest output: the detailed FAILURES and ERRORS sections, the short test
// summary, and the final counts, joined so that each failure carries the
// full test id, the most relevant project location and the best message.
#include <cstdint>
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/strings.hpp"
#include "compress/internal.hpp"

namespace kov::compress {

namespace {

const RE2& counts() {
    static const auto re = compilePattern(
        R"((?:\d+ (?:failed|passed|errors?|skipped|xfailed|xpassed|warnings?|deselected)(?:, )?)+ in [\d.]+s|Interrupted: .+? during collection)");
    return *re;
}
const RE2& sectionHeader() {
    static const auto re = compilePattern(R"(^=+ (.+?) =+$)");
    return *re;
}
const RE2& blockHeader() {
    static const auto re = compilePattern(R"(^_{3,} (.+?) _{3,}$)");
    return *re;
}
const RE2& errorLine() {
    static const auto re = compilePattern(R"(^E\s+(.*)$)");
    return *re;
}
const RE2& sourceLocation() {
    static const auto re = compilePattern(R"(^(\S+\.py):(\d+):(.*)$)");
    return *re;
}
// A location in Python's own traceback layout: a syntax error's "E" lines
// and --tb=native tracebacks name the file and line this way.
const RE2& pythonLocation() {
    static const auto re = compilePattern(R"re(^E?\s*File "([^"]+)", line (\d+))re");
    return *re;
}
// A test's outcome in verbose mode ("tests/test_a.py::test_b FAILED [ 50%]").
const RE2& verboseOutcome() {
    static const auto re = compilePattern(R"(^(\S+::\S+) (FAILED|ERROR)\b)");
    return *re;
}
const RE2& failedOrErrors() {
    static const auto re = compilePattern(R"(\b(\d+) (?:failed|errors?)\b)");
    return *re;
}
const RE2& shortEntry() {
    static const auto re = compilePattern(R"(^(FAILED|ERROR) (\S+)(?: - (.*))?$)");
    return *re;
}

struct PyBlockInfo {
    std::string name;
    std::string msg;
    std::string file;
    int line = 0;
    bool projectOK = false;
    bool used = false;
    // Indentation of the "E" line that named a file in Python's layout, while
    // the source lines quoted below it are passed over; -1 otherwise.
    int quotedIndent = -1;

    // A location in the traceback: one in the project always wins over one
    // outside it, and among equals the later (deeper) one wins.
    void locate(std::string_view path, int lineNo, std::string_view root) {
        bool project = isProjectPath(path, root);
        if (project || !projectOK) {
            file = relativize(path, root);
            line = lineNo;
            projectOK = project;
        }
    }
};

// The line pytest puts between the exceptions of a chain.
bool isChainSeparator(std::string_view line) {
    return line == "The above exception was the direct cause of the following exception:" ||
           line == "During handling of the above exception, another exception occurred:";
}

// The indentation of an "E" line's text.
int errorIndent(std::string_view line) { return static_cast<int>(line.size() - skipSpace(line.substr(1)).size() - 1); }

struct PyShortInfo {
    std::string kind;
    std::string id;
    std::string msg;
};

// The blocks by title, for matching short entries to them in one pass: the
// first block of each title, and of each text that follows " of " in a
// title (set-up and tear-down errors are titled "ERROR at setup of test").
class BlockIndex {
public:
    explicit BlockIndex(std::vector<PyBlockInfo>& blocks) : blocks_(blocks) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            std::string_view name = blocks[i].name;
            byName_.emplace(name, i);
            for (size_t at = name.find(" of "); at != std::string_view::npos; at = name.find(" of ", at + 1)) {
                byOfSuffix_.emplace(name.substr(at + 4), i);
            }
        }
    }

    // pytest titles a block by the test id without its file, with "."
    // between class and test. The first block in order that matches.
    PyBlockInfo* match(std::string_view kind, std::string_view id) const {
        std::string wanted(id);
        size_t sep = id.find("::");
        if (sep != std::string_view::npos) wanted = base::replaceAll(std::string(id.substr(sep + 2)), "::", ".");
        size_t best = lookup(byName_, wanted);
        if (kind == "ERROR") {
            best = std::min({best, lookup(byName_, "ERROR collecting " + std::string(id)), lookup(byOfSuffix_, wanted)});
        }
        return best == SIZE_MAX ? nullptr : &blocks_[best];
    }

private:
    using Index = std::unordered_map<std::string_view, size_t>;
    static size_t lookup(const Index& index, std::string_view key) {
        auto it = index.find(key);
        return it == index.end() ? SIZE_MAX : it->second;
    }

    std::vector<PyBlockInfo>& blocks_;
    Index byName_;
    Index byOfSuffix_;
};

bool isCollectionError(const PyBlockInfo& b) { return b.name.starts_with("ERROR collecting"); }

std::pair<std::vector<Failure>, bool> pytestFailures(std::vector<PyBlockInfo>& blocks, const BlockIndex& index,
                                                     const std::vector<PyShortInfo>& entries) {
    std::vector<Failure> out;
    bool buildFailed = false;
    for (const auto& e : entries) {
        Failure f{e.id, {}, 0, clip(e.msg), {}};
        if (PyBlockInfo* b = index.match(e.kind, e.id)) {
            b->used = true;
            f.File = b->file;
            f.Line = b->line;
            if (!b->msg.empty()) f.Msg = b->msg;
            if (isCollectionError(*b)) buildFailed = true;
        }
        out.push_back(std::move(f));
    }
    for (const auto& b : blocks) {
        if (b.used) continue;
        if (isCollectionError(b)) buildFailed = true;
        out.push_back(Failure{b.name, b.file, b.line, b.msg, {}});
    }
    return {std::move(out), buildFailed};
}

}  // namespace

Result parsePytest(Lines lines, const Options& options) {
    Result r;
    std::vector<std::string> summaries;
    std::vector<PyBlockInfo> blocks;
    std::vector<PyShortInfo> entries;
    std::string section;
    size_t current = SIZE_MAX;  // index of the block being read
    int stated = 0;             // failed tests and errors by the final counts
    std::vector<PyShortInfo> verboseFailed;  // outcomes of verbose mode, without message
    Match m;
    for (std::string_view line : lines) {
        if ((line.find(" in ") != std::string_view::npos || line.find("Interrupted: ") != std::string_view::npos) &&
            search(counts(), line, m)) {
            summaries.emplace_back(m[0]);
            r.Parsed = true;
            // The final counts line is the one that counts (an interruption
            // during collection reports its errors again there).
            if (!m[0].starts_with("Interrupted: ")) stated = sumOfMatches(failedOrErrors(), m[0]);
        }
        if ((section == "FAILURES" || section == "ERRORS") && line.starts_with("___") && search(blockHeader(), line, m)) {
            blocks.push_back(PyBlockInfo{std::string(m[1]), {}, {}, 0, false, false});
            current = blocks.size() - 1;
            continue;
        }
        if (line.starts_with("=") && search(sectionHeader(), line, m)) {
            section = std::string(m[1]);
            r.Parsed = true;
            current = SIZE_MAX;
            continue;
        }
        if (section == "short test summary info") {
            if ((line.starts_with("FAILED ") || line.starts_with("ERROR ")) && search(shortEntry(), line, m)) {
                entries.push_back(PyShortInfo{std::string(m[1]), std::string(m[2]), std::string(m[3])});
            }
            continue;
        }
        if (current == SIZE_MAX) {
            if ((line.find(" FAILED") != std::string_view::npos || line.find(" ERROR") != std::string_view::npos) &&
                search(verboseOutcome(), line, m)) {
                verboseFailed.push_back(PyShortInfo{std::string(m[2]), std::string(m[1]), {}});
            }
            continue;
        }
        PyBlockInfo& b = blocks[current];
        if (isChainSeparator(line)) {
            // The exception shown so far led to another one: the test died
            // of the last in the chain, so its message is the one to keep.
            b.msg.clear();
            b.quotedIndent = -1;
            continue;
        }
        bool fileLine = line.find("File \"") != std::string_view::npos && search(pythonLocation(), line, m);
        if (fileLine) b.locate(m[1], toInt(m[2]), options.Root);
        if (line.starts_with("E") && search(errorLine(), line, m)) {
            // A syntax error reads: the file and line, the quoted source, a
            // caret, then the error less indented than the file line. The
            // message is that error, not the file line or the source.
            int indent = errorIndent(line);
            if (fileLine) {
                if (b.msg.empty()) b.quotedIndent = indent;
            } else if (b.quotedIndent >= 0) {
                if (indent < b.quotedIndent) {
                    b.msg = clip(m[1]);
                    b.quotedIndent = -1;
                }
            } else if (b.msg.empty()) {
                b.msg = clip(m[1]);
            }
            continue;
        }
        if (!fileLine && line.find(".py:") != std::string_view::npos && search(sourceLocation(), line, m)) {
            b.locate(m[1], toInt(m[2]), options.Root);
        }
    }
    const BlockIndex index(blocks);
    auto [failures, buildFailed] = pytestFailures(blocks, index, entries);
    r.Failures = std::move(failures);
    r.BuildFailed = buildFailed;
    // A test verbose mode names as failed counts as listed when a detailed
    // block or a short entry already stands for it.
    std::vector<std::string> unlisted;
    for (const auto& v : verboseFailed) {
        if (!index.match(v.kind, v.id)) unlisted.push_back(v.id);
    }
    addUnlistedFailures(r, stated, unlisted);
    r.Summary = base::join(summaries, "; ");
    return r;
}

}  // namespace kov::compress
