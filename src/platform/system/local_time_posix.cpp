#include <ctime>

#include "platform/system/local_time.h"

namespace kestrom::platform {

int64_t LocalMidnight(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return unix;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // let mktime decide for midnight itself
  std::time_t midnight = std::mktime(&tm);
  if (midnight == static_cast<std::time_t>(-1)) return unix;
  return static_cast<int64_t>(midnight);
}

}  // namespace kestrom::platform
