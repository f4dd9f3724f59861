// Reads the owner-string setting. The value itself never appears in a
// problem text, so it cannot leak into a report or a log.
#include "platform/owner.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kostep::platform {

// Finds the owner string in the environment or, only when the variable is unset, in a file, and
// checks both with the same rule. ReadOwnerSetting fills either owner or problem, so a caller can
// tell from owner alone whether it succeeded.
bool IsValidOwner(const std::string& s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

namespace {

// A relative or empty XDG_CONFIG_HOME is passed over in favour of HOME; "/cfg" gives
// "/cfg/kostep/owner".
std::string OwnerFilePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kostep/owner";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/kostep/owner";
}

constexpr const char kRule[] = "must be exactly six lower-case letters a-z";

}  // namespace

OwnerSetting ReadOwnerSetting() {
  OwnerSetting r;
  const std::string file = OwnerFilePath();
  if (const char* env = std::getenv("KOSTEP_OWNER"); env != nullptr) {
    const std::string value = env;
    if (IsValidOwner(value)) {
      r.owner = value;
    } else {
      r.problem = std::string("the owner string in KOSTEP_OWNER ") + kRule +
                  " (it may instead be set in " + file + ", with KOSTEP_OWNER unset)";
    }
    // A variable that is set but malformed, even empty, ends the search here; the file is not
    // tried.
    return r;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    r.problem = "no owner string: set KOSTEP_OWNER or write it to " + file;
    return r;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string value = ss.str();
  // Only the end is trimmed: "abcdef\r\n" passes, while a leading blank still fails the check.
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.pop_back();
  if (IsValidOwner(value)) {
    r.owner = value;
  } else {
    r.problem = "the owner string in " + file + " " + kRule + " (or set KOSTEP_OWNER)";
  }
  return r;
}

}  // namespace kostep::platform
