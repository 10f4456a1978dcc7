#include "gonka/retry.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "base/strings.hpp"

namespace kov::gonka {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMaxSeconds = nanoseconds::max().count() / 1'000'000'000;

nanoseconds fromSeconds(int64_t s) {
    if (s >= kMaxSeconds) return nanoseconds::max();
    return seconds(s);
}

constexpr std::array<std::string_view, 7> kShortDays{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 7> kLongDays{"sunday",   "monday", "tuesday", "wednesday",
                                                     "thursday", "friday", "saturday"};
constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};

// A cursor over the date text; every reader consumes only on success.
struct Cursor {
    std::string_view s;

    bool literal(std::string_view lit) {
        if (!s.starts_with(lit)) return false;
        s.remove_prefix(lit.size());
        return true;
    }

    // One of the names, without regard to case, the longest first.
    template <size_t N>
    std::optional<int> name(const std::array<std::string_view, N>& names) {
        for (size_t i = 0; i < N; ++i) {
            if (s.size() >= names[i].size() && base::toLower(s.substr(0, names[i].size())) == names[i]) {
                s.remove_prefix(names[i].size());
                return static_cast<int>(i);
            }
        }
        return std::nullopt;
    }

    // Exactly n digits.
    std::optional<int> digits(size_t n) {
        if (s.size() < n) return std::nullopt;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        s.remove_prefix(n);
        return v;
    }

    // A day of two characters, the first a digit or a space ("_2" style).
    std::optional<int> paddedDay() {
        if (s.size() >= 2 && s[0] == ' ') {
            s.remove_prefix(1);
            return digits(1);
        }
        return digits(2);
    }
};

struct Civil {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool timeOfDay(Cursor& c, Civil& t) {
    auto h = c.digits(2);
    if (!h || !c.literal(":")) return false;
    auto m = c.digits(2);
    if (!m || !c.literal(":")) return false;
    auto sec = c.digits(2);
    if (!sec) return false;
    t.hour = *h;
    t.minute = *m;
    t.second = *sec;
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Civil> imfFixdate(std::string_view text) {
    Cursor c{text};
    Civil t;
    if (!c.name(kShortDays) || !c.literal(", ")) return std::nullopt;
    auto d = c.digits(2);
    if (!d || !c.literal(" ")) return std::nullopt;
    auto mon = c.name(kMonths);
    if (!mon || !c.literal(" ")) return std::nullopt;
    auto y = c.digits(4);
    if (!y || !c.literal(" ") || !timeOfDay(c, t) || !c.literal(" GMT") || !c.s.empty()) return std::nullopt;
    t.year = *y;
    t.month = *mon + 1;
    t.day = *d;
    return t;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Civil> rfc850(std::string_view text) {
    Cursor c{text};
    Civil t;
    if (!c.name(kLongDays) || !c.literal(", ")) return std::nullopt;
    auto d = c.digits(2);
    if (!d || !c.literal("-")) return std::nullopt;
    auto mon = c.name(kMonths);
    if (!mon || !c.literal("-")) return std::nullopt;
    auto y = c.digits(2);
    if (!y || !c.literal(" ") || !timeOfDay(c, t) || !c.literal(" GMT") || !c.s.empty()) return std::nullopt;
    t.year = *y >= 69 ? 1900 + *y : 2000 + *y;
    t.month = *mon + 1;
    t.day = *d;
    return t;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Civil> asctimeDate(std::string_view text) {
    Cursor c{text};
    Civil t;
    if (!c.name(kShortDays) || !c.literal(" ")) return std::nullopt;
    auto mon = c.name(kMonths);
    if (!mon || !c.literal(" ")) return std::nullopt;
    auto d = c.paddedDay();
    if (!d || !c.literal(" ") || !timeOfDay(c, t) || !c.literal(" ")) return std::nullopt;
    auto y = c.digits(4);
    if (!y || !c.s.empty()) return std::nullopt;
    t.year = *y;
    t.month = *mon + 1;
    t.day = *d;
    return t;
}

std::optional<base::WallTime> toTime(const Civil& t) {
    using namespace std::chrono;
    const year_month_day ymd{year(t.year), month(static_cast<unsigned>(t.month)),
                             day(static_cast<unsigned>(t.day))};
    if (!ymd.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
    return base::WallTime(sys_days(ymd)) + hours(t.hour) + minutes(t.minute) + seconds(t.second);
}

std::optional<base::WallTime> httpDate(std::string_view text) {
    for (auto parse : {imfFixdate, rfc850, asctimeDate}) {
        if (auto civil = parse(text)) return toTime(*civil);
    }
    return std::nullopt;
}

}  // namespace

nanoseconds retryAfter(std::string_view value, base::WallTime now) {
    const std::string_view v = base::trimSpace(value);
    if (v.empty()) return nanoseconds(0);

    std::string_view digits = v;
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
        if (!negative || secs == 0) return fromSeconds(secs);
        return nanoseconds(0);
    }
    if (ec == std::errc::result_out_of_range && end == digits.data() + digits.size() && !negative) {
        return nanoseconds::max();
    }

    if (auto when = httpDate(v); when && *when > now) {
        return std::chrono::duration_cast<nanoseconds>(*when - now);
    }
    return nanoseconds(0);
}

nanoseconds backoff(int i) {
    if (i < 0) i = 0;
    if (i >= 62) return nanoseconds::max();
    return fromSeconds(int64_t{1} << i);
}

}  // namespace kov::gonka
