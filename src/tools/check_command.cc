// bbsfile check: the integrity checker over the data file and the key file,
// and with --repair the data header's counters set right from the slots and
// a rebuild of a key file that is wrong or missing.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/interruption.h"
#include "storage/check.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/key_file.h"
#include "storage/keyed_file.h"
#include "storage/repair.h"
#include "tools/commands.h"
#include "tools/output_format.h"
#include "tools/reading.h"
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

// What one run of the checker found.
struct Findings {
  std::vector<storage::Problem> problems;
  bool truncated = false;  // more problems were found than are listed
  bool counted = false;    // the counts below were taken (the file opened)
  uint64_t live_records = 0;
  uint64_t deleted_slots = 0;
  uint64_t key_entries = 0;
  uint64_t nodes = 0;

  bool ok() const { return counted && problems.empty() && !truncated; }
};

// The bytes past the data file's counted slots as the list stands now,
// looked at on the file system the list lives on while no other program
// can change it: a tail a copy of the pair showed may be the slots of an
// append under way (an import) before its header names them. 0 when the
// list cannot be had so (another program holds it for change).
uint64_t DeadTailNow(const ToolContext& ctx, const std::string& data_path) {
  platform::FileSystem& fs = Origin(ctx);
  storage::DataFile data(storage::BbsDeclaration(), data_path, ctx.owner, fs, *ctx.clock);
  try {
    if (data.Open(platform::OpenMode::kReadOnlyDenyWrite).code() != 0) return 0;
  } catch (const storage::FatalError&) {
    return 0;
  }
  return data.alone() ? data.dead_tail() : 0;
}

// Runs the checker once. Failures to open are reported on the error
// stream at once; the problems found are left for PrintFindings.
CheckOutcome CheckOnce(const ToolContext& ctx, Findings* findings) {
  const storage::FileDecl& decl = storage::BbsDeclaration();
  const std::string data_path = storage::DataFilePath(decl, ctx.directory);
  const std::string key_path = storage::KeyFilePath(decl, ctx.directory, 0);
  CheckOutcome outcome;
  *findings = Findings{};
  storage::DataFile data(decl, data_path, ctx.owner, *ctx.fs, *ctx.clock);
  int code = 0;
  try {
    code = data.Open(platform::OpenMode::kReadOnlyShared).code();
  } catch (const storage::FatalError& e) {
    // Counters that do not fit the file: say what the repair would change.
    if (!storage::HeaderRepairMayHelp(e)) throw;
    const storage::HeaderRepair dry = DryRun(ctx, data_path);
    if (!dry.changed()) throw;
    ReportFatal(ctx, e);
    for (const std::string& change : dry.changes)
      findings->problems.push_back({Shown(data_path) + " header", "to repair: " + change});
    outcome.header_repairable = true;
    return outcome;
  }
  if (code != 0 && code != storage::kFileOpenedReadOnly) {
    ReportOpenFailure(ctx, code, Access::kRead);
    return outcome;
  }
  outcome.opened = true;

  // A key file that is missing or cannot be opened is a problem of its own;
  // the checker then looks at the data file alone.
  std::string key_problem;
  auto key = std::make_unique<storage::KeyFile>(decl, 0, key_path, *ctx.fs);
  try {
    const int kcode = key->Open(platform::OpenMode::kReadOnlyShared).code();
    if (kcode != 0) {
      key_problem = kcode == storage::kKeyFileMustBeRebuilt
                        ? "missing (" + std::string(storage::ErrorMessage(kcode)) + ", 46)"
                        : CodeText(kcode);
    }
  } catch (const storage::FatalError& e) {
    key_problem = CodeText(e.code());
    if (!e.context().empty()) key_problem += "; " + e.context();
    if (!e.detail().empty()) key_problem += "; " + e.detail();
  }
  std::vector<storage::KeyFile*> keys;
  if (key_problem.empty()) keys.push_back(key.get());

  const storage::CheckReport report = storage::CheckFiles(data, keys, *ctx.fs, kMaxProblems);
  if (!key_problem.empty()) findings->problems.push_back({Shown(key_path), key_problem});
  findings->problems.insert(findings->problems.end(), report.problems.begin(),
                            report.problems.end());
  const uint64_t dead_tail = report.dead_tail > 0 ? DeadTailNow(ctx, data_path) : 0;
  if (dead_tail > 0) {
    findings->problems.push_back(
        {Shown(data_path), "dead tail of " + std::to_string(dead_tail) + " bytes past slot " +
                               std::to_string(data.slot_count()) +
                               ", the last the header counts (left by a change that did not "
                               "finish; `bbsfile check --repair` or the next change cuts it)"});
  }
  // A walk in key order passes over the stale entries; more than a few
  // are told apart from the problems listed (which stop at a cap).
  NoteStaleEntries(ctx, report.stale_entries);
  findings->truncated = report.truncated;
  findings->counted = true;
  findings->live_records = report.live_records;
  findings->deleted_slots = report.deleted_slots;
  findings->key_entries = report.key_entries;
  findings->nodes = report.nodes_reached;

  outcome.data_ok = report.data_ok && dead_tail == 0;
  outcome.keys_ok = report.keys_ok && key_problem.empty();
  if (report.ok() && key_problem.empty()) outcome.keys_ok = true;
  if (report.ok() && key_problem.empty() && dead_tail == 0) outcome.data_ok = true;
  key->Close();
  data.Close();
  if (!outcome.data_ok) outcome.header_repairable = DryRun(ctx, data_path).changed();
  return outcome;
}

