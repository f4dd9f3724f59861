// The browse window: its static content, the date field, the search text
// and the list area's rows. Writes only to a Grid; knows nothing of files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "screen/grid.h"
#include "storage/declaration.h"

namespace kostep::app {

// Colours of the browse window.
inline constexpr uint8_t kBrowseAttr = 0x1E;  // Yellow on Blue
inline constexpr uint8_t kAccentAttr = 0x1C;  // Light Red on Blue
inline constexpr uint8_t kHeadAttr = 0x1F;    // White on Blue

// The date field in the top border.
inline constexpr int kDateRow = 1, kDateCol = 71, kDateWidth = 8;
// The search text, and the zero-width stops just after it.
// The search text is typed into PHONE: it is as wide as that field.
inline constexpr int kSearchRow = 2, kSearchCol = 11,
                     kSearchWidth = storage::kBbsFields[storage::kBbsPhone].width;
inline constexpr int kStopRow = 2, kStopCol = 24;
// The list area: list row n (1..20) is screen row kListTop + n - 1.
inline constexpr int kListTop = 5, kListLeft = 3, kListRows = 20, kListWidth = 77;

inline constexpr std::string_view kTitle = "Quombert BBS List";
// The texts in the bottom border: 31, 12 and 3 characters wide.
inline constexpr std::string_view kKeyHelpText = " Ins Add  Enter Edit  Del Erase";
inline constexpr std::string_view kVersionText = " KOSTEP 1.0 ";
inline constexpr std::string_view kCodePageText = "437";
static_assert(kKeyHelpText.size() == 31);
static_assert(kVersionText.size() == 12);
static_assert(kCodePageText.size() == 3);

// Columns and widths of the five cells of a list row.
struct ListCell {
  int col;
  int width;
};
// A cell as wide as field f of the record, one blank column after cell.
constexpr ListCell CellAfter(ListCell cell, storage::BbsFieldNumber f) {
  return {cell.col + cell.width + 1, storage::kBbsFields[f].width};
}
inline constexpr ListCell kPhoneCell{kListLeft, storage::kBbsFields[storage::kBbsPhone].width};
inline constexpr ListCell kStateCell = CellAfter(kPhoneCell, storage::kBbsState);
inline constexpr ListCell kCityCell = CellAfter(kStateCell, storage::kBbsCity);
inline constexpr ListCell kSysopCell = CellAfter(kCityCell, storage::kBbsSysop);
inline constexpr ListCell kNameCell = CellAfter(kSysopCell, storage::kBbsName);
// The column heads and the frame stand where these widths put the cells:
// the five cells and their four blank columns fill the list area exactly.
static_assert(kStateCell.col == 17 && kCityCell.col == 21 && kSysopCell.col == 35 &&
                  kNameCell.col == 52,
              "the column heads stand at 3, 17, 21, 35 and 52");
static_assert(kNameCell.col + kNameCell.width == kListLeft + kListWidth,
              "the list cells fill the list area up to the right frame");
static_assert(kSearchCol + kSearchWidth == kStopCol, "the stops follow the search text");

// Every cell a blank in Yellow on Blue, then the frame, prompt, title,
// column heads and bottom texts; the cursor hidden. The date, the search
// text and the list are written by the browse afterwards.
void OpenBrowseScreen(screen::Grid& grid);

// m/dd/yy with a blank for a one-digit month: "12/25/89", " 5/07/89".
std::string FormatBrowseDate(const platform::DateTime& date);
void WriteBrowseDate(screen::Grid& grid, const platform::DateTime& date);

// The 13 cells of the search text; text is padded or cut to 13.
void WriteSearchText(screen::Grid& grid, std::string_view text);

// Screen row of list row n.
constexpr int ListScreenRow(int n) { return kListTop + n - 1; }

// Writes the five cells of list row n; each text is padded or cut to its
// cell. Columns 16, 20, 34 and 51 are not touched; attributes are kept.
void WriteListRow(screen::Grid& grid, int n, std::string_view phone, std::string_view state,
                  std::string_view city, std::string_view sysop, std::string_view name);
// Every cell of the list area becomes a blank; attributes are kept.
void BlankListArea(screen::Grid& grid);
// Moves the list area by one line (up: row 24 becomes blank; down: row 5
// does), recording a scroll hint for the renderer.
void ScrollListUp(screen::Grid& grid);
void ScrollListDown(screen::Grid& grid);

}  // namespace kostep::app
