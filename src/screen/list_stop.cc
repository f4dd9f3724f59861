// The list stop: the highlight bar, its key table and the blank-row rule.
#include "screen/list_stop.h"

#include <array>
#include <optional>

namespace kostep::screen {
namespace {

int ScreenRow(int n) { return ListStop::kFirstScreenRow + n - 1; }

// The cells under the bar, put back exactly when the bar leaves.
class SavedRow {
 public:
  SavedRow(Grid& grid, int n) : grid_(grid), row_(ScreenRow(n)) {
    for (int i = 0; i < ListStop::kWidth; ++i) cells_[i] = grid_.at(row_, ListStop::kLeft + i);
  }
  void Restore() {
    for (int i = 0; i < ListStop::kWidth; ++i) grid_.at(row_, ListStop::kLeft + i) = cells_[i];
  }

 private:
  Grid& grid_;
  int row_;
  std::array<Cell, ListStop::kWidth> cells_;
};

// What a key that moves the bar does at the edge it runs into.
enum class Edge { kComplete, kMoveBack };

// Moves the bar one row at a time in `dir` (-1 up, +1 down) until it is on
// a row that is not blank; at the top or bottom row the key's edge action
// applies instead, and n stays on that edge row.
std::optional<Edge> Move(const Grid& grid, int& n, int dir, Edge edge) {
  const int edge_row = dir < 0 ? 1 : ListStop::kListRows;
  for (;;) {
    if (n == edge_row) return edge;
    n += dir;
    if (!ListStop::RowIsBlank(grid, n)) return std::nullopt;
  }
}

// Home and End: the bar jumps to an end row, then passes blank rows as the
// move in `dir` would.
std::optional<Edge> Jump(const Grid& grid, int& n, int to, int dir, Edge edge) {
  n = to;
  if (!ListStop::RowIsBlank(grid, n)) return std::nullopt;
  return Move(grid, n, dir, edge);
}

bool CompletesList(Key k) {
  // The character keys, Shift-Space (a blank) among them.
  if (const int c = key::TypedCharacter(k); c >= 0) return c >= 32;
  switch (k) {
    case key::kEnter:
    case key::kBackspace:
    case key::kPgUp:
    case key::kPgDn:
    case key::kIns:
    case key::kDel:
    case key::kCtrlPgUp:
    case key::kCtrlPgDn:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ListStop::RowIsBlank(const Grid& grid, int n) {
  const int row = ScreenRow(n);
  for (int c = kLeft; c < kLeft + kWidth; ++c) {
    if (grid.at(row, c).ch != ' ') return false;
  }
  return true;
}

Completion ListStop::Run(InputStops& stops) {
  Grid& grid = stops.grid();
  int n = current_row_;
  if (n < 1 || n > kListRows) n = 1;
  if (RowIsBlank(grid, n)) {
    n = 1;
    while (n <= kListRows && RowIsBlank(grid, n)) ++n;
    // An empty page: the browse offers the add form without a key.
    if (n > kListRows) return Completion::kForward;
  }

  for (;;) {
    SavedRow saved(grid, n);
    if (!stops.auto_completion()) {
      grid.SetAttr(ScreenRow(n), kLeft, kWidth, kBarAttr);
      grid.cursor_visible = true;  // in the search text, where the browse put it
    }
    KeyWait wait = stops.WaitKey();
    saved.Restore();

    std::optional<Edge> edge;
    const Key k = wait.key;
    if (wait.terminating || CompletesList(k)) {
      edge = Edge::kComplete;
    } else {
      switch (k) {
        case key::kUp:
          edge = Move(grid, n, -1, Edge::kComplete);
          break;
        case key::kDown:
        case key::kTab:
        case key::kRight:  // one column: the column move does nothing, then Tab
          edge = Move(grid, n, +1, Edge::kComplete);
          break;
        case key::kShiftTab:
        case key::kLeft:
          edge = Move(grid, n, -1, Edge::kMoveBack);
          break;
        case key::kHome:
          edge = Jump(grid, n, 1, +1, Edge::kComplete);
          break;
        case key::kEnd:
          edge = Jump(grid, n, kListRows, -1, Edge::kMoveBack);
          break;
        case key::kEsc:
          edge = Edge::kMoveBack;
          break;
        default:
          stops.Beep();
          break;
      }
    }
    if (edge == Edge::kComplete) {
      current_row_ = n;
      return Completion::kForward;
    }
    if (edge == Edge::kMoveBack) return Completion::kToPreviousStop;
  }
}

int AddListStop(InputStops& stops, int& current_row) {
  return stops.AddCustom(
      [list = ListStop(current_row)](InputStops& s) mutable { return list.Run(s); });
}

}  // namespace kostep::screen