// The last line of the findings for people: the "ok" line with the
// counts, or the count of problems.
void PrintSummaryText(std::ostream& out, const Findings& f) {
  if (f.ok()) {
    out << "ok: " << CountText(f.live_records, "live record", "live records") << ", "
        << CountText(f.deleted_slots, "deleted slot", "deleted slots") << ", "
        << CountText(f.key_entries, "key entry", "key entries") << ", "
        << CountText(f.nodes, "node", "nodes") << "\n";
  } else {
    out << f.problems.size() << (f.truncated ? "+" : "")
        << (f.problems.size() == 1 ? " problem" : " problems") << " found\n";
  }
}

// The findings for people: one "where: what" line per problem, then the
// summary line.
void PrintFindingsText(std::ostream& out, const Findings& f) {
  for (const storage::Problem& p : f.problems) out << p.where << ": " << p.what << "\n";
  if (f.truncated) out << "(more problems not shown)\n";
  PrintSummaryText(out, f);
}

// The findings in the chosen format on standard output. CSV and TSV hold
// one row per problem (columns where, what), with the summary line for
// people on the error stream; JSON Lines holds one object per problem
// ("kind":"problem") and a last one with the summary ("kind":"summary").
void PrintFindings(const ToolContext& ctx, const Findings& f) {
  if (ctx.format == Format::kTable) {
    PrintFindingsText(*ctx.out, f);
    return;
  }
  if (ctx.format == Format::kJson) {
    RowWriter rows(*ctx.out, ctx.format, {"kind", "where", "what"});
    for (const storage::Problem& p : f.problems)
      rows.Row({Cell::Text("problem"), Cell::Text(p.where), Cell::Text(p.what)});
    const auto count = [&](uint64_t n) { return f.counted ? Cell::Number(n) : Cell::Null(); };
    RowWriter summary(*ctx.out, ctx.format,
                      {"kind", "ok", "problems", "truncated", "live_records", "deleted_slots",
                       "key_entries", "nodes"});
    summary.Row({Cell::Text("summary"), Cell{f.ok() ? "true" : "false", true, false},
                 Cell::Number(f.problems.size()), Cell{f.truncated ? "true" : "false", true, false},
                 count(f.live_records), count(f.deleted_slots), count(f.key_entries),
                 count(f.nodes)});
    return;
  }
  RowWriter rows(*ctx.out, ctx.format, {"where", "what"});
  for (const storage::Problem& p : f.problems) rows.Row({Cell::Text(p.where), Cell::Text(p.what)});
  rows.Finish();
  *ctx.out << std::flush;
  PrintSummaryText(*ctx.err, f);
}

