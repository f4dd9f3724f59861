// KOSTEP, the main procedure: prepares the screen, opens the file and runs
// the browse.
#include "app/procedures.h"
#include "screen/screen.h"

namespace kostep::app {

void KOSTEP(Program& program) {
  screen::Screen& s = program.screen;
  s.SetColour(screen::kLightGray, screen::kBlack);
  s.Blank();
  Call(program, "G_OPENFILES");
  s.ColourOff();
  Call(program, "VIEW");
  // The screen stays as the browse left it; the cursor goes to the start of
  // the bottom row for whatever the shell writes next.
  s.grid().cursor_row = screen::kRows;
  s.grid().cursor_col = 1;
}

}  // namespace kostep::app
