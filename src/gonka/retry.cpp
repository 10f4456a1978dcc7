#include "gonka/retry.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "base/strings.hpp"
#include "gonka/curl_api.hpp"

namespace kov::gonka {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMaxSeconds = nanoseconds::max().count() / 1'000'000'000;

nanoseconds fromSeconds(int64_t s) {
    if (s >= kMaxSeconds) return nanoseconds::max();
    return seconds(s);
}

// The three forms of an HTTP-date (IMF-fixdate, the obsolete RFC 850 form,
// the asctime form), names in any case; the day is captured. libcurl reads
// the date, but it also takes looser text (other zones, no weekday, trailing
// words) and rolls a day past the end of its month into the next month, so
// the form is checked first and the day after.
const RE2& httpDateForm() {
    static const std::string day = "(?i:mon|tue|wed|thu|fri|sat|sun)";
    static const std::string longDay = "(?i:monday|tuesday|wednesday|thursday|friday|saturday|sunday)";
    static const std::string month = "(?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)";
    static const std::string time = "(?:[01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]";
    static const RE2 form(day + ", ([0-9]{2}) " + month + " [0-9]{4} " + time + " GMT|" +  //
                          longDay + ", ([0-9]{2})-" + month + "-[0-9]{2} " + time + " GMT|" +  //
                          day + " " + month + " ( [0-9]|[0-9]{2}) " + time + " [0-9]{4}");
    return form;
}

std::optional<base::WallTime> httpDate(std::string_view text) {
    std::string imfDay, rfc850Day, asctimeDay;
    if (!RE2::FullMatch(text, httpDateForm(), &imfDay, &rfc850Day, &asctimeDay)) return std::nullopt;
    auto curl = curlApi();
    if (!curl.ok()) return std::nullopt;
    const time_t when = (*curl)->getdate(std::string(text).c_str(), nullptr);
    if (when == -1) return std::nullopt;
    std::tm civil{};
    if (!::gmtime_r(&when, &civil)) return std::nullopt;
    const std::string day = imfDay + rfc850Day + asctimeDay;
    if (civil.tm_mday != std::stoi(day)) return std::nullopt;  // no such day in that month
    return std::chrono::system_clock::from_time_t(when);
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
