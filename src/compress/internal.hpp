// The pieces of the compressor that the parsers share, and the parsers
// themselves. Exposed for the tests; callers outside the package use
// compress.hpp only.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <sys/mman.h>

#include "compress/compress.hpp"

namespace kov::compress {

struct Options {
    std::string Root;  // the directory the check ran in
    // The check only compiles (go build): every compile error it reports
    // means the code did not build. go vet prints its findings in the same
    // layout, so only the command line tells the two apart.
    bool BuildOnly = false;
};

using Lines = std::span<const std::string_view>;
using Parser = Result (*)(Lines lines, const Options& options);

// Hands out large blocks in memory that the kernel may back with 2 MiB
// pages. The line table of a 32 MiB output is some megabytes written once in
// order, and faulting it in 4 KiB page by page cost more than the parsing
// (about 20 times as much as with large pages on a virtual machine). Where
// large pages are not to be had, the block is ordinary memory.
template <typename T>
struct LargePageAllocator {
    using value_type = T;
    static constexpr size_t kLargePage = 2u << 20;
    static constexpr size_t kMinBytes = 1u << 20;

    LargePageAllocator() = default;
    template <typename U>
    LargePageAllocator(const LargePageAllocator<U>&) {}

    static size_t mappedBytes(size_t n) { return (n * sizeof(T) + kLargePage - 1) / kLargePage * kLargePage; }

    T* allocate(size_t n) {
        if (n * sizeof(T) < kMinBytes) return std::allocator<T>().allocate(n);
        // Map a page more than needed, then unmap the ends so that what is
        // left starts on a large-page boundary.
        size_t bytes = mappedBytes(n);
        void* raw = ::mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        auto start = reinterpret_cast<uintptr_t>(raw);
        uintptr_t aligned = (start + kLargePage - 1) & ~(uintptr_t{kLargePage} - 1);
        if (aligned > start) ::munmap(raw, aligned - start);
        ::munmap(reinterpret_cast<void*>(aligned + bytes), start + kLargePage - aligned);
        ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
        return reinterpret_cast<T*>(aligned);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) < kMinBytes) {
            std::allocator<T>().deallocate(p, n);
        } else {
            ::munmap(p, mappedBytes(n));
        }
    }
    template <typename U>
    bool operator==(const LargePageAllocator<U>&) const {
        return true;
    }
};

using LineTable = std::vector<std::string_view, LargePageAllocator<std::string_view>>;
struct NormalizedLines {
    std::unique_ptr<std::string> storage;
    LineTable lines;
};

// Terminal escapes removed, CRLF and lone CR turned into newlines, trailing
// newlines removed, split at newlines. Empty output gives one empty line.
NormalizedLines normalize(std::string_view output);

std::string detect(const std::vector<std::string>& argv, Lines lines);
std::string detectByArgv(const std::vector<std::string>& argv);
std::string detectByContent(Lines lines);

// The parser registered for a runner name; null for none ("npm", "").
Parser parserFor(std::string_view runner);

// The most bytes of a failure's message (clip cuts there).
inline constexpr size_t kMaxMessage = 200;

std::string relativize(std::string_view path, std::string_view root);
bool isProjectPath(std::string_view path, std::string_view root);
std::string clip(std::string_view text);
std::vector<std::string> dedupe(const std::vector<std::string>& lines);

// A runner's own summary counts `stated` failed tests. When the failures
// name fewer distinct tests, the missing ones are added: first those of
// `named` (the tests the output lists as failed, in its order) that have no
// failure yet, then, for any still missing, one failure that says how many
// the output does not show. A failing run never reads cleaner than the
// runner's own count.
void addUnlistedFailures(Result& r, int stated, const std::vector<std::string>& named);
// The sum of group 1 (a run of digits) over every match of re in text.
int sumOfMatches(const RE2& re, std::string_view text);

Result parseUnknown(Lines lines);

// Sets Complete and Stopped of a parsed result from the lines that show
// whether the runner reached its own end.
void markReach(Result& r, Lines lines);

std::string failureLine(const Failure& failure);
std::vector<std::string> groupedLines(const std::vector<Failure>& failures);

Result parseGo(Lines lines, const Options& options);
Result parseCargo(Lines lines, const Options& options);
Result parseJest(Lines lines, const Options& options);
Result parseJVM(Lines lines, const Options& options);
Result parseESLint(Lines lines, const Options& options);
Result parseTSC(Lines lines, const Options& options);
Result parseRuff(Lines lines, const Options& options);
Result parsePytest(Lines lines, const Options& options);

// --- helpers for the parsers -------------------------------------------

// Compiles a pattern once. Patterns run over bytes (Latin-1 mode): every
// non-ASCII character in them is a literal, which matches its UTF-8 bytes
// just the same, and invalid UTF-8 in a tool's output cannot stop a match.
std::unique_ptr<RE2> compilePattern(std::string_view pattern);

// The groups of one match; group 0 is the whole match, an unmatched group
// is empty.
struct Match {
    static constexpr int kMaxGroups = 8;
    re2::StringPiece groups[kMaxGroups + 1];
    std::string_view operator[](int i) const { return std::string_view(groups[i].data(), groups[i].size()); }
};

// Searches the line anywhere (patterns carry their own anchors).
bool search(const RE2& re, std::string_view line, Match& m);
bool search(const RE2& re, std::string_view line);
// Whether a pattern that begins with "^" matches, without groups (RE2 then
// needs no capturing engine, which roughly halves the cost on short lines).
bool matchesAtStart(const RE2& re, std::string_view line);

// A prefix test that compiles to a fixed-size compare (the hot lines of a
// large run are screened with it).
template <size_t N>
inline bool startsWith(std::string_view s, const char (&prefix)[N]) {
    return s.size() >= N - 1 && std::memcmp(s.data(), prefix, N - 1) == 0;
}

// White space as RE2's \s sees it.
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// The line without its leading \s characters.
inline std::string_view skipSpace(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    return s.substr(i);
}
// The number a run of digits spells, 0 when it is not one (or overflows).
int toInt(std::string_view digits);

}  // namespace kov::compress
