// Keys as the program's screens see them: a character key carries its
// code-page-437 code (0..255); every other key has a code of its own.
#pragma once

#include <cstdint>
#include <string>

namespace kostep::screen {

using Key = int32_t;

namespace key {

inline constexpr Key kNone = -1;

// Character keys: the CP437 code, 0..255.
constexpr Key Char(uint8_t c) { return c; }
constexpr bool IsChar(Key k) { return k >= 0 && k <= 255; }

enum : Key {
  kEsc = 0x100,
  kEnter,
  kBackspace,
  kTab,
  kShiftTab,
  kIns,
  kDel,
  kUp,
  kDown,
  kLeft,
  kRight,
  kPgUp,
  kPgDn,
  kHome,
  kEnd,
  kCtrlPgUp,
  kCtrlPgDn,
  kCtrlEsc,
  kCtrlEnter,
  kCtrlLeft,
  kCtrlRight,
  kCtrlHome,
  kCtrlEnd,
  kCtrlBackslash,
  kShiftSpace,
  kKeypadPlus,  // the numeric keypad's keys, distinct from the main keyboard's
  kKeypadMinus,
  kKeypadStar,
  kKeypadEnter,
  kCtrlBreak,
  kF1 = 0x140,  // kF1 + 0 .. kF1 + 9 are F1..F10
  kF10 = kF1 + 9,
};

constexpr Key F(int n) { return kF1 + (n - 1); }
// Ctrl with a letter or other code (kitty/xterm forms and C0 bytes that
// have no meaning of their own), e.g. Ctrl(u'X').
constexpr Key Ctrl(int code) { return 0x10000 + code; }
constexpr bool IsCtrl(Key k) { return k >= 0x10000 && k < 0x20000; }
// Alt with a character (ESC + letter, CSI cp;3u ...), e.g. Alt('x').
constexpr Key Alt(int code) { return 0x20000 + code; }
constexpr bool IsAlt(Key k) { return k >= 0x20000 && k < 0x30000; }

}  // namespace key

// "Enter", "Ctrl-PgDn", "'a'", "Alt-X" ... for tests and diagnostics.
std::string KeyName(Key k);

}  // namespace kostep::screen
