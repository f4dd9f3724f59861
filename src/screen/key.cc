// Names of keys for tests and diagnostics; never used to decide behaviour.
#include "screen/key.h"

#include <cstdio>

namespace kostep::screen {
namespace {

// At least two digits, more when the code needs them: 7 gives 0x07, 0x14A gives 0x14A. The longest
// result, eight digits, fits the buffer.
std::string Hex(int code) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "0x%02X", code);
  return buf;
}

// A code carried by Ctrl(...) or Alt(...): a printable character as itself
// (letters upper-cased), anything else in hex.
std::string CodeName(int code) {
  // Alt('x') and Alt('X') are different keys but share the name Alt-X.
  if (code >= 'a' && code <= 'z') return std::string(1, static_cast<char>(code - 'a' + 'A'));
  // A blank is left out, since it would be invisible at the end of a name; it becomes 0x20.
  if (code > 0x20 && code < 0x7F) return std::string(1, static_cast<char>(code));
  return Hex(code);
}

// The keys with names of their own.
struct NamedKey {
  Key key;
  const char* name;
};
// A key in the enum that is neither here nor in F1..F10 gets the Key(0x...) fallback from KeyName.
constexpr NamedKey kNamedKeys[] = {
    {key::kNone, "None"},
    {key::kEsc, "Esc"},
    {key::kEnter, "Enter"},
    {key::kBackspace, "Backspace"},
    {key::kTab, "Tab"},
    {key::kShiftTab, "Shift-Tab"},
    {key::kIns, "Ins"},
    {key::kDel, "Del"},
    {key::kUp, "Up"},
    {key::kDown, "Down"},
    {key::kLeft, "Left"},
    {key::kRight, "Right"},
    {key::kPgUp, "PgUp"},
    {key::kPgDn, "PgDn"},
    {key::kHome, "Home"},
    {key::kEnd, "End"},
    {key::kCtrlPgUp, "Ctrl-PgUp"},
    {key::kCtrlPgDn, "Ctrl-PgDn"},
    {key::kCtrlEsc, "Ctrl-Esc"},
    {key::kCtrlEnter, "Ctrl-Enter"},
    {key::kCtrlLeft, "Ctrl-Left"},
    {key::kCtrlRight, "Ctrl-Right"},
    {key::kCtrlHome, "Ctrl-Home"},
    {key::kCtrlEnd, "Ctrl-End"},
    {key::kCtrlBackslash, "Ctrl-Backslash"},
    {key::kShiftSpace, "Shift-Space"},
    {key::kKeypadPlus, "Keypad-Plus"},
    {key::kKeypadMinus, "Keypad-Minus"},
    {key::kKeypadStar, "Keypad-Star"},
    {key::kKeypadEnter, "Keypad-Enter"},
    {key::kCtrlBreak, "Ctrl-Break"},
};

}  // namespace

std::string KeyName(Key k) {
  for (const NamedKey& named : kNamedKeys)
    if (named.key == k) return named.name;
  if (key::IsChar(k)) {
    if (k >= 0x20 && k < 0x7F) return std::string("'") + static_cast<char>(k) + "'";
    return "Char(" + Hex(k) + ")";
  }
  if (k >= key::kF1 && k <= key::kF10) return "F" + std::to_string(k - key::kF1 + 1);
  if (key::IsCtrl(k)) return "Ctrl-" + CodeName(k - key::Ctrl(0));
  if (key::IsAlt(k)) {
    const int code = k - key::Alt(0);
    // Undoes the masking of AltCtrl: AltCtrl('X') carries 0x18, and 0x18 + 0x40 is 'X', giving
    // Alt-Ctrl-X.
    if (code < 0x20) return "Alt-Ctrl-" + CodeName(code + 0x40);
    return "Alt-" + CodeName(code);
  }
  if (key::IsModified(k)) {
    const int mods = key::ModifiedMods(k);
    std::string name;
    if (mods & key::kModCtrl) name += "Ctrl-";
    if (mods & key::kModAlt) name += "Alt-";
    if (mods & key::kModShift) name += "Shift-";
    // The base lies in 0x100..0x10FF, below the modified range, so the recursion goes one level
    // deep. Modified(kUp, kModCtrl) is 0x34007: modifiers 4, base 0x107, hence Ctrl-Up.
    return name + KeyName(key::ModifiedBase(k));
  }
  // Codes in the gaps between ranges end here, such as 0x14A just after F10.
  return "Key(" + Hex(k) + ")";
}

}  // namespace kostep::screen
