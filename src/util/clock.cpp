#include "util/clock.h"

#include "util/local_time.h"

namespace util {

std::string rfc3339_utc(SysTime t) { return rfc3339(LocalDateTime{t, std::chrono::seconds{0}}); }

}  // namespace util
