// Names of keys for tests and diagnostics; never used to decide behaviour.
#include "screen/key.h"

#include <cstdio>

namespace kostep::screen {
namespace {

std::string Hex(int code) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "0x%02X", code);
  return buf;
}

// A code carried by Ctrl(...) or Alt(...): a printable character as itself
// (letters upper-cased), anything else in hex.
std::string CodeName(int code) {
  if (code >= 'a' && code <= 'z') return std::string(1, static_cast<char>(code - 'a' + 'A'));
  if (code > 0x20 && code < 0x7F) return std::string(1, static_cast<char>(code));
  return Hex(code);
}

}  // namespace

std::string KeyName(Key k) {
  switch (k) {
    case key::kNone:
      return "None";
    case key::kEsc:
      return "Esc";
    case key::kEnter:
      return "Enter";
    case key::kBackspace:
      return "Backspace";
    case key::kTab:
      return "Tab";
    case key::kShiftTab:
      return "Shift-Tab";
    case key::kIns:
      return "Ins";
    case key::kDel:
      return "Del";
    case key::kUp:
      return "Up";
    case key::kDown:
      return "Down";
    case key::kLeft:
      return "Left";
    case key::kRight:
      return "Right";
    case key::kPgUp:
      return "PgUp";
    case key::kPgDn:
      return "PgDn";
    case key::kHome:
      return "Home";
    case key::kEnd:
      return "End";
    case key::kCtrlPgUp:
      return "Ctrl-PgUp";
    case key::kCtrlPgDn:
      return "Ctrl-PgDn";
    case key::kCtrlEsc:
      return "Ctrl-Esc";
    case key::kCtrlEnter:
      return "Ctrl-Enter";
    case key::kCtrlLeft:
      return "Ctrl-Left";
    case key::kCtrlRight:
      return "Ctrl-Right";
    case key::kCtrlHome:
      return "Ctrl-Home";
    case key::kCtrlEnd:
      return "Ctrl-End";
    case key::kCtrlBackslash:
      return "Ctrl-Backslash";
    case key::kShiftSpace:
      return "Shift-Space";
    case key::kKeypadPlus:
      return "Keypad-Plus";
    case key::kKeypadMinus:
      return "Keypad-Minus";
    case key::kKeypadStar:
      return "Keypad-Star";
    case key::kKeypadEnter:
      return "Keypad-Enter";
    case key::kCtrlBreak:
      return "Ctrl-Break";
    default:
      break;
  }
  if (key::IsChar(k)) {
    if (k >= 0x20 && k < 0x7F) return std::string("'") + static_cast<char>(k) + "'";
    return "Char(" + Hex(k) + ")";
  }
  if (k >= key::kF1 && k <= key::kF10) return "F" + std::to_string(k - key::kF1 + 1);
  if (key::IsCtrl(k)) return "Ctrl-" + CodeName(k - key::Ctrl(0));
  if (key::IsAlt(k)) {
    const int code = k - key::Alt(0);
    if (code < 0x20) return "Alt-Ctrl-" + CodeName(code + 0x40);
    return "Alt-" + CodeName(code);
  }
  if (key::IsModified(k)) {
    const int mods = key::ModifiedMods(k);
    std::string name;
    if (mods & key::kModCtrl) name += "Ctrl-";
    if (mods & key::kModAlt) name += "Alt-";
    if (mods & key::kModShift) name += "Shift-";
    return name + KeyName(key::ModifiedBase(k));
  }
  return "Key(" + Hex(k) + ")";
}

}  // namespace kostep::screen
