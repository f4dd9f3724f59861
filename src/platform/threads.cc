// The threads setting.
#include "platform/threads.h"

#include <algorithm>
#include <cstdlib>

namespace kostep::platform {

// Reads the environment on each call; text atoi makes 0 of, such as "abc", and an unknown core
// count (0, raised to 1) are both covered.
int ThreadsSetting() {
  if (const char* s = std::getenv("KOSTEP_THREADS"); s != nullptr && *s != '\0') {
    const int n = std::atoi(s);
    if (n > 0) return std::min(n, 64);
  }
  return static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 8));
}

}  // namespace kostep::platform
