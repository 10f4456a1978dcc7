/*
 * Turns a model's reply into parsed file patches in two stages. Extract strips reasoning blocks
 * and picks the diff text out of a fence or out of surrounding prose. Parse then splits that text
 * into FilePatch sections holding Hunk bodies, walking the lines with at most one open hunk, which
 * closeHunk appends to the latest section. Before any of that, Parse refuses binary, rename, copy,
 * mode and similarity markers.
 */
#include "patch/parse.hpp"

#include <re2/re2.h>

#include <optional>

#include "base/strings.hpp"

namespace kov::patch {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isBodyMarker(char c) { return c == ' ' || c == '+' || c == '-'; }

bool isBodyLine(std::string_view line) { return !line.empty() && isBodyMarker(line.front()); }

// Header numbers are stored as written; absurd ones saturate instead of
// overflowing, far beyond any file's line count.
int64_t parseCount(std::string_view digits) {
    // The check runs after each step, so v is below 2^50 before it is multiplied by ten and the
    // product cannot overflow; "42" gives 42, and thirty nines give 2^50.
    constexpr int64_t kMax = int64_t{1} << 50;
    int64_t v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        if (v >= kMax) return kMax;
    }
    return v;
}

std::optional<Hunk> hunkHeader(std::string_view line) {
    static const RE2 pattern(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
    // A cheap prefix test spares the regex for lines that cannot be headers.
    if (!startsWith(line, "@@ -")) return std::nullopt;
    re2::StringPiece a, b, c, d;
    if (!RE2::PartialMatch(line, pattern, &a, &b, &c, &d)) return std::nullopt;
    Hunk h;
    h.OldStart = parseCount(a);
    // An omitted count means one line, so "@@ -7 +7,2 @@" gives OldLines 1 and NewLines 2.
    h.OldLines = b.empty() ? 1 : parseCount(b);
    h.NewStart = parseCount(c);
    h.NewLines = d.empty() ? 1 : parseCount(d);
    return h;
}

Error unsupported(std::string_view detail) {
    return Error(fmt::format("{}: {}", ErrUnsupported.name, detail), &ErrUnsupported);
}

Error noDiff() { return Error(std::string(ErrNoDiff.name), &ErrNoDiff); }

}  // namespace

std::vector<std::string> Hunk::oldBlock() const {
    std::vector<std::string> out;
    for (const auto& line : Lines) {
        // An empty body line is blank context and so belongs to both blocks; "+" lines are left
        // out here, as "-" lines are left out of newBlock.
        if (line.empty()) out.emplace_back();
        else if (line[0] == ' ' || line[0] == '-') out.emplace_back(line.substr(1));
    }
    return out;
}

std::vector<std::string> Hunk::newBlock() const {
    std::vector<std::string> out;
    for (const auto& line : Lines) {
        if (line.empty()) out.emplace_back();
        else if (line[0] == ' ' || line[0] == '+') out.emplace_back(line.substr(1));
    }
    return out;
}

std::string headerPath(std::string_view text) {
    std::string_view s = base::trimSpace(text);
    // A tab ends the path, so "a/src/x.cc<TAB>stamp" becomes "src/x.cc"; "/dev/null" returns
    // before any prefix is stripped.
    if (auto tab = s.find('\t'); tab != std::string_view::npos) s = s.substr(0, tab);
    if (s == "/dev/null") return std::string(s);
    if (startsWith(s, "a/") || startsWith(s, "b/")) s.remove_prefix(2);
    return std::string(s);
}

Result<std::string> Extract(std::string_view reply) {
    static const RE2 thinking(R"((?s)<think>.*?</think>)");
    static const RE2 fenced("(?s)```(?:diff|patch)?[ \t]*\n(.*?)```");

    std::string text(reply);
    // The lazy match removes each closed block separately, so text between two blocks survives.
    RE2::GlobalReplace(&text, thinking, "");
    // A closing tag without its opening one: the reasoning ran from the start.
    constexpr std::string_view kClose = "</think>";
    if (auto pos = text.find(kClose); pos != std::string::npos) text.erase(0, pos + kClose.size());

    re2::StringPiece body;
    // The first fence is used only if it holds a "--- " line; otherwise the whole text, fences
    // included, is scanned line by line below.
    if (RE2::PartialMatch(text, fenced, &body) && body.find("--- ") != re2::StringPiece::npos) {
        return std::string(body);
    }

    size_t start = 0;
    while (start <= text.size()) {
        std::string_view line(text.data() + start, text.size() - start);
        // The diff runs from the first file-header line to the end of the text; trailing prose is
        // left for Parse to skip or to end a hunk.
        if (startsWith(line, "--- ") || startsWith(line, "diff --git ")) return text.substr(start);
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return noDiff();
}

Result<std::vector<FilePatch>> Parse(std::string_view diff) {
    static constexpr std::string_view kRefused[] = {
        "GIT binary patch", "Binary files ", "rename from ", "rename to ",      "copy from ",
        "copy to ",         "old mode ",     "new mode ",    "similarity index ",
    };
    for (auto marker : kRefused) {
        std::string atLineStart(1, '\n');
        atLineStart.append(marker);
        // Markers count only at the very start or right after a newline, so the same words inside
        // a marked body line do not trigger a refusal.
        if (startsWith(diff, marker) || diff.find(atLineStart) != std::string_view::npos) {
            return unsupported(base::trimSpace(marker));
        }
    }

    // CRLF becomes LF before splitting, so headers and markers compare the same under both line
    // endings.
    const std::string text = base::replaceAll(std::string(diff), "\r\n", "\n");
    const auto lines = base::split(text, '\n');

    std::vector<FilePatch> files;
    std::optional<Hunk> hunk;
    auto closeHunk = [&] {
        if (hunk) files.back().Hunks.push_back(std::move(*hunk));
        hunk.reset();
    };

    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        const bool hasNext = i + 1 < lines.size();
        // A file header needs its "+++ " line right after it; a lone "--- " line, such as a
        // removed line beginning "-- ", falls through to the body rules.
        if (startsWith(line, "--- ") && hasNext && startsWith(lines[i + 1], "+++ ")) {
            closeHunk();
            FilePatch file;
            file.OldPath = headerPath(line.substr(4));
            file.NewPath = headerPath(lines[i + 1].substr(4));
            files.push_back(std::move(file));
            ++i;
            continue;
        }
        if (auto header = hunkHeader(line)) {
            if (files.empty()) return errorf("hunk before file header at line {}", i + 1);
            closeHunk();
            hunk = std::move(header);
            continue;
        }
        if (!hunk) continue;  // "diff --git", index and mode lines, prose
        if (isBodyLine(line)) {
            hunk->Lines.emplace_back(line);
        } else if (line.empty()) {
            // A blank context line that lost its leading space, unless the
            // hunk ends here.
            if (hasNext && isBodyLine(lines[i + 1])) hunk->Lines.emplace_back();
            else closeHunk();
        } else if (startsWith(line, "\\ No newline")) {
            // The marker is dropped without closing the hunk, so body lines after it still belong
            // to it.
            continue;
        } else {
            // Any other line ends the hunk; later body lines are ignored until the next hunk
            // header.
            closeHunk();
        }
    }
    if (hunk) closeHunk();

    if (files.empty()) return noDiff();
    for (const auto& file : files) {
        // A section without hunks passes only when it creates a file, which covers a new empty
        // file.
        if (file.Hunks.empty() && !file.Creates()) return unsupported(fmt::format("{} has no hunks", file.Path()));
    }
    return files;
}

}  // namespace kov::patch
