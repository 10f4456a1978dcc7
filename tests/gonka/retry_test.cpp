#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gonka/retry.hpp"

namespace kov::gonka {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(GonkaRetryAfter, ReadsSecondsAndTheThreeHttpDateForms) {
    const base::WallTime now = base::fromUnixMillis(1'735'689'600'000);  // Wed, 01 Jan 2025 00:00:00 GMT
    struct Case {
        std::string value;
        nanoseconds wait;
    };
    const std::vector<Case> cases = {
        {"2", 2s},
        {"  7 ", 7s},
        {"+3", 3s},
        {"0", 0s},
        {"-0", 0s},
        {"-5", 0s},
        {"1.5", 0s},
        {"5s", 0s},
        {"soon", 0s},
        {"", 0s},
        {"Wed, 01 Jan 2025 00:01:30 GMT", 90s},
        {"wed, 01 JAN 2025 00:01:30 GMT", 90s},
        {"Wednesday, 01-Jan-25 00:02:00 GMT", 120s},
        {"Wed Jan  1 00:00:10 2025", 10s},
        {"Wed Jan 15 00:00:00 2025", 14 * 24h},
        {"Thu, 01 Jan 2026 00:00:00 GMT", 365 * 24h},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},      // in the past
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0s},     // two-digit year of the last century
        {"Wed, 01 Jan 2025 00:00:00 GMT", 0s},      // now is not the future
        {"Fri, 31 Feb 2025 00:00:00 GMT", 0s},      // no such day, not rolled into March
        {"Sat, 29 Feb 2025 00:00:00 GMT", 0s},
        {"Tue, 29 Feb 2028 00:00:00 GMT", 1154 * 24h},  // a leap day
        {"Tuesday, 01-Jan-69 00:00:00 GMT", 16071 * 24h},  // two-digit years up to 70 are this century
        {"Friday, 01-Jan-71 00:00:00 GMT", 0s},            // 1971
        {"Wed, 01 Jan 2025 24:00:00 GMT", 0s},
        {"Wed, 01 Jan 2025 00:01:60 GMT", 0s},
        {"Wed, 01 Jan 2025 00:01:30 gmt", 0s},
        {"Wed, 01 Jan 2025 00:01:30 +0000", 0s},
        {"Wed, 01 Jan 2025 00:01:30", 0s},
        {"Wed, 01 Jan 2025 00:01:30 UTC", 0s},      // HTTP dates are GMT
        {"Wed, 01 Jan 2025 00:01:30 GMT junk", 0s},
        {"01 Jan 2025 00:01:30 GMT", 0s},
        {"99999999999999999999", nanoseconds::max()},  // held, not wrapped
    };
    for (const auto& c : cases) EXPECT_EQ(retryAfter(c.value, now), c.wait) << '"' << c.value << '"';
}

TEST(GonkaBackoff, DoublesFromOneSecond) {
    EXPECT_EQ(backoff(0), 1s);
    EXPECT_EQ(backoff(1), 2s);
    EXPECT_EQ(backoff(2), 4s);
    EXPECT_EQ(backoff(10), 1024s);
    EXPECT_EQ(backoff(40), nanoseconds::max());
}

}  // namespace
}  // namespace kov::gonka
