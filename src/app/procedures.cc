// The procedure table and the call by name.
#include "app/procedures.h"

#include <stdexcept>
#include <string>

namespace kostep::app {

// The browse; defined with its own module.
void VIEW(Program& program);

namespace {

constexpr ProcedureEntry kKostepProcedures[] = {
    {"KOSTEP", &KOSTEP},
    {"G_OPENFILES", &G_OPENFILES},
};
constexpr ProcedureEntry kKostep1Procedures[] = {
    {"VIEW", &VIEW},
};
constexpr ProcedureEntry kKostep2Procedures[] = {
    {"U_VIEW", &U_VIEW},
};

// Each count is written by hand beside its array, so adding a procedure means changing both; the
// lookup walks the span and does not read the count.
constexpr ModuleEntry kModules[] = {
    {"KOSTEP", 2, kKostepProcedures},
    {"KOSTEP1", 1, kKostep1Procedures},
    {"KOSTEP2", 1, kKostep2Procedures},
};

}  // namespace

std::span<const ModuleEntry> Modules() { return kModules; }

Procedure FindProcedure(std::string_view name) {
  // Names compare exactly, case included: "view" does not find VIEW.
  for (const ModuleEntry& module : kModules)
    for (const ProcedureEntry& entry : module.procedures)
      if (entry.name == name) return entry.code;
  return nullptr;
}

void Call(Program& program, std::string_view name) {
  Procedure code = FindProcedure(name);
  // RunKostep has no handler for this exception; it passes through to the one in RunOnTerminal,
  // which restores the terminal first.
  if (code == nullptr) throw std::logic_error("no procedure named " + std::string(name));
  code(program);
}

}  // namespace kostep::app
