// bbsfile check: the integrity checker over the data file and the key file,
// and with --repair the data header's counters set right from the slots and
// a rebuild of a key file that is wrong or missing.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "storage/check.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/key_file.h"
#include "storage/keyed_file.h"
#include "storage/repair.h"
#include "tools/commands.h"
#include "tools/report.h"

namespace kostep::tools {
namespace {

constexpr size_t kMaxProblems = 100;

struct CheckOutcome {
  bool opened = false;  // the data file could be read at all
  bool data_ok = false;
  bool keys_ok = false;
  // The data header's counters do not fit the slots, and the header repair
  // would set them right (also when OPEN refused the file for them).
  bool header_repairable = false;
};

storage::HeaderRepair RepairHeader(const ToolContext& ctx, const std::string& path,
                                   storage::RepairMode mode) {
  return storage::RepairDataHeader(path, storage::BbsDeclaration(), ctx.owner, *ctx.fs, *ctx.clock,
                                   mode);
}

// What the header repair would change, or nothing when it cannot run (the
// file refused for a reason a recount cannot cure).
storage::HeaderRepair DryRun(const ToolContext& ctx, const std::string& path) {
  try {
    return RepairHeader(ctx, path, storage::RepairMode::kDryRun);
  } catch (const storage::FatalError&) {
    return {};
  }
}

// Runs the checker once, printing every problem and, when all is well, the
// "ok" summary.
CheckOutcome CheckOnce(const ToolContext& ctx) {
  const storage::FileDecl& decl = storage::BbsDeclaration();
  const std::string data_path = storage::DataFilePath(decl, ctx.directory);
  const std::string key_path = storage::KeyFilePath(decl, ctx.directory, 0);
  CheckOutcome outcome;
  storage::DataFile data(decl, data_path, ctx.owner, *ctx.fs, *ctx.clock);
  int code = 0;
  try {
    code = data.Open(platform::OpenMode::kReadOnlyShared);
  } catch (const storage::FatalError& e) {
    // Counters that do not fit the file: say what the repair would change.
    if (!storage::HeaderRepairMayHelp(e)) throw;
    const storage::HeaderRepair dry = DryRun(ctx, data_path);
    if (!dry.changed()) throw;
    ReportFatal(ctx, e);
    const std::string where = Shown(data_path) + " header: ";
    for (const std::string& change : dry.changes)
      *ctx.out << where << "to repair: " << change << "\n";
    *ctx.out << dry.changes.size() << (dry.changes.size() == 1 ? " problem" : " problems")
             << " found\n";
    outcome.header_repairable = true;
    return outcome;
  }
  if (code != 0 && code != storage::kFileOpenedReadOnly) {
    ReportCode(ctx, data_path, code, OpenHint(code));
    return outcome;
  }
  outcome.opened = true;

  // A key file that is missing or cannot be opened is a problem of its own;
  // the checker then looks at the data file alone.
  std::string key_problem;
  auto key = std::make_unique<storage::KeyFile>(decl, 0, key_path, *ctx.fs);
  try {
    const int kcode = key->Open(platform::OpenMode::kReadOnlyShared);
    if (kcode != 0) {
      key_problem =
          kcode == storage::kKeyFileMustBeRebuilt
              ? "missing (" + std::string(storage::ErrorMessage(kcode)) + ", 46)"
              : std::string(storage::ErrorMessage(kcode)) + " (" + std::to_string(kcode) + ")";
    }
  } catch (const storage::FatalError& e) {
    key_problem = std::string(e.message()) + " (" + std::to_string(e.code()) + ")";
    if (!e.context().empty()) key_problem += "; " + e.context();
    if (!e.detail().empty()) key_problem += "; " + e.detail();
  }
  std::vector<storage::KeyFile*> keys;
  if (key_problem.empty()) keys.push_back(key.get());

  const storage::CheckReport report = storage::CheckFiles(data, keys, *ctx.fs, kMaxProblems);
  size_t count = report.problems.size();
  if (!key_problem.empty()) {
    *ctx.out << Shown(key_path) << ": " << key_problem << "\n";
    ++count;
  }
  for (const storage::Problem& p : report.problems) *ctx.out << p.where << ": " << p.what << "\n";
  if (report.truncated) *ctx.out << "(more problems not shown)\n";

  outcome.data_ok = report.data_ok;
  outcome.keys_ok = report.keys_ok && key_problem.empty();
  if (report.ok() && key_problem.empty()) {
    *ctx.out << "ok: " << report.live_records << " live records, " << report.deleted_slots
             << " deleted slots, " << report.key_entries << " key entries, " << report.nodes_reached
             << " nodes\n";
    outcome.data_ok = outcome.keys_ok = true;
  } else {
    *ctx.out << count << (report.truncated ? "+" : "") << (count == 1 ? " problem" : " problems")
             << " found\n";
  }
  key->Close();
  data.Close();
  if (!outcome.data_ok) outcome.header_repairable = DryRun(ctx, data_path).changed();
  return outcome;
}

int CheckImpl(const ToolContext& ctx, bool repair) {
  const CheckOutcome first = CheckOnce(ctx);
  if (!first.opened && !first.header_repairable) return kExitFailed;
  if (first.opened && first.data_ok && first.keys_ok) return kExitOk;
  if (!repair) {
    if (first.header_repairable) {
      *ctx.err << "bbsfile: run `bbsfile check --repair` to set the data file's header right\n";
    } else if (!first.keys_ok) {
      *ctx.err << "bbsfile: run `bbsfile check --repair` to rebuild the key file\n";
    }
    return kExitFailed;
  }
  const std::string data_path = storage::DataFilePath(storage::BbsDeclaration(), ctx.directory);
  bool rebuild = !first.opened || !first.keys_ok;
  if (first.header_repairable) {
    *ctx.out << "repairing the header of " << Shown(data_path) << "\n";
    const storage::HeaderRepair r = RepairHeader(ctx, data_path, storage::RepairMode::kWrite);
    if (r.code != 0) {
      ReportCode(ctx, data_path, r.code, OpenHint(r.code));
      return kExitFailed;
    }
    for (const std::string& change : r.changes) *ctx.out << "  " << change << "\n";
    // Records the old slot count named are gone from the record order: the
    // key file must not name them.
    if (r.after.slot_count != r.before.slot_count) rebuild = true;
  }
  if (rebuild) {
    storage::KeyedFile file(storage::BbsDeclaration(), ctx.directory, ctx.owner, *ctx.fs,
                            *ctx.clock);
    *ctx.out << "rebuilding " << Shown(file.key_path(0)) << "\n";
    file.Build();
    if (file.error_code() != 0) {
      ReportCode(ctx, file.key_path(0), file.error_code(), OpenHint(file.error_code()));
      return kExitFailed;
    }
    file.Close();
  }
  const CheckOutcome second = CheckOnce(ctx);
  if (second.opened && !second.data_ok) {
    *ctx.err << "bbsfile: problems in the data file beyond its header counters are not repaired\n";
  }
  return second.opened && second.data_ok && second.keys_ok ? kExitOk : kExitFailed;
}

}  // namespace

int CheckCommand(const ToolContext& ctx, bool repair) {
  return Guarded(ctx, [&] { return CheckImpl(ctx, repair); });
}

}  // namespace kostep::tools
