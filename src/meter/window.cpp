/*
 * Matches session directories against the repository, turns paths into Claude Code project folder
 * names, and parses RFC 3339 timestamps into Unix nanoseconds. ParseTime checks each field
 * position by hand, validates ranges including month lengths, then converts the date to a day
 * count with daysFromCivil and subtracts the zone offset.
 */
#include <algorithm>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "meter/meter.hpp"

namespace kov::meter {

namespace {

bool startsWithDir(std::string_view path, std::string_view dir) {
    // The '/' after the prefix keeps "/repo" from matching "/repository"; an equal path is not
    // counted here.
    return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

bool isAsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool digits(std::string_view s, size_t at, size_t n, int& out) {
    // Out-of-range positions fail rather than reading past the text.
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

int daysIn(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Gregorian leap rule: 2000 is a leap year, 1900 is not.
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
    // Counts years from March so the leap day falls at the end of a year; check: 1970-01-01 gives
    // y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 = 0.
    y -= m <= 2;
    // Rounds eras down for negative years, which plain division would round towards zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

bool Window::relevantCwd(std::string_view cwd) const {
    if (cwd.empty()) return false;
    const std::string clean = base::cleanPath(cwd);
    // Repo is compared as given, so it must already be clean. Example with Repo "/a/b": "/a/b/c"
    // (below) and "/a" (ancestor) match, "/a/bc" does not.
    return clean == Repo || startsWithDir(clean, Repo) || startsWithDir(Repo, clean);
}

std::string EncodeProject(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size();) {
        const unsigned char c = path[i];
        if (isAsciiAlnum(c)) {
            out += static_cast<char>(c);
            ++i;
        } else {
            out += '-';
            // Every byte that is not an ASCII letter or digit, or the run utf8Length reports for a
            // character, becomes a single '-'.
            i += std::max<size_t>(base::utf8Length(path, i), 1);  // a byte that starts no character is one
        }
    }
    return out;
}

bool ParseTime(std::string_view s, Nanos& out) {
    int year, month, day, hour, minute, second;
    // At least 20 bytes: the 19 of the date and time plus one zone byte, which makes every fixed
    // index read below safe.
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return false;
    // A leap second (60) is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59)
        return false;
    size_t i = 19;
    int64_t nanos = 0;
    // A separator must be followed by a digit, otherwise the '.' reaches the zone check and fails;
    // ".5" becomes 500,000,000 ns after padding to nine digits.
    if (i < s.size() && (s[i] == '.' || s[i] == ',') && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
        ++i;
        int kept = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits past the ninth are below a nanosecond and dropped.
            if (kept < 9) nanos = nanos * 10 + (s[i] - '0'), ++kept;
            ++i;
        }
        for (; kept < 9; ++kept) nanos *= 10;
    }
    int64_t offset = 0;
    if (i < s.size() && s[i] == 'Z') {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        // Needs the form +HH:MM or -HH:MM.
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
            oh > 23 || om > 59)
            return false;
        // The offset is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
        offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
        i += 6;
    } else {
        return false;
    }
    // Any text after the zone rejects the whole time.
    if (i != s.size()) return false;
    // Example: 1970-01-02T00:00:00.5Z gives 86400 s, so out is 86,400,500,000,000.
    const int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    out = secs * 1'000'000'000 + nanos;
    return true;
}

}  // namespace kov::meter
