// How long to wait before the next attempt.
#pragma once

#include <chrono>
#include <string_view>

#include "base/clock.hpp"

namespace kov::gonka {

// The wait a Retry-After header asks for: whole seconds (a base-10 integer at
// or above 0, sign allowed), or the time from now until an HTTP-date in the
// future (IMF-fixdate, the obsolete RFC 850 form, the asctime form; a
// two-digit year up to 70 is 20xx, a later one 19xx). Zero for anything
// else. Values too large to hold are held at the largest duration.
std::chrono::nanoseconds retryAfter(std::string_view value, base::WallTime now);

// 2^i seconds: 1 s, 2 s, 4 s, ... held at the largest duration.
std::chrono::nanoseconds backoff(int i);

}  // namespace kov::gonka
