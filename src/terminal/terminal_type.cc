// The terminal type check: the compiled terminfo format read just far
// enough to find the hardcopy flag and the cursor_address string.
#include "terminal/terminal_type.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kostep::terminal {
namespace {

// The magic is the entry's first two bytes, low byte first: 0432 is 0x011A and is stored as 1A 01.
// It only decides how wide one number is; the string offsets take two bytes in both formats.
constexpr int kLegacyMagic = 0432;     // 16-bit numbers
constexpr int kExtendedMagic = 01036;  // 32-bit numbers
constexpr int kHeaderSize = 12;
constexpr int kHardcopyFlag = 7;    // "hc" among the booleans
constexpr int kCursorAddress = 10;  // "cup" among the strings
// A cap on what ReadEntry takes from one file. A longer file is cut at 65536 bytes, not refused.
constexpr size_t kMaxEntry = 1 << 16;

// Low byte first on any host. The casts keep a char of 0x80 or above from being sign-extended.
// Nothing is bounds-checked here: the caller must know that at + 1 is inside b.
int U16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}
// Turns 0xFFFF into -1, so that a negative count or an absent string shows as a value below zero.
int S16(std::string_view b, size_t at) { return static_cast<int16_t>(U16(b, at)); }

// Types that are known to have no cursor addressing, for systems without
// a terminfo database.
bool KnownWithoutCursor(std::string_view term) {
  for (std::string_view t : {"dumb", "unknown", "glasstty", "lpr", "printer", "tty33"}) {
    if (term == t) return true;
  }
  return false;
}

// The bytes of the first file found for term in dir, or an empty string. The term must not be
// empty, since its first character names the subfolder.
std::string ReadEntry(const std::string& dir, std::string_view term) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<uint8_t>(term[0]);
  // The subfolder is the first character itself or its code in hex: xterm is looked for as
  // x/xterm, then as 78/xterm.
  for (const std::string& sub :
       {std::string(1, term[0]), std::string{kHex[c >> 4], kHex[c & 15]}}) {
    std::string path = dir;
    path.append("/").append(sub).append("/").append(term);
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string bytes;
    bytes.resize(kMaxEntry);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer ends the read early with the stream in a failed state, so the
    // length comes from gcount and not from the stream's state.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  }
  return {};
}

}  // namespace

// Walks the sections in file order (header, names, booleans, numbers, string offsets), adding up
// their sizes to reach the one offset it needs. The strings themselves are not read.
CursorAddressing CursorAddressingOf(std::string_view b) {
  if (b.size() < kHeaderSize) return CursorAddressing::kUnknown;
  const int magic = U16(b, 0);
  if (magic != kLegacyMagic && magic != kExtendedMagic) return CursorAddressing::kUnknown;
  const int names = S16(b, 2), bools = S16(b, 4), numbers = S16(b, 6), strings = S16(b, 8);
  if (names < 0 || bools < 0 || numbers < 0 || strings < 0) return CursorAddressing::kUnknown;
  size_t at = kHeaderSize + static_cast<size_t>(names);
  // A boolean takes one byte, so the flag's number is also its distance from the start of the
  // section.
  if (bools > kHardcopyFlag && at + kHardcopyFlag < b.size() && b[at + kHardcopyFlag] == 1) {
    return CursorAddressing::kNo;
  }
  at += static_cast<size_t>(bools);
  // With 20 bytes of names and 37 booleans, at is 12 + 20 + 37 = 69, and the numbers start at 70.
  if (at % 2 != 0) ++at;  // the numbers start on an even byte
  at += static_cast<size_t>(numbers) * (magic == kExtendedMagic ? 4 : 2);
  // A shorter offset table is valid: the strings past its end are absent, which is an answer and
  // not a damaged entry.
  if (strings <= kCursorAddress) return CursorAddressing::kNo;
  const size_t cup = at + size_t{2} * kCursorAddress;
  if (cup + 2 > b.size()) return CursorAddressing::kUnknown;
  // A negative offset marks a string that is absent (-1) or cancelled (-2).
  return S16(b, cup) >= 0 ? CursorAddressing::kYes : CursorAddressing::kNo;
}

// The folders are listed without a look at whether they exist; ReadEntry passes over those that
// hold no file for the type.
std::vector<std::string> TerminfoDirs() {
  static const char* const kSystem[] = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo",
                                        "/usr/lib/terminfo"};
  std::vector<std::string> dirs;
  if (const char* t = std::getenv("TERMINFO"); t != nullptr && t[0] != '\0') dirs.emplace_back(t);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    dirs.push_back(std::string(home) + "/.terminfo");
  }
  // The system folders go in once, at the first place that asks for them. TERMINFO_DIRS=a::b gives
  // a, the four system folders, b, and the call at the end then adds nothing.
  bool system_added = false;
  auto add_system = [&] {
    if (system_added) return;
    system_added = true;
    dirs.insert(dirs.end(), std::begin(kSystem), std::end(kSystem));
  };
  if (const char* list = std::getenv("TERMINFO_DIRS"); list != nullptr) {
    std::string_view rest(list);
    for (;;) {
      const size_t colon = rest.find(':');
      const std::string_view part = rest.substr(0, colon);
      if (part.empty()) {
        add_system();
      } else {
        dirs.emplace_back(part);
      }
      // Tested after the part is used, so a list that ends in a colon still yields its last, empty
      // part.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  add_system();
  return dirs;
}

// The first folder whose entry gives a clear yes or no decides. Unreadable bytes count as no
// entry, and the search goes on to the next folder.
std::string TerminalTypeProblem(const char* term, const std::vector<std::string>& dirs) {
  if (term == nullptr || term[0] == '\0') {
    return "TERM is not set; set it to the terminal's type (e.g. xterm-256color)";
  }
  const std::string_view name(term);
  std::string cannot = "TERM=" + std::string(name) +
                       " cannot place the cursor; run kostep in a full-screen terminal";
  if (name.find('/') != std::string_view::npos) return {};  // not a name to look up
  for (const std::string& dir : dirs) {
    const std::string entry = ReadEntry(dir, name);
    if (entry.empty()) continue;
    switch (CursorAddressingOf(entry)) {
      case CursorAddressing::kYes:
        return {};
      case CursorAddressing::kNo:
        return cannot;
      case CursorAddressing::kUnknown:
        break;
    }
  }
  // Reached only when no folder settled it; a type outside the built-in list gets the benefit of
  // the doubt.
  return KnownWithoutCursor(name) ? cannot : std::string();
}

}  // namespace kostep::terminal
