#pragma once
// The wall clock as an injectable function, and the UTC time text the mirror compares with.

#include <chrono>
#include <functional>
#include <string>

namespace util {

using SysTime = std::chrono::system_clock::time_point;

// Injectable "now".
using Clock = std::function<SysTime()>;
inline Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

// RFC 3339 in UTC with the offset written "+00:00": "2024-03-01T08:15:00+00:00"; a fraction
// only when the sub-second part is not zero, in 3, 6 or 9 digits, the fewest that show it exactly.
std::string rfc3339_utc(SysTime t);

}  // namespace util