// A name of this run's own beside the copy's, for the copy while it is
// written: made new, so nothing found under it is written through, and
// no second repair at the same time writes the same file.
std::string CopyInTheMaking(const std::string& copy) {
  std::random_device random;
  char tag[16];
  (void)std::snprintf(tag, sizeof tag, ".%08x", static_cast<unsigned>(random()));
  return copy + tag + ".tmp";
}

// Keeps a copy of the file at path as path + ".bak" before it is
// rewritten. The copy is written under a name of its own, every byte
// copied and flushed to disk, and takes the copy's name only then, so that
// no stop (a kill, a power loss) leaves a partial copy under the copy's
// name. A signal caught meanwhile takes the partial copy away and ends in
// the interruption (StopIfInterrupted). Returns false after reporting a
// failure, the partial copy taken away.
bool KeepCopy(const ToolContext& ctx, const std::string& path, bool replace, std::ostream& say) {
  const std::string copy = path + ".bak";
  const std::string making = CopyInTheMaking(copy);
  int error = 0;
  std::unique_ptr<platform::File> from =
      ctx.fs->Open(path, platform::OpenMode::kReadOnlyShared, &error);
  if (!from) {
    *ctx.err << "bbsfile: " << Shown(path)
             << ": cannot open to keep a copy: " << platform::OsErrorText(error)
             << "; nothing was repaired\n";
    return false;
  }
  // The copy holds what the list holds: it is made no more readable than
  // the data file.
  const std::string data_path = PathsOf(ctx).data;
  int data_error = 0;
  const std::unique_ptr<platform::File> data =
      path == data_path ? nullptr
                        : ctx.fs->Open(data_path, platform::OpenMode::kReadOnlyShared, &data_error);
  std::unique_ptr<platform::File> to =
      ctx.fs->CreateLike(making, data ? *data : *from, false, &error);
  // The partial copy goes; when it cannot, say so, so that it is not taken
  // for a whole one.
  const auto drop = [&] {
    to.reset();
    if (const int e = ctx.fs->Remove(making); e != 0 && ctx.fs->Exists(making)) {
      *ctx.err << "bbsfile: " << Shown(making)
               << ": cannot remove the partial copy: " << platform::OsErrorText(e) << "\n";
    }
  };
  const auto fail = [&](const std::string& what, int err) {
    *ctx.err << "bbsfile: " << Shown(copy) << ": " << what << ": "
             << platform::OsErrorText(err != 0 ? err : EIO) << "; nothing was repaired\n";
    drop();
    return false;
  };
  if (!to) {
    *ctx.err << "bbsfile: " << Shown(copy) << ": cannot create: " << platform::OsErrorText(error)
             << "; nothing was repaired\n";
    return false;
  }
  std::vector<char> buffer(1u << 20);
  for (uint64_t at = 0;;) {
    if (platform::InterruptionPending()) {
      drop();
      storage::StopIfInterrupted(copy);
    }
    const platform::IoResult r = from->ReadAt(at, buffer.data(), buffer.size());
    if (r.error != 0) return fail("cannot read " + Shown(path), r.error);
    if (r.bytes == 0) break;
    const platform::IoResult w = to->WriteAt(at, buffer.data(), r.bytes);
    if (w.error != 0 || w.bytes != r.bytes) return fail("cannot write", w.error);
    at += r.bytes;
  }
  if (const int e = to->Sync(); e != 0) return fail("cannot flush", e);
  to.reset();
  // An earlier copy is replaced only when asked (BackupFree looked before).
  if (!replace && ctx.fs->Exists(copy)) return fail("an earlier copy is there", EEXIST);
  if (const int e = ctx.fs->Rename(making, copy); e != 0) return fail("cannot name it", e);
  if (const int e = ctx.fs->SyncDirectory(copy); e != 0) {
    // Under its name, but perhaps not for good: it goes, as a copy that
    // failed does.
    *ctx.err << "bbsfile: " << Shown(copy)
             << ": cannot flush its directory entry: " << platform::OsErrorText(e)
             << "; nothing was repaired\n";
    (void)ctx.fs->Remove(copy);
    return false;
  }
  say << "kept a copy of " << Shown(path) << " as " << Shown(copy) << "\n";
  return true;
}

