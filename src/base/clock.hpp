// Injectable wall clocks: tests replace them to control time without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kov::base {

using WallTime = std::chrono::system_clock::time_point;
using Clock = std::function<WallTime()>;

inline WallTime systemNow() { return std::chrono::system_clock::now(); }

inline int64_t unixMillis(WallTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline WallTime fromUnixMillis(int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

}  // namespace kov::base
