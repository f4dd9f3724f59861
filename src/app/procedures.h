// The procedure table: the program's modules, the procedures each holds,
// and the call by name. Procedures take the Program and return nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/bbs.h"
#include "storage/errors.h"

namespace kostep::app {

using Procedure = void (*)(Program&);

struct ProcedureEntry {
  std::string_view name;  // upper case, as called
  Procedure code;
};

struct ModuleEntry {
  std::string_view name;
  int procedure_count;
  std::span<const ProcedureEntry> procedures;
};

// Modules in order: KOSTEP (KOSTEP, G_OPENFILES), KOSTEP1 (VIEW),
// KOSTEP2 (U_VIEW).
std::span<const ModuleEntry> Modules();
// The procedure of that name; nullptr when the table has none.
Procedure FindProcedure(std::string_view name);
// Calls the named procedure and returns when it returns. An unknown name is
// a fault of the program itself: std::logic_error.
void Call(Program& program, std::string_view name);

// The procedures of this frame (VIEW is in view.h).
void KOSTEP(Program& program);
void G_OPENFILES(Program& program);
void U_VIEW(Program& program);

// The line for standard error when the user quits from G_OPENFILES's stop
// box: the open's error, what it means and the command that mends it. The
// kind tells the data file's faults from the key file's (both can be 27);
// the detail names a folder that cannot be written to (5).
std::string OpenFailureNote(int code, std::string_view message,
                            storage::ErrorKind kind = storage::ErrorKind::kNone,
                            std::string_view detail = {});

}  // namespace kostep::app
