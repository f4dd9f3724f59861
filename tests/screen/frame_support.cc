// Helpers for the screen tests.
#include "frame_support.h"

#include <cstdio>

namespace kostep::screen::testing {

// Both values are computed from the position, so a shifted copy gives itself away: (1, 1) gets 'i'
// and 0x30, (1, 2) gets 'j' and 0x41, and (2, 1) gets 'p' and 0x4F. Letters repeat every 26
// columns, but the attributes within a row are all different. The cursor is set as well, so tests
// can see whether code under test changes it.
void FillPattern(Grid& grid) {
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c)
      grid.at(r, c) = Cell{static_cast<uint8_t>('a' + (r * 7 + c) % 26),
                           static_cast<uint8_t>((r * 31 + c * 17) & 0xFF)};
  grid.cursor_row = 7;
  grid.cursor_col = 33;
  grid.cursor_visible = true;
  grid.cursor_shape = CursorShape::kBlock;
}

std::string Picture(const Grid& grid, int top, int left, int rows, int cols) {
  std::string out;
  for (int r = top; r < top + rows; ++r) {
    // The break goes before each row but the first, so the picture has no newline at its end and
    // expected strings must not have one.
    if (r > top) out += '\n';
    for (int c = left; c < left + cols; ++c) {
      uint8_t ch = grid.at(r, c).ch;
      switch (ch) {
        case 0xC9:
        case 0xBB:
        case 0xC8:
        case 0xBC:
        case 0xDA:
        case 0xBF:
        case 0xC0:
        case 0xD9:
          out += '+';
          break;
        case 0xCD:
          out += '=';
          break;
        case 0xBA:
          out += '#';
          break;
        case 0xC4:
          out += '-';
          break;
        case 0xB3:
          out += '|';
          break;
        // Other characters pass unchanged, so a '+' written as text looks the same in the picture
        // as a frame corner.
        default:
          out += static_cast<char>(ch);
      }
    }
  }
  return out;
}

std::string AttrPicture(const Grid& grid, int top, int left, int rows, int cols) {
  std::string out;
  for (int r = top; r < top + rows; ++r) {
    if (r > top) out += '\n';
    for (int c = left; c < left + cols; ++c) {
      // Two hex digits and the terminating zero need three bytes, so an 8-bit attribute fits.
      char buf[4];
      (void)std::snprintf(buf, sizeof buf, "%02X", grid.at(r, c).attr);
      out += buf;
    }
  }
  return out;
}

std::string Names(const std::vector<Key>& keys) {
  std::string out;
  for (Key k : keys) out += KeyName(k) + " ";
  return out;
}

}  // namespace kostep::screen::testing
