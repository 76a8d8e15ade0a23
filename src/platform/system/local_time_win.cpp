#include <ctime>

#include "platform/system/local_time.h"

namespace kestrom::platform {

int64_t LocalMidnight(int64_t unix) {
  __time64_t t = static_cast<__time64_t>(unix);
  std::tm tm{};
  if (_localtime64_s(&tm, &t) != 0) return unix;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // let mktime decide for midnight itself
  __time64_t midnight = _mktime64(&tm);
  if (midnight == -1) return unix;
  return static_cast<int64_t>(midnight);
}

}  // namespace kestrom::platform
