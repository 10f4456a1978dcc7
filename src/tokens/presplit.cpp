#include "tokens/presplit.hpp"

#include <array>
#include <cstdint>

#include <utf8proc.h>

namespace kov::tokens {
namespace {

// Character classes as bits; "\r" and "\n" are white space with the newline bit.
enum : uint8_t {
    kOther = 0,
    kLetter = 1,
    kNumber = 2,
    kSpace = 4,
    kNewline = 8,
};

constexpr std::array<uint8_t, 128> asciiClasses() {
    std::array<uint8_t, 128> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = kLetter;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = kLetter;
    for (int c = '0'; c <= '9'; ++c) t[c] = kNumber;
    t[' '] = t['\t'] = t['\v'] = t['\f'] = kSpace;
    t['\r'] = t['\n'] = kSpace | kNewline;
    return t;
}
constexpr std::array<uint8_t, 128> kAscii = asciiClasses();

struct Char {
    uint8_t cls;
    uint8_t len;
};

// The class of a character outside ASCII. Unicode White_Space there is the
// separators (Zs, Zl, Zp) and U+0085, a control character.
uint8_t unicodeClass(int32_t cp) {
    switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
        return kLetter;
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
        return kNumber;
    case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
        return kSpace;
    default:
        return cp == 0x85 ? kSpace : kOther;
    }
}

// One strict UTF-8 sequence (no overlongs, surrogates or code points past
// U+10FFFF); anything else is a single byte of no class.
Char decodeSlow(const uint8_t* p, const uint8_t* end) {
    utf8proc_int32_t cp = -1;
    const utf8proc_ssize_t n = utf8proc_iterate(p, end - p, &cp);
    if (n <= 0 || cp < 0) return {kOther, 1};
    return {unicodeClass(cp), static_cast<uint8_t>(n)};
}

inline Char charAt(const uint8_t* p, const uint8_t* end) {
    if (*p < 0x80) return {kAscii[*p], 1};
    return decodeSlow(p, end);
}

const uint8_t* scanLetters(const uint8_t* q, const uint8_t* end) {
    while (q < end) {
        if (*q < 0x80) {
            if (kAscii[*q] != kLetter) break;
            ++q;
        } else {
            Char c = decodeSlow(q, end);
            if (c.cls != kLetter) break;
            q += c.len;
        }
    }
    return q;
}

// [^\s\p{L}\p{N}]+[\r\n]* from q, whose first character is already taken.
const uint8_t* scanSymbols(const uint8_t* q, const uint8_t* end) {
    while (q < end) {
        Char c = charAt(q, end);
        if (c.cls != kOther) break;
        q += c.len;
    }
    while (q < end && (*q == '\r' || *q == '\n')) ++q;
    return q;
}

bool isAny(uint8_t b, char lower) { return b == uint8_t(lower) || b == uint8_t(lower - 'a' + 'A'); }

// The length of a contraction after the apostrophe at p, or 0. The match is
// case-insensitive, and under Unicode case folding "s" also matches the long
// s (U+017F).
size_t contraction(const uint8_t* p, const uint8_t* end) {
    size_t avail = size_t(end - p);
    if (avail < 2) return 0;
    uint8_t c = p[1];
    if (isAny(c, 's') || isAny(c, 't') || isAny(c, 'm') || isAny(c, 'd')) return 2;
    if (c == 0xC5 && avail >= 3 && p[2] == 0xBF) return 3;
    if (avail >= 3) {
        uint8_t d = p[2];
        if ((isAny(c, 'r') || isAny(c, 'v')) && isAny(d, 'e')) return 3;
        if (isAny(c, 'l') && isAny(d, 'l')) return 3;
    }
    return 0;
}

const uint8_t* pieceEndBytes(const uint8_t* p, const uint8_t* end) {
    if (*p == '\'') {
        if (size_t n = contraction(p, end)) return p + n;
    }
    Char c0 = charAt(p, end);
    const uint8_t* q = p + c0.len;
    // [^\r\n\p{L}\p{N}]?\p{L}+
    if (c0.cls == kLetter) return scanLetters(q, end);
    if ((c0.cls & (kNewline | kLetter | kNumber)) == 0 && q < end) {
        Char c1 = charAt(q, end);
        if (c1.cls == kLetter) return scanLetters(q + c1.len, end);
    }
    // \p{N}{1,3}
    if (c0.cls == kNumber) {
        for (int i = 1; i < 3 && q < end; ++i) {
            Char c = charAt(q, end);
            if (c.cls != kNumber) break;
            q += c.len;
        }
        return q;
    }
    //  ?[^\s\p{L}\p{N}]+[\r\n]*
    if (*p == ' ' && q < end) {
        Char c1 = charAt(q, end);
        if (c1.cls == kOther) return scanSymbols(q + c1.len, end);
    }
    if (c0.cls == kOther) return scanSymbols(q, end);
    // White space: \s*[\r\n]+ ends after the run's last newline; otherwise
    // \s+(?!\S) leaves the run's last character to start the next piece,
    // unless the run ends the text or is a single character (\s+).
    const uint8_t* lastNewline = nullptr;
    const uint8_t* lastStart = p;
    size_t chars = 0;
    const uint8_t* r = p;
    while (r < end) {
        Char c = charAt(r, end);
        if (!(c.cls & kSpace)) break;
        if (c.cls & kNewline) lastNewline = r + 1;
        lastStart = r;
        r += c.len;
        ++chars;
    }
    if (lastNewline) return lastNewline;
    if (r == end || chars < 2) return r;
    return lastStart;
}

}  // namespace

const char* pieceEnd(const char* p, const char* end) {
    auto* b = reinterpret_cast<const uint8_t*>(p);
    return reinterpret_cast<const char*>(pieceEndBytes(b, reinterpret_cast<const uint8_t*>(end)));
}

std::vector<std::string_view> splitPieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* e = pieceEnd(p, end);
        pieces.emplace_back(p, size_t(e - p));
        p = e;
    }
    return pieces;
}

}  // namespace kov::tokens
