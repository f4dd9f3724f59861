// The browse window's static content and its list area operations.
#include "app/browse_screen.h"

#include <algorithm>

#include "screen/window.h"

namespace kostep::app {
namespace {

namespace line = screen::line;

// Writes text padded with blanks or cut to width, keeping attributes.
void PutFitted(screen::Grid& grid, int row, int col, int width, std::string_view text) {
  // The cell goes out at its full width, so a short text also wipes the rest of what stood there.
  std::string cell(static_cast<size_t>(width), ' ');
  std::copy_n(text.begin(), std::min(text.size(), cell.size()), cell.begin());
  grid.Put(row, col, cell);
}

}  // namespace

void OpenBrowseScreen(screen::Grid& grid) {
  using screen::kCols;
  using screen::kRows;
  // Must come first: it wipes the whole grid, and the later calls that give no attribute rely on
  // the colour set here.
  grid.Fill(1, 1, kRows, kCols, ' ', kBrowseAttr);

  // The double frame; the date field and the bottom texts interrupt it.
  const std::string top_line(kCols - 2, static_cast<char>(line::kDoubleHorizontal));
  grid.Put(1, 1, std::string(1, static_cast<char>(line::kDoubleTopLeft)));
  grid.Put(1, 2, top_line);
  grid.Put(1, kCols, std::string(1, static_cast<char>(line::kDoubleTopRight)));
  for (int r = 2; r < kRows; ++r) {
    grid.at(r, 1).ch = line::kDoubleVertical;
    grid.at(r, kCols).ch = line::kDoubleVertical;
  }
  grid.Put(kRows, 1, std::string(1, static_cast<char>(line::kDoubleBottomLeft)));
  grid.Put(kRows, 2, top_line);
  grid.Put(kRows, kCols, std::string(1, static_cast<char>(line::kDoubleBottomRight)));
  // The date field's cells stay blank until the first pass writes it.
  grid.Fill(kDateRow, kDateCol, 1, kDateWidth, ' ');

  grid.Put(2, 3, "Search:");
  // These three calls set colour only. Column 10 lies between the prompt and the search text, 24
  // is kStopCol, and 45 to 60 lead up to the title at 61.
  grid.SetAttr(2, 10, 1, kAccentAttr);
  grid.SetAttr(2, 24, 2, kAccentAttr);
  grid.SetAttr(2, 45, 16, kAccentAttr);
  grid.Put(2, 61, kTitle, kAccentAttr);

  // These columns are written out by hand. The static_assert in browse_screen.h checks the cells,
  // not these numbers, so change both together.
  grid.Put(4, 3, "Phone", kHeadAttr);
  grid.Put(4, 17, "St", kHeadAttr);
  grid.Put(4, 21, "City", kHeadAttr);
  grid.Put(4, 35, "Sysop", kHeadAttr);
  grid.Put(4, 52, "BBS Name & Specs.", kHeadAttr);

  // Written over the finished bottom border, which stays visible between the texts: the help fills
  // columns 3 to 33, the version 62 to 73, the code page 76 to 78.
  grid.Put(kRows, 3, kKeyHelpText);
  grid.Put(kRows, 62, kVersionText);
  grid.Fill(kRows, 74, 1, 2, ' ');
  grid.Put(kRows, 76, kCodePageText);

  grid.cursor_visible = false;
}

std::string FormatBrowseDate(const platform::DateTime& date) {
  // Clamping keeps month and day to two digits, so the text always fits its eight cells; a month
  // of 0 shows as 1.
  const int month = std::clamp(date.month, 1, 12);
  const int day = std::clamp(date.day, 1, 31);
  // The second modulo keeps a negative year in 0 to 99: -1 gives 99, and 2024 gives 24.
  const int year = ((date.year % 100) + 100) % 100;
  std::string out(kDateWidth, ' ');
  // Only the month drops its leading zero: 7 May 2024 becomes " 5/07/24".
  if (month >= 10) out[0] = static_cast<char>('0' + month / 10);
  out[1] = static_cast<char>('0' + month % 10);
  out[2] = '/';
  out[3] = static_cast<char>('0' + day / 10);
  out[4] = static_cast<char>('0' + day % 10);
  out[5] = '/';
  out[6] = static_cast<char>('0' + year / 10);
  out[7] = static_cast<char>('0' + year % 10);
  return out;
}

void WriteBrowseDate(screen::Grid& grid, const platform::DateTime& date) {
  grid.Put(kDateRow, kDateCol, FormatBrowseDate(date));
}

void WriteSearchText(screen::Grid& grid, std::string_view text) {
  PutFitted(grid, kSearchRow, kSearchCol, kSearchWidth, text);
}

void WriteListRow(screen::Grid& grid, int n, std::string_view phone, std::string_view state,
                  std::string_view city, std::string_view sysop, std::string_view name) {
  // The columns come from the cell constants, so a row written here stays in line with the field
  // widths of the record.
  const int row = ListScreenRow(n);
  PutFitted(grid, row, kPhoneCell.col, kPhoneCell.width, phone);
  PutFitted(grid, row, kStateCell.col, kStateCell.width, state);
  PutFitted(grid, row, kCityCell.col, kCityCell.width, city);
  PutFitted(grid, row, kSysopCell.col, kSysopCell.width, sysop);
  PutFitted(grid, row, kNameCell.col, kNameCell.width, name);
}

void BlankListArea(screen::Grid& grid) {
  grid.Fill(kListTop, kListLeft, kListRows, kListWidth, ' ');
}

// Frees list row 20 for the next record, which the caller writes with WriteListRow.
void ScrollListUp(screen::Grid& grid) {
  grid.Scroll(kListTop, kListLeft, kListRows, kListWidth, 1);
}

// The negative count moves the lines down and frees list row 1.
void ScrollListDown(screen::Grid& grid) {
  grid.Scroll(kListTop, kListLeft, kListRows, kListWidth, -1);
}

}  // namespace kostep::app