// The copies one repair keeps. A copy of a file the repair does not come
// to rewrite (the repair does not start: another program holds the list,
// a later copy fails, an interruption; or the rebuild fails) is taken
// away again when this ends, so that it stands in the way of no later
// try and is not taken for the copy of a repaired file.
class KeptCopies {
 public:
  KeptCopies(const ToolContext& ctx, std::ostream& say) : ctx_(ctx), say_(say) {}
  ~KeptCopies() {
    for (const Entry& e : copies_)
      if (!e.used) Drop(e.path);
  }
  KeptCopies(const KeptCopies&) = delete;
  KeptCopies& operator=(const KeptCopies&) = delete;

  // KeepCopy of path, remembered.
  bool Keep(const std::string& path, bool replace) {
    if (!KeepCopy(ctx_, path, replace, say_)) return false;
    copies_.push_back({path, false});
    return true;
  }
  // The file at path was rewritten: its copy stays.
  void Used(const std::string& path) {
    for (Entry& e : copies_)
      if (e.path == path) e.used = true;
  }

 private:
  struct Entry {
    std::string path;
    bool used;
  };
  void Drop(const std::string& path) {
    const std::string copy = path + ".bak";
    if (const int e = ctx_.fs->Remove(copy); e != 0 && e != ENOENT) {
      *ctx_.err << "bbsfile: " << Shown(copy) << ": cannot remove the copy of the unchanged "
                << Shown(path) << ": " << platform::OsErrorText(e) << "\n";
    } else {
      say_ << "removed " << Shown(copy) << " again: " << Shown(path) << " is as it was\n";
    }
  }

  const ToolContext& ctx_;
  std::ostream& say_;
  std::vector<Entry> copies_;
};

// A copy that is already there is refused unless replacing was asked for.
bool BackupFree(const ToolContext& ctx, const std::string& path, bool replace) {
  const std::string copy = path + ".bak";
  if (replace || !ctx.fs->Exists(copy)) return true;
  *ctx.err << "bbsfile: " << Shown(copy) << ": an earlier copy is there; not replacing it (move it "
           << "away, or give --overwrite-backup); nothing was repaired\n";
  return false;
}

// True when the key file's mark of changes not all on disk is there: a
// program that changed the list ended without closing it, and the next
// opening for change rebuilds the key file (see KeyedFile::Open).
bool KeyChangesUnfinished(const ToolContext& ctx) {
  const storage::KeyedFile file(storage::BbsDeclaration(), ctx.directory, ctx.owner, *ctx.fs,
                                *ctx.clock);
  return ctx.fs->Exists(file.pending_path(0));
}

// CheckOnce on the pair as it stood between two changes of whatever
// program may be changing it.
//
// A large pair is checked where it lies, with no copy (the checker's memory
// then follows what it keeps, not the files' size): the data header read
// between two changes before and after the check tells whether the list
// changed meanwhile, and only a check over a list that stood still counts
// (what it found may be a change half seen). After a few checks that a
// change overtook, the copy.
CheckOutcome CheckSnapshot(const ToolContext& ctx, Findings* findings) {
  constexpr int kLiveTries = 3;
  if (PairBytes(ctx) > kCopyLimitBytes) {
    for (int attempt = 0; attempt < kLiveTries; ++attempt) {
      const std::optional<std::vector<uint8_t>> before = DataHeadBetweenChanges(ctx);
      if (!before) break;  // no lock to tell a change by
      CheckOutcome live;
      try {
        live = CheckOnce(ctx, findings);
      } catch (const storage::FatalError&) {
        if (DataHeadBetweenChanges(ctx) == before) throw;
        continue;
      }
      if (DataHeadBetweenChanges(ctx) == before) return live;
    }
  }
  CheckOutcome outcome;
  WithPairSnapshot(ctx, [&](const ToolContext& c) {
    outcome = CheckOnce(c, findings);
    return kExitOk;
  });
  return outcome;
}

