#include "util/clock.h"

#include <fmt/format.h>

namespace util {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = floor<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns - day};
  const auto frac = hms.subseconds().count();

  std::string fraction;
  if (frac % 1'000'000 == 0 && frac != 0) fraction = fmt::format(".{:03}", frac / 1'000'000);
  else if (frac % 1'000 == 0 && frac != 0) fraction = fmt::format(".{:06}", frac / 1'000);
  else if (frac != 0) fraction = fmt::format(".{:09}", frac);

  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), fraction);
}

}  // namespace util
