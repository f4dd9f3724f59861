// Helpers for the screen tests: a patterned grid, readable pictures of a
// screen region, a key script that remembers the screen at each read, and
// keys by name and by character.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "screen/grid.h"
#include "screen/key.h"
#include "screen/key_source.h"

namespace kostep::screen::testing {

// Every cell gets a character and an attribute of its own, so a restore
// that misses or shifts a cell shows.
void FillPattern(Grid& grid);

// Rows top..top+rows-1, columns left..left+cols-1 as text lines joined by
// '\n', line characters drawn as ASCII: corners '+', double horizontal '=',
// double vertical '#', single horizontal '-', single vertical '|'.
std::string Picture(const Grid& grid, int top, int left, int rows, int cols);
// The attributes of the same region, two hex digits per cell.
std::string AttrPicture(const Grid& grid, int top, int left, int rows, int cols);

// A key script that copies the grid each time a key is read while keys
// remain, so a test can look at what stood on the screen while the program
// waited. Keys may be given at once or added later with Script().
class WatchedKeys : public ScriptedKeys {
 public:
  explicit WatchedKeys(const Grid& grid, std::vector<Key> keys = {})
      : ScriptedKeys(std::move(keys)), grid_(grid) {}
  Key ReadKey() override {
    if (remaining() > 0) seen_.push_back(grid_);
    return ScriptedKeys::ReadKey();
  }
  void Script(const std::vector<Key>& keys) {
    for (Key k : keys) Push(k);
  }
  // The grid at every read so far, and at read n (from 0).
  const std::vector<Grid>& seen() const { return seen_; }
  const Grid& seen(size_t n) const { return seen_.at(n); }
  size_t seen_count() const { return seen_.size(); }

 private:
  const Grid& grid_;
  std::vector<Grid> seen_;
};

// The names of keys, each followed by a blank (for test traces).
std::string Names(const std::vector<Key>& keys);

// The key of a character.
constexpr Key C(char c) { return key::Char(static_cast<uint8_t>(c)); }

}  // namespace kostep::screen::testing
