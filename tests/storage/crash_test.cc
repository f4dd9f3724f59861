// Crash tests: the "process" stops after every possible write of ADD, PUT,
// DELETE, BUILD and the bulk append of an import, and the surviving bytes
// are opened again through the real code; then the same with power loss,
// where writes after the last flush may be lost or land in any order. After
// each crash the program starts again as it does (OPEN, and BUILD when OPEN
// asks for it) and walks the whole key order: every record of a returned
// step must be met, with no repair step. Then the checker, and the repairs
// of `bbsfile check --repair` where it still finds something: the data
// header set right from the slots, and the key file rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/memory_file_system.h"
#include "storage/check.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/key_file.h"
#include "storage/keyed_file.h"
#include "storage/repair.h"
#include "storage_test_support.h"

namespace kostep::storage {
namespace {

using platform::FaultEvent;
using platform::MemoryFileSystem;
using testing::BbsKeyedFile;
using testing::kTestOwner;
using testing::MakeBbsRecord;
using testing::NextStart;
using testing::StartAsTheProgram;
using testing::TestClock;
using Bytes = std::vector<uint8_t>;
using Records = std::map<uint32_t, Bytes>;  // live records by record number

constexpr char kData[] = "BBS.DAT";
constexpr char kKey[] = "BBS.K01";

// One step of a workload. recno is the record PUT or DELETE acts on, or the
// number ADD gives (known from a run without faults).
struct Op {
  enum Kind { kAdd, kPut, kDelete, kBuild, kBulkAppend } kind = kAdd;
  uint32_t recno = 0;
  Bytes record;                // ADD, PUT: the new record
  std::vector<Bytes> records;  // bulk append
  uint32_t pick = 0;           // PUT, DELETE: which live record (rehearsal)
  bool same_key = false;       // PUT: keep the record's key value
};

// Live records read straight from the data file (no key file involved).
// Empty optional when the data file cannot be opened.
std::optional<Records> ReadLiveRecords(MemoryFileSystem& fs, std::string* why = nullptr) {
  DataFile data(BbsDeclaration(), kData, kTestOwner, fs, TestClock());
  try {
    const int code = data.Open(platform::OpenMode::kReadOnlyShared).code();
    if (code != 0) {
      if (why) *why = "open reports " + std::to_string(code);
      return std::nullopt;
    }
    Records live;
    data.Scan([&](uint32_t recno, uint8_t status, std::span<const uint8_t> bytes) {
      if ((status & kSlotDeleted) == 0) live[recno] = Bytes(bytes.begin(), bytes.end());
    });
    return live;
  } catch (const FatalError& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

// Runs one step on an open file. Returns false when the step did not
// succeed (only expected after the process was stopped).
bool RunOp(KeyedFile& file, const Op& op) {
  switch (op.kind) {
    case Op::kAdd:
      std::copy(op.record.begin(), op.record.end(), file.record().begin());
      file.Add();
      return file.error_code() == 0;
    case Op::kPut:
      file.Get(op.recno);
      if (file.error_code() != 0) return false;
      std::copy(op.record.begin(), op.record.end(), file.record().begin());
      file.Put();
      return file.error_code() == 0;
    case Op::kDelete:
      file.Get(op.recno);
      if (file.error_code() != 0) return false;
      file.Delete();
      return file.error_code() == 0;
    case Op::kBuild:
      file.Build();
      return file.error_code() == 0;
    case Op::kBulkAppend: {
      Bytes all;
      for (const Bytes& r : op.records) all.insert(all.end(), r.begin(), r.end());
      file.AddBulk(all);
      return file.error_code() == 0;
    }
  }
  return false;
}

// The live records after a step, from those before it.
void ApplyToModel(const Op& op, uint32_t first_appended, Records* model) {
  switch (op.kind) {
    case Op::kAdd:
    case Op::kPut:
      (*model)[op.recno] = op.record;
      break;
    case Op::kDelete:
      model->erase(op.recno);
      break;
    case Op::kBuild:
      break;
    case Op::kBulkAppend:
      for (size_t i = 0; i < op.records.size(); ++i) (*model)[first_appended + i] = op.records[i];
      break;
  }
}

// A workload: the files it starts from and its steps, with the record
// numbers and event counts of a run without faults.
struct Workload {
  std::string name;
  MemoryFileSystem::Snapshot start;
  std::vector<Op> ops;
  std::vector<uint64_t> end_event;  // events offered when step i returned
  std::vector<Records> after;       // live records after step i
  Records before;                   // live records at the start
};

// Runs the workload once without faults to learn record numbers and event
// counts. Also records, per event, the files' bytes just before it.
void Rehearse(Workload* w, std::vector<MemoryFileSystem::Snapshot>* before_event,
              std::vector<FaultEvent>* events) {
  MemoryFileSystem fs;
  fs.RestoreSnapshot(w->start);
  w->before = *ReadLiveRecords(fs);
  fs.set_fault_hook([&](const FaultEvent& e) {
    if (before_event) before_event->push_back(fs.TakeSnapshot());
    if (events) events->push_back(e);
    return 0;
  });
  KeyedFile file = BbsKeyedFile(fs);
  file.Open();
  ASSERT_EQ(file.error_code(), 0) << w->name;
  Records model = w->before;
  for (Op& op : w->ops) {
    if (op.kind == Op::kPut || op.kind == Op::kDelete) {
      if (model.empty()) {
        op.kind = Op::kAdd;
      } else {
        auto it = model.begin();
        std::advance(it, op.pick % model.size());
        op.recno = it->first;
        if (op.same_key) std::copy_n(it->second.begin(), 16, op.record.begin());
      }
    }
    const uint32_t slots_before = file.is_open() ? file.data_header().slot_count : 0;
    ASSERT_TRUE(RunOp(file, op)) << w->name << ": a step failed without any fault";
    if (op.kind == Op::kAdd) op.recno = file.Pointer();
    if (!file.is_open()) file.Open();
    ApplyToModel(op, slots_before + 1, &model);
    w->end_event.push_back(fs.event_count());
    w->after.push_back(model);
  }
  file.Close();
  if (before_event) before_event->push_back(fs.TakeSnapshot());
}

// Keyed records of `expect` that the walk of a start did not meet; records
// in `touched` (those of steps under way) may be met or not.
uint64_t Hidden(const Records& expect, const std::set<uint32_t>& touched, const NextStart& start,
                std::string* detail) {
  uint64_t n = 0;
  const FileDecl& decl = BbsDeclaration();
  for (const auto& [recno, rec] : expect) {
    if (touched.count(recno) || IsBlankKey(decl, 0, EncodeKey(decl, 0, rec))) continue;
    if (!start.walked.count(recno)) {
      ++n;
      *detail += "record " + std::to_string(recno) + " missing from the browse; ";
    }
  }
  return n;
}

// Outcome of opening the surviving files after a crash.
struct Recovery {
  bool start_failed = false;  // the next start did not open the list
  bool start_rebuilt = false;
  bool start_walk_fatal = false;
  uint64_t hidden = 0;  // keyed records of returned steps the start's walk missed
  bool data_opened = false;
  uint64_t lost = 0;          // records of returned steps missing or changed
  uint64_t extra = 0;         // live records no step can explain
  bool key_stale = false;     // the key file needed the rebuild
  bool repaired = false;      // after the rebuild the key file agrees
  bool counters_off = false;  // data header counters disagree with the slots
  // After the header repair (and a rebuild when the key file needs one).
  bool unopenable_after = false;
  bool off_after = false;
  bool keys_after = false;
  uint64_t changed_by_repair = 0;  // live records the header repair lost or changed
  std::string detail;
};

// Key entries reached by a walk in key order.
uint64_t WalkCount(KeyedFile& file) {
  uint64_t n = 0;
  file.Set(0);
  for (file.Next(); file.error_code() == 0 && n < 1000000; file.Next()) ++n;
  return n;
}

uint64_t KeyedRecords(const Records& live) {
  uint64_t n = 0;
  const FileDecl& decl = BbsDeclaration();
  for (const auto& [recno, rec] : live) n += IsBlankKey(decl, 0, EncodeKey(decl, 0, rec)) ? 0 : 1;
  return n;
}

// What the checker makes of a pair.
struct Verdict {
  bool keys_agree = false;  // opens, key file passes and matches the data file
  bool data_ok = false;     // the data file's own counters match its slots
};

// Opens the pair, runs the checker, and walks the key order to confirm it
// meets every keyed live record when the checker says the key file agrees.
Verdict CheckPair(MemoryFileSystem& fs, const Records& live, std::string* why) {
  Verdict v;
  KeyedFile file = BbsKeyedFile(fs);
  try {
    file.Open();
    if (file.error_code() != 0) {
      *why = "open reports " + std::to_string(file.error_code());
      return v;
    }
    const CheckReport report = CheckFiles(*file.data_file(), {file.key_file(0)}, fs);
    v.data_ok = report.data_ok;
    v.keys_agree = report.keys_ok;
    if (!report.ok()) *why = report.Text();
    if (!v.keys_agree) return v;
    const uint64_t walked = WalkCount(file);
    if (walked != KeyedRecords(live)) {
      *why = "checker passed but the walk met " + std::to_string(walked) + " entries for " +
             std::to_string(KeyedRecords(live)) + " keyed records";
      ADD_FAILURE() << *why;
      v.keys_agree = false;
    }
  } catch (const FatalError& e) {
    *why = e.what();
  }
  return v;
}

// The repair `bbsfile check --repair` makes: the key file written anew.
void RebuildKeyFile(MemoryFileSystem& fs) {
  fs.Remove(kKey);
  KeyedFile file = BbsKeyedFile(fs);
  file.Open();
  if (file.error_code() == kKeyFileMustBeRebuilt) file.Build();
  file.Close();
}

// The other repair of `bbsfile check --repair`: the data header's counters
// set right from the slots. Returns false when it refused the file.
bool RepairHeader(MemoryFileSystem& fs, std::string* why) {
  try {
    RepairDataHeader(kData, BbsDeclaration(), kTestOwner, fs, TestClock());
    return true;
  } catch (const FatalError& e) {
    *why = std::string("header repair refused: ") + e.what();
    return false;
  }
}

// The header repair after the key stage, then a rebuild where the key file
// still disagrees: every live record of `live` must still be there, the
// header's counters right and the key file in agreement.
void RepairAndRecheck(MemoryFileSystem& fs, const Records& live, Recovery* r) {
  std::string why;
  if (!RepairHeader(fs, &why)) {
    r->unopenable_after = true;
    r->detail += why;
    return;
  }
  std::optional<Records> after = ReadLiveRecords(fs, &why);
  if (!after) {
    r->unopenable_after = true;
    r->detail += "data file does not open after the header repair: " + why;
    return;
  }
  for (const auto& [recno, rec] : live) {
    auto it = after->find(recno);
    if (it == after->end() || it->second != rec) {
      ++r->changed_by_repair;
      r->detail += "record " + std::to_string(recno) + " lost by the header repair; ";
    }
  }
  Verdict v = CheckPair(fs, *after, &why);
  if (!v.keys_agree) {
    try {
      RebuildKeyFile(fs);
    } catch (const FatalError& e) {
      r->detail += std::string("rebuild after the header repair failed: ") + e.what();
      return;
    }
    v = CheckPair(fs, *after, &why);
  }
  r->off_after = !v.data_ok;
  r->keys_after = v.keys_agree;
  if (!v.data_ok || !v.keys_agree) r->detail += "still wrong after both repairs: " + why;
}

// Opens what survived: the data file must open and hold every record of
// the steps that returned (committed); the record of the step under way
// (in_flight, -1 for none) may show its old or its new state. Then the key
// file agrees, or is rebuilt the way `bbsfile check --repair` does.
Recovery Recover(MemoryFileSystem& fs, const Workload& w, int committed, int in_flight) {
  Recovery r;
  std::string why;
  {
    const NextStart start = StartAsTheProgram(fs);
    r.start_failed = !start.through();
    r.start_rebuilt = start.rebuilt;
    r.start_walk_fatal = start.walk_fatal;
    if (r.start_failed) r.detail += start.why + "; ";
    std::set<uint32_t> touched;
    if (in_flight >= 0) touched.insert(w.ops[in_flight].recno);
    r.hidden = Hidden(committed < 0 ? w.before : w.after[committed], touched, start, &r.detail);
  }
  std::optional<Records> live = ReadLiveRecords(fs, &why);
  r.data_opened = live.has_value();
  if (!live) {
    r.detail = "data file does not open: " + why + "; ";
    // Only the header repair can help here; then the same checks as ever.
    if (RepairHeader(fs, &why)) live = ReadLiveRecords(fs, &why);
    if (!live) {
      r.unopenable_after = true;
      r.detail += "not after the header repair either: " + why;
      return r;
    }
  }
  const Records& expect = committed < 0 ? w.before : w.after[committed];
  const Records* next = in_flight >= 0 ? &w.after[in_flight] : nullptr;
  for (const auto& [recno, rec] : expect) {
    auto it = live->find(recno);
    const bool same = it != live->end() && it->second == rec;
    bool allowed = same;
    if (!same && next != nullptr) {
      auto n = next->find(recno);
      allowed =
          n == next->end() ? it == live->end() : (it != live->end() && it->second == n->second);
    }
    if (!allowed) {
      ++r.lost;
      r.detail += "record " + std::to_string(recno) + " lost or changed; ";
    }
  }
  for (const auto& [recno, rec] : *live) {
    if (expect.count(recno)) continue;
    auto n = next ? next->find(recno) : Records::const_iterator();
    if (next == nullptr || n == next->end() || n->second != rec) {
      ++r.extra;
      r.detail += "record " + std::to_string(recno) + " appeared; ";
    }
  }
  Verdict v = CheckPair(fs, *live, &why);
  if (!v.keys_agree) {
    r.key_stale = true;
    try {
      RebuildKeyFile(fs);
    } catch (const FatalError& e) {
      r.detail += std::string("rebuild failed: ") + e.what();
      return r;
    }
    v = CheckPair(fs, *live, &why);
    r.repaired = v.keys_agree;
    if (!r.repaired) r.detail += "still wrong after the rebuild: " + why;
  }
  r.counters_off = !v.data_ok || !r.data_opened;
  RepairAndRecheck(fs, *live, &r);
  return r;
}

// A BBS record whose key and fields come from the generator.
Bytes RandomRecord(std::mt19937& rng, int serial) {
  static const char* kStates[] = {"TX", "ca", "NY", ""};
  char phone[16];
  const int pick = static_cast<int>(rng() % 10);
  if (pick == 0)
    return MakeBbsRecord("", "", "NOKEY", "SYSOP", "blank key " + std::to_string(serial));
  (void)std::snprintf(phone, sizeof phone, "%03u-555-%02u", static_cast<unsigned>(rng() % 40),
                      static_cast<unsigned>(pick < 3 ? 0 : rng() % 100));
  return MakeBbsRecord(phone, kStates[rng() % 4], "CITY", "SYSOP",
                       "board " + std::to_string(serial));
}

// A data file with `count` records added one by one (and a key file to match).
MemoryFileSystem::Snapshot StartFiles(std::mt19937& rng, int count) {
  MemoryFileSystem fs;
  testing::MakeEmptyBbsFile(fs, kData);
  KeyedFile file = BbsKeyedFile(fs);
  file.Build();
  for (int i = 0; i < count; ++i) {
    const Bytes r = RandomRecord(rng, i);
    std::copy(r.begin(), r.end(), file.record().begin());
    file.Add();
  }
  file.Close();
  return fs.TakeSnapshot();
}

// Mixed ADD, PUT and DELETE steps; the rehearsal picks the records PUT and
// DELETE act on from the records live at that point.
std::vector<Op> MixedOps(std::mt19937& rng, int count) {
  std::vector<Op> ops;
  for (int i = 0; i < count; ++i) {
    Op op;
    const int pick = static_cast<int>(rng() % 3);
    op.kind = pick == 0 ? Op::kAdd : pick == 1 ? Op::kPut : Op::kDelete;
    op.record = RandomRecord(rng, 1000 + i);
    op.pick = static_cast<uint32_t>(rng());
    op.same_key = rng() % 3 == 0;
    ops.push_back(op);
  }
  return ops;
}

struct Tally {
  uint64_t points = 0;
  // The next start: lists it could not open (or whose walk ended in the
  // fatal report), records of returned steps missing from its walk, and
  // the starts that rebuilt the key file first.
  uint64_t unopenable = 0, hidden = 0, rebuilt = 0;
  // The data file after the start: records of returned steps lost or
  // changed, records no step explains; the checker: key file disagreeing,
  // data header counters off by the step under way.
  uint64_t lost = 0, extra = 0, stale = 0, counters_off = 0;
  // After the header repair and the rebuild.
  uint64_t off_after = 0, unopenable_after = 0, keys_wrong_after = 0, changed_by_repair = 0;
};

void PrintRow(const char* model, const std::string& name, size_t ops, const Tally& t) {
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf(
      "| %-10s | %-19s | %4zu | %6llu | %10llu | %6llu | %7llu | %4llu | %5llu | %5llu | %7llu |"
      " %9llu | %12llu |\n",
      model, name.c_str(), ops, u(t.points), u(t.unopenable), u(t.hidden), u(t.rebuilt), u(t.lost),
      u(t.extra), u(t.stale), u(t.counters_off), u(t.off_after), u(t.unopenable_after));
}

void PrintHead(const char* title) {
  std::printf(
      "\n%s\n| model      | workload            |  ops | points | unopenable | hidden | rebuilt "
      "| lost | extra | stale | hdr off | off after | unopen after |\n",
      title);
}

// Adds what one crash point left to the tally.
void Count(const Recovery& r, Tally* t) {
  ++t->points;
  t->unopenable += r.start_failed ? 1 : 0;
  t->hidden += r.hidden;
  t->rebuilt += r.start_rebuilt ? 1 : 0;
  t->lost += r.lost;
  t->extra += r.extra;
  t->stale += r.key_stale ? 1 : 0;
  t->counters_off += r.counters_off ? 1 : 0;
  t->off_after += r.off_after ? 1 : 0;
  t->unopenable_after += r.unopenable_after ? 1 : 0;
  t->keys_wrong_after += !r.unopenable_after && !r.keys_after ? 1 : 0;
  t->changed_by_repair += r.changed_by_repair;
}

// Which step was under way at event index n, and how many had returned.
void StepsAt(const Workload& w, uint64_t n, int* committed, int* in_flight) {
  *committed = -1;
  *in_flight = -1;
  for (size_t i = 0; i < w.end_event.size(); ++i) {
    if (w.end_event[i] <= n) {
      *committed = static_cast<int>(i);
    } else {
      *in_flight = static_cast<int>(i);
      break;
    }
  }
}

// Stops the process before event n for every n, starts again and checks.
Tally CrashAtEveryWrite(const Workload& w) {
  Tally t;
  const uint64_t total = w.end_event.back();
  for (uint64_t n = 0; n <= total; ++n) {
    MemoryFileSystem fs;
    fs.RestoreSnapshot(w.start);
    fs.set_fault_hook(
        [n](const FaultEvent& e) { return e.index >= n ? MemoryFileSystem::kKillProcess : 0; });
    int returned = -1;
    try {
      KeyedFile file = BbsKeyedFile(fs);
      file.Open();
      for (size_t i = 0; i < w.ops.size() && !fs.killed(); ++i) {
        const bool ok = RunOp(file, w.ops[i]);
        if (!file.is_open() && !fs.killed()) file.Open();
        if (fs.killed()) break;
        EXPECT_TRUE(ok) << w.name << " step " << i << " failed before the stop at " << n;
        returned = static_cast<int>(i);
      }
    } catch (const FatalError& e) {
      // After the stop the files no longer follow what the process holds;
      // what it does then does not matter. Before it, nothing may fail.
      EXPECT_TRUE(fs.killed()) << w.name << ": " << e.what();
    }
    int committed, in_flight;
    StepsAt(w, n, &committed, &in_flight);
    EXPECT_GE(returned, committed) << w.name << " at " << n;
    MemoryFileSystem after;
    after.RestoreSnapshot(fs.TakeSnapshot());
    const Recovery r = Recover(after, w, committed, in_flight);
    Count(r, &t);
    EXPECT_TRUE(!r.start_failed && r.hidden == 0 && r.data_opened && r.lost == 0 && r.extra == 0 &&
                !r.key_stale && !r.unopenable_after && !r.off_after && r.keys_after &&
                r.changed_by_repair == 0)
        << w.name << ", stopped before event " << n << " of " << total << " (step " << in_flight
        << " under way): " << r.detail;
  }
  return t;
}

// What a power loss before event n leaves on disk: every file keeps what
// its last flush made durable, plus a random subset of its writes since,
// landing in a random order. Files are followed through renames and
// removes, which (each followed by a flush of the directory) are taken to
// be durable at once; a file never flushed starts out empty.
MemoryFileSystem::Snapshot PowerLossImage(const MemoryFileSystem::Snapshot& start,
                                          const std::vector<MemoryFileSystem::Snapshot>& before,
                                          const std::vector<FaultEvent>& events, uint64_t n,
                                          std::mt19937& rng) {
  struct State {
    Bytes durable;
    std::vector<uint64_t> pending;  // writes and truncates since the last flush
  };
  std::map<std::string, State> files;
  for (const auto& [path, bytes] : start) files[path].durable = bytes;
  for (uint64_t i = 0; i < n; ++i) {
    const FaultEvent& e = events[i];
    switch (e.op) {
      case FaultEvent::Op::kWrite:
      case FaultEvent::Op::kTruncate:
        files[e.path].pending.push_back(i);
        break;
      case FaultEvent::Op::kSync: {
        State& f = files[e.path];
        f.durable = before[i].at(e.path);
        f.pending.clear();
        break;
      }
      case FaultEvent::Op::kRename: {
        State moved = std::move(files[e.path]);
        files.erase(e.path);
        files[e.target] = std::move(moved);
        break;
      }
      case FaultEvent::Op::kRemove:
        files.erase(e.path);
        break;
    }
  }
  // Files made since without a write of their own (empty marks).
  for (const auto& [path, bytes] : before[n])
    if (!files.count(path)) files[path].durable = Bytes();
  MemoryFileSystem::Snapshot image;
  for (auto& [path, f] : files) {
    Bytes bytes = f.durable;
    std::vector<uint64_t> pending = f.pending;
    std::shuffle(pending.begin(), pending.end(), rng);
    for (uint64_t i : pending) {
      if (rng() % 2) continue;  // this write never reached the disk
      const FaultEvent& e = events[i];
      if (e.op == FaultEvent::Op::kTruncate) {
        bytes.resize(e.offset);
        continue;
      }
      const Bytes& landed = before[i + 1].at(e.path);
      if (bytes.size() < e.offset + e.size) bytes.resize(e.offset + e.size, 0);
      std::copy_n(landed.begin() + e.offset, e.size, bytes.begin() + e.offset);
    }
    image[path] = std::move(bytes);
  }
  return image;
}

// Power loss before event n for every n (tries images each): the next
// start must open the list and meet every record made durable that no
// later step touched.
Tally PowerLossAtEveryWrite(const Workload& w, std::mt19937& rng, int tries) {
  std::vector<MemoryFileSystem::Snapshot> before;
  std::vector<FaultEvent> events;
  Workload replay = w;
  replay.end_event.clear();
  replay.after.clear();
  Rehearse(&replay, &before, &events);
  Tally t;
  for (uint64_t n = 0; n < events.size(); ++n) {
    // The steps made durable: every data file write of theirs came before
    // the data file's last flush before n.
    int64_t data_sync = -1;
    for (uint64_t i = 0; i < n; ++i)
      if (events[i].op == FaultEvent::Op::kSync && events[i].path == kData)
        data_sync = static_cast<int64_t>(i);
    int durable = -1;
    for (size_t i = 0; i < w.ops.size(); ++i) {
      bool all_flushed = replay.end_event[i] <= n;
      for (uint64_t j = 0; all_flushed && j < replay.end_event[i] && j < events.size(); ++j) {
        if (events[j].path == kData && events[j].op == FaultEvent::Op::kWrite &&
            static_cast<int64_t>(j) > data_sync)
          all_flushed = false;
      }
      if (!all_flushed) break;
      durable = static_cast<int>(i);
    }
    std::set<uint32_t> touched;
    for (size_t i = durable + 1; i < replay.ops.size(); ++i) touched.insert(replay.ops[i].recno);
    const Records& expect = durable < 0 ? w.before : replay.after[durable];
    for (int attempt = 0; attempt < tries; ++attempt) {
      MemoryFileSystem fs;
      fs.RestoreSnapshot(PowerLossImage(w.start, before, events, n, rng));
      Recovery r;
      std::string why;
      const NextStart start = StartAsTheProgram(fs);
      r.start_failed = !start.through();
      r.start_rebuilt = start.rebuilt;
      if (r.start_failed) r.detail += start.why + "; ";
      r.hidden = Hidden(expect, touched, start, &r.detail);
      std::optional<Records> live = ReadLiveRecords(fs, &why);
      r.data_opened = live.has_value();
      if (!live) {
        r.detail += "data file does not open after the start: " + why + "; ";
        if (RepairHeader(fs, &why)) live = ReadLiveRecords(fs, &why);
        if (!live) {
          r.unopenable_after = true;
          Count(r, &t);
          ADD_FAILURE() << w.name << ", power loss before event " << n << ": " << r.detail;
          continue;
        }
      }
      // A durable record survives unless a later step touched it.
      for (const auto& [recno, rec] : expect) {
        auto it = live->find(recno);
        if (!touched.count(recno) && (it == live->end() || it->second != rec)) {
          ++r.lost;
          r.detail += "record " + std::to_string(recno) + " lost or changed; ";
        }
      }
      Verdict v = CheckPair(fs, *live, &why);
      if (!v.keys_agree) {
        r.key_stale = true;
        r.detail += "the checker disagrees after the start: " + why + "; ";
      }
      r.counters_off = !v.data_ok || !r.data_opened;
      RepairAndRecheck(fs, *live, &r);
      Count(r, &t);
      EXPECT_TRUE(!r.start_failed && r.hidden == 0 && r.lost == 0 && !r.key_stale && !r.off_after &&
                  r.keys_after && r.changed_by_repair == 0)
          << w.name << ", power loss before event " << n << ": " << r.detail;
    }
  }
  return t;
}

class CrashTest : public testing::BothReadPaths {
 protected:
  std::mt19937 rng_{static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed())};

  Workload Mixed(const std::string& name, int start_records, int steps) {
    Workload w;
    w.name = name;
    w.start = StartFiles(rng_, start_records);
    w.ops = MixedOps(rng_, steps);
    Rehearse(&w, nullptr, nullptr);
    return w;
  }
  Workload Build(const std::string& name, int start_records) {
    Workload w;
    w.name = name;
    w.start = StartFiles(rng_, start_records);
    Op op;
    op.kind = Op::kBuild;
    w.ops = {op};
    Rehearse(&w, nullptr, nullptr);
    return w;
  }
  Workload BulkAppend(const std::string& name, int start_records, int rows) {
    Workload w;
    w.name = name;
    w.start = StartFiles(rng_, start_records);
    Op op;
    op.kind = Op::kBulkAppend;
    for (int i = 0; i < rows; ++i) op.records.push_back(RandomRecord(rng_, 5000 + i));
    w.ops = {op};
    Rehearse(&w, nullptr, nullptr);
    return w;
  }
};

TEST_P(CrashTest, WhereverTheProcessStopsTheNextStartShowsEveryReturnedStep) {
  const std::vector<Workload> workloads = {
      Mixed("mixed from empty", 0, 40),
      Mixed("mixed over 2 levels", 40, 40),
      Build("build over 600", 600),
      BulkAppend("bulk import 1000", 30, 1000),
  };
  PrintHead("Process stopped after every write (writes before the stop reached the files):");
  for (const Workload& w : workloads) {
    const Tally t = CrashAtEveryWrite(w);
    PrintRow("stop", w.name, w.ops.size(), t);
    EXPECT_EQ(t.unopenable, 0u) << w.name;
    EXPECT_EQ(t.hidden, 0u) << w.name;
    EXPECT_EQ(t.lost, 0u) << w.name;
    EXPECT_EQ(t.stale, 0u) << w.name;
    EXPECT_EQ(t.off_after, 0u) << w.name;
    EXPECT_EQ(t.unopenable_after, 0u) << w.name;
  }
}

TEST_P(CrashTest, AfterAPowerLossTheNextStartShowsEveryRecordMadeDurable) {
  const std::vector<Workload> workloads = {
      Mixed("mixed from empty", 0, 25),
      Mixed("mixed over 2 levels", 40, 25),
      Build("build over 100", 100),
      BulkAppend("bulk import 1000", 10, 1000),
  };
  PrintHead("Power loss (writes after each file's last flush lost or reordered, 4 tries a point):");
  for (const Workload& w : workloads) {
    const Tally t = PowerLossAtEveryWrite(w, rng_, 4);
    PrintRow("power loss", w.name, w.ops.size(), t);
    EXPECT_EQ(t.unopenable, 0u) << w.name;
    EXPECT_EQ(t.hidden, 0u) << w.name;
    EXPECT_EQ(t.lost, 0u) << w.name;
    EXPECT_EQ(t.stale, 0u) << w.name;
    EXPECT_EQ(t.off_after, 0u) << w.name;
    EXPECT_EQ(t.unopenable_after, 0u) << w.name;
    EXPECT_EQ(t.changed_by_repair, 0u) << w.name;
  }
}

INSTANTIATE_BOTH_READ_PATHS(CrashTest);

}  // namespace
}  // namespace kostep::storage
