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
// Alt with a Ctrl letter (ESC + a control byte, CSI x;7u ...): Alt with the
// letter's control character, e.g. AltCtrl('X').
constexpr Key AltCtrl(int letter) { return Alt(letter & 0x1F); }

// Modifier bits of a modified key (the terminal's own bit values).
inline constexpr int kModShift = 1, kModAlt = 2, kModCtrl = 4;
// One of the keys above (Up, Ins, Home, Enter ...) pressed with modifiers
// that make it a key of its own, e.g. Modified(kUp, kModCtrl) for Ctrl-Up
// or Modified(kHome, kModAlt) for Alt-Home. No screen acts on one: every
// stop answers it with the beep. (The Ctrl forms that have names of their
// own, Ctrl-PgDn, Ctrl-Left ..., are those keys, not modified ones.)
constexpr Key Modified(Key base, int mods) {
  return 0x30000 + ((mods & 7) << 12) + ((base - kEsc) & 0xFFF);
}
constexpr bool IsModified(Key k) { return k >= 0x30000 && k < 0x38000; }
constexpr Key ModifiedBase(Key k) { return kEsc + (k & 0xFFF); }
constexpr int ModifiedMods(Key k) { return (k >> 12) & 7; }

// The character a key types: a character key's own code, and a blank for
// Shift-Space; -1 for every other key.
constexpr int TypedCharacter(Key k) {
  if (IsChar(k)) return k;
  if (k == kShiftSpace) return ' ';
  return -1;
}

}  // namespace key

// "Enter", "Ctrl-PgDn", "'a'", "Alt-X" ... for tests and diagnostics.
std::string KeyName(Key k);

}  // namespace kostep::screen