// Without --repair: what to run to set the list right.
void PrintRepairHint(const ToolContext& ctx, const CheckOutcome& first) {
  if (first.header_repairable) {
    *ctx.err << "bbsfile: run `bbsfile check --repair` to set the data file right\n";
  } else if (!first.keys_ok && KeyChangesUnfinished(ctx)) {
    // The key file of a program that ended without closing the list (a
    // power loss, a kill): behind the data file, not damaged, and the
    // next opening for change rebuilds it.
    *ctx.err << "bbsfile: " << Shown(PathsOf(ctx).key)
             << " holds changes a program did not finish writing (it ended without closing "
                "the list); the next start of kostep or any bbsfile change rebuilds it, or "
                "`bbsfile rebuild` does it now\n";
  } else if (!first.keys_ok) {
    *ctx.err << "bbsfile: run `bbsfile check --repair` to rebuild the key file\n";
  }
}

// What a repair will rewrite: the data file's header when its counters are
// off; the key file when it is wrong, or when the header repair drops
// slots it may name.
struct RepairPlan {
  bool header = false;
  bool rebuild = false;
  bool key_copied = false;  // the key file is there and kept as a copy first
};

// The plan for the first findings, or nothing after reporting why the
// repair cannot start: the list's folder not writable, or a copy that
// would replace an earlier one. Both copies must be possible before
// either is made.
std::optional<RepairPlan> PlanRepair(const ToolContext& ctx, const CheckOutcome& first,
                                     bool overwrite_backup) {
  const ListPaths paths = PathsOf(ctx);
  // The copies and the new key file are made in the list's folder.
  if (ReportFolderNotWritable(ctx, storage::KeyedFile::FolderWritableFor(*ctx.fs, paths.data)))
    return std::nullopt;
  storage::HeaderRepair planned;
  if (first.header_repairable) planned = DryRun(ctx, paths.data);
  RepairPlan plan;
  plan.header = first.header_repairable && planned.changed();
  plan.rebuild = !first.opened || !first.keys_ok ||
                 (plan.header && planned.after.slot_count != planned.before.slot_count);
  const bool key_exists = ctx.fs->Exists(paths.key);
  if ((plan.header && !BackupFree(ctx, paths.data, overwrite_backup)) ||
      (plan.rebuild && key_exists && !BackupFree(ctx, paths.key, overwrite_backup))) {
    return std::nullopt;
  }
  plan.key_copied = plan.rebuild && key_exists;
  return plan;
}

// Keeps the copies of the files the plan rewrites. An interruption from
// here until the repair writes undoes what was done (the copies go again).
bool KeepPlannedCopies(const ToolContext& ctx, const RepairPlan& plan, bool overwrite_backup,
                       KeptCopies& copies) {
  const ListPaths paths = PathsOf(ctx);
  storage::StopIfInterrupted(paths.data);
  if (plan.header && !copies.Keep(paths.data, overwrite_backup)) return false;
  if (plan.key_copied && !copies.Keep(paths.key, overwrite_backup)) return false;
  storage::StopIfInterrupted(paths.data);
  return true;
}

