// Helpers for the screen frame tests: a patterned grid, readable pictures of
// a screen region, and a key script that remembers the screen at each read.
#pragma once

#include <string>
#include <vector>

#include "screen/grid.h"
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

// A key script that copies the grid each time a key is read, so a test can
// look at what stood on the screen while the program waited.
class WatchedKeys : public ScriptedKeys {
 public:
  WatchedKeys(const Grid& grid, std::vector<Key> keys) : ScriptedKeys(std::move(keys)), grid_(grid) {}
  Key ReadKey() override {
    seen_.push_back(grid_);
    return ScriptedKeys::ReadKey();
  }
  // The grid as it stood at read n (from 0).
  const Grid& seen(size_t n) const { return seen_.at(n); }
  size_t seen_count() const { return seen_.size(); }

 private:
  const Grid& grid_;
  std::vector<Grid> seen_;
};

}  // namespace kostep::screen::testing
