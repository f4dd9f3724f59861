// The program's one beep: 150 Hz for 16 hundredths of a second, timed in
// whole 55 ms clock ticks rounded down, so two ticks (110 ms).
#pragma once

#include "screen/key_source.h"

namespace kostep::screen {

inline constexpr int kBeepHz = 150;
inline constexpr int kBeepMs = 110;

inline void Beep(KeySource& keys) { keys.Beep(kBeepHz, kBeepMs); }

}  // namespace kostep::screen