// Rewrites what the plan says. Once the header is written the repair is
// past its point of no return: finishing is set, and the rest of the run
// finishes despite an interruption. False after reporting a failure.
bool WriteRepair(const ToolContext& ctx, const RepairPlan& plan, std::ostream& say,
                 KeptCopies& copies,
                 std::optional<platform::FinishDespiteInterruption>& finishing) {
  const ListPaths paths = PathsOf(ctx);
  if (plan.header) {
    say << "repairing the header of " << Shown(paths.data) << "\n";
    const storage::HeaderRepair r = RepairHeader(ctx, paths.data, storage::RepairMode::kWrite);
    if (r.code != 0) {
      ReportOpenFailure(ctx, r.code, Access::kWrite);
      return false;
    }
    copies.Used(paths.data);
    MarkStored(ctx);
    finishing.emplace();
    for (const std::string& change : r.changes) say << "  " << change << "\n";
  }
  if (plan.rebuild) {
    storage::KeyedFile file(storage::BbsDeclaration(), ctx.directory, ctx.owner, *ctx.fs,
                            *ctx.clock);
    say << "rebuilding " << Shown(paths.key) << "\n";
    // A rebuild that fails (or is interrupted) keeps the key file as it
    // was: the copy just made of it goes again.
    if (!BuildKeyFile(ctx, file)) return false;
    copies.Used(paths.key);
    file.Close();
    MarkStored(ctx);
  }
  return true;
}

// The check after the repair, its findings printed, and the exit status.
int CheckAfterRepair(const ToolContext& ctx, Findings* findings) {
  if (const int sig = platform::CaughtInterruption(); sig != 0) {
    Say(ctx, "interrupted after the repair was made; run `bbsfile check` to see the list");
    return platform::InterruptedExitStatus(sig);
  }
  const CheckOutcome second = CheckSnapshot(ctx, findings);
  if (second.opened || second.header_repairable) PrintFindings(ctx, *findings);
  if (!second.opened && !second.header_repairable) return kExitFailed;
  if (second.opened && !second.data_ok) {
    *ctx.err << "bbsfile: problems in the data file beyond its header counters are not repaired\n";
  }
  return second.opened && second.data_ok && second.keys_ok ? kExitOk : kExitProblems;
}

// The repair after the first findings, then the check again.
int RepairAndCheckAgain(const ToolContext& ctx, const CheckOutcome& first, bool overwrite_backup,
                        Findings* findings) {
  std::ostream& say = ctx.format == Format::kTable ? *ctx.out : *ctx.err;
  const std::optional<RepairPlan> plan = PlanRepair(ctx, first, overwrite_backup);
  if (!plan) return kExitFailed;
  // Both live to the end of the check after the repair: the copies of
  // files not rewritten go at the end, and a repair once written finishes.
  KeptCopies copies(ctx, say);
  if (!KeepPlannedCopies(ctx, *plan, overwrite_backup, copies)) return kExitFailed;
  std::optional<platform::FinishDespiteInterruption> finishing;
  if (!WriteRepair(ctx, *plan, say, copies, finishing)) return kExitFailed;
  return CheckAfterRepair(ctx, findings);
}

int CheckImpl(const ToolContext& ctx, bool repair, bool overwrite_backup) {
  Findings findings;
  const CheckOutcome first = CheckSnapshot(ctx, &findings);
  const bool all_ok = first.opened && first.data_ok && first.keys_ok;
  const bool repairing = repair && !all_ok && (first.opened || first.header_repairable);
  // With a repair to come, the first findings are for people only: the
  // output in a machine format is what the files hold after the repair.
  if (repairing && ctx.format != Format::kTable) {
    PrintFindingsText(*ctx.err, findings);
  } else if (first.opened || first.header_repairable) {
    PrintFindings(ctx, findings);
  }
  if (!first.opened && !first.header_repairable) return kExitFailed;
  if (all_ok) return kExitOk;
  if (!repair) {
    PrintRepairHint(ctx, first);
    return kExitProblems;
  }
  return RepairAndCheckAgain(ctx, first, overwrite_backup, &findings);
}

}  // namespace

int CheckCommand(const ToolContext& ctx, bool repair, bool overwrite_backup) {
  // A repair is stopped by a signal only before it writes (then nothing
  // was repaired), or runs to its end.
  std::optional<platform::InterruptionCatcher> catcher;
  if (repair) catcher.emplace();
  return Guarded(
      ctx, [&] { return CheckImpl(ctx, repair, overwrite_backup); }, "nothing was repaired");
}

}  // namespace kostep::tools
