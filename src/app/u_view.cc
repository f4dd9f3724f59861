// U_VIEW, the update form: adds, changes or deletes the record in the
// buffer as ACTION asks, in a window laid over the browse.
#include <string_view>

#include "app/procedures.h"
#include "screen/field_entry.h"
#include "screen/key.h"
#include "screen/screen.h"
#include "screen/window.h"

namespace kostep::app {
namespace {

constexpr int kWindowRow = 7;
constexpr int kWindowCol = 21;
constexpr int kWindowRows = 10;
constexpr int kWindowCols = 40;
constexpr uint8_t kWindowAttr = 0x7E;  // Yellow on Light Gray
constexpr uint8_t kFrameAttr = 0x6F;   // White on Brown

constexpr int kMessageRow = 3;
constexpr int kMessageCol = 6;

constexpr std::string_view kAddText = "Record will be Added";
constexpr std::string_view kChangeText = "Record will be Changed";
constexpr std::string_view kDeleteText = "Press Enter to Delete";

// Numbers of the form's input stops.
enum Stop : int {
  kStartStop = 1,
  kPhoneStop,
  kStateStop,
  kCityStop,
  kSysopStop,
  kNameStop,
  kWriteStop,
  kDeletePrompt,
};

// The frame takes the window's colours exchanged; the window paints it in
// its own colour first, so only the attributes change here.
void ColourFrame(screen::Grid& grid) {
  const int last_row = kWindowRow + kWindowRows - 1;
  const int last_col = kWindowCol + kWindowCols - 1;
  grid.SetAttr(kWindowRow, kWindowCol, kWindowCols, kFrameAttr);
  grid.SetAttr(last_row, kWindowCol, kWindowCols, kFrameAttr);
  for (int r = kWindowRow + 1; r < last_row; ++r) {
    grid.SetAttr(r, kWindowCol, 1, kFrameAttr);
    grid.SetAttr(r, last_col, 1, kFrameAttr);
  }
}

void RunFileOperation(Program& program) {
  switch (program.ACTION) {
    case kAdd:
      program.bbs.Add();
      break;
    case kChange:
      program.bbs.Put();
      break;
    case kDelete:
      program.bbs.Delete();
      break;
    default:
      return;  // nothing asked for, nothing to report
  }
  if (!program.bbs.error().empty()) program.Stop(program.bbs.error());
}

// The form's labels in the window.
void PutLabels(screen::Window& window) {
  window.Put(4, 4, "PHONE:", kWindowAttr);
  window.Put(5, 4, "STATE:", kWindowAttr);
  window.Put(6, 4, "CITY :", kWindowAttr);
  window.Put(7, 4, "SYSOP:", kWindowAttr);
  window.Put(8, 4, "NAME :", kWindowAttr);
}

// The form's input stops, in the order of Stop, over the record's fields.
void AddStops(screen::InputStops& stops, BbsRecord& record) {
  stops.AddZeroWidth(3, 36);
  stops.AddTextField(4, 10, record.PHONE(), kWindowAttr);
  stops.AddTextField(5, 10, record.STATE(), kWindowAttr);
  stops.AddTextField(6, 10, record.CITY(), kWindowAttr);
  stops.AddTextField(7, 10, record.SYSOP(), kWindowAttr);
  stops.AddTextField(8, 10, record.NAME(), kWindowAttr);
  stops.AddZeroWidth(8, 38);
  stops.AddPause(8, 38);
}

// The message line names what the write stop will do.
void SetActionMessage(Program& program) {
  switch (program.ACTION) {
    case kAdd:
      program.SetMessage(kAddText);
      break;
    case kChange:
      program.SetMessage(kChangeText);
      break;
    case kDelete:
      program.SetMessage(kDeleteText);
      break;
    default:
      break;
  }
}

// What the form does after a stop that ended with key `last`: stay (the
// next stop follows) or close.
enum class Next { kStay, kClose };
Next AfterStop(Program& program, screen::InputStops& stops, screen::Key last) {
  using screen::key::kCtrlEnter;
  using screen::key::kEnter;
  using screen::key::kEsc;
  switch (stops.current_stop_number()) {
    case kStartStop:
      if (last == kEsc) return Next::kClose;  // cancelled; ACTION stays
      if (program.ACTION == kDelete) stops.Select(kDeletePrompt);
      return Next::kStay;
    case kWriteStop:
      RunFileOperation(program);
      program.ACTION = kNoAction;
      return Next::kClose;
    case kDeletePrompt:
      if (last == kEnter || last == kCtrlEnter) {
        stops.Select(kWriteStop);
      } else {
        stops.Beep();
      }
      return Next::kStay;
    default:
      return Next::kStay;  // the text fields: field entry moves on by itself
  }
}

}  // namespace

void U_VIEW(Program& program) {
  using screen::key::kCtrlEnter;
  using screen::key::kCtrlEsc;
  using screen::key::kNone;

  screen::Grid& grid = program.grid();
  // Closed at every return: the browse reappears. A quit from a stop box or
  // a fatal error over the form leaves the form on the screen.
  screen::Window window(grid, screen::WindowLayout{.row = kWindowRow,
                                                   .col = kWindowCol,
                                                   .rows = kWindowRows,
                                                   .cols = kWindowCols,
                                                   .attr = kWindowAttr,
                                                   .frame = screen::FrameStyle::kDouble});
  ColourFrame(grid);
  PutLabels(window);

  screen::InputStops stops(grid, program.keys, program.field_entry, kWindowRow, kWindowCol);
  AddStops(stops, program.record);
  stops.Open();
  stops.HideCursor();
  stops.ShowAll();

  screen::TerminatingKeys& terminating = program.field_entry.terminating_keys;
  for (;;) {
    program.MESSAGE = screen::Screen::CentreText(program.MESSAGE, kMessageWidth);
    // While stops complete automatically after Ctrl-Enter the line stays.
    const bool completing = stops.current_stop_number() > kStartStop && stops.last_key() == kNone &&
                            stops.next_stop_number() > stops.current_stop_number();
    if (!completing) window.Put(kMessageRow, kMessageCol, program.MESSAGE, kWindowAttr);

    terminating.Clear();
    terminating.Add(kCtrlEnter);
    terminating.Add(kCtrlEsc);
    stops.Enter();

    const screen::Key last = stops.last_key();
    if (last == kCtrlEsc) return;  // cancelled; ACTION stays, nothing written
    SetActionMessage(program);

    if (last == kCtrlEnter && stops.current_stop_number() != kDeletePrompt) {
      // Keep what every field shows and complete the rest without waiting,
      // so the record is written after this one key.
      stops.CopyAllFields();
      stops.SelectLastCompleted();
      stops.StartAutoCompletion();
      continue;
    }
    if (AfterStop(program, stops, last) == Next::kClose) return;
  }
}

}  // namespace kostep::app
