// Two kinds of real process on one list of 100,000 entries: a writer that
// holds the pair for its exclusive use and adds, changes and deletes
// without pause, and readers looping `bbsfile list`, `export`, `check` and
// `info`. No reader may report damage that is not there, and every list
// must be the list as it stood between two of the writer's changes. (How
// long the readers hold the writer up is a benchmark's figure:
// bench/storage_bench.cc, BM_ChangeBesideReaders.)
//
// The writer keeps an order-free hash of its list after every change (the
// sum of one hash per record, so a change updates it in constant time);
// a reader's list is consistent when its own hash is one of them. Set
// KOSTEP_LONG_TESTS=1 for a longer run.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "storage/declaration.h"
#include "storage/keyed_file.h"
#include "tests/tools/bbsfile_runner.h"

namespace kostep::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::Word;
using Clock = std::chrono::steady_clock;

constexpr char kOwner[] = "qwerty";
constexpr int kEntries = 100000;

std::string Bbsfile() { return std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile"; }

bool LongRun() {
  const char* v = std::getenv("KOSTEP_LONG_TESTS");
  return v != nullptr && std::string(v) == "1";
}

uint64_t Mix(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// One record as the writer holds it: the values of the fields `list` and
// `export` show (none holds a blank).
struct Rec {
  std::string phone, state, city, sysop, name;
};

// What `list` shows of a record (its number and five fields), and what
// `export` writes for it.
std::string ListToken(uint32_t recno, const Rec& r) {
  return std::to_string(recno) + "|" + r.phone + "|" + r.state + "|" + r.city + "|" + r.sysop +
         "|" + r.name;
}
std::string ExportLine(const Rec& r) {
  return r.phone + "," + r.state + "," + r.city + "," + r.sysop + "," + r.name + ",,";
}

std::string Field(std::span<const uint8_t> rec, int f) {
  const storage::FieldDecl& d = storage::BbsDeclaration().fields[f];
  std::string s(reinterpret_cast<const char*>(rec.data()) + d.offset, d.width);
  s.resize(s.find_last_not_of(' ') + 1);
  return s;
}

void SetField(std::span<uint8_t> rec, int f, const std::string& v) {
  const storage::FieldDecl& d = storage::BbsDeclaration().fields[f];
  for (int i = 0; i < d.width; ++i) rec[d.offset + i] = i < int(v.size()) ? v[i] : ' ';
}

// The writer's list after a change: the two hashes and the record count.
struct State {
  uint64_t list_hash = 0;
  uint64_t export_hash = 0;
  uint32_t count = 0;
};

// The writer process: writes 'r' to ready, changes the list beside the
// readers until a byte arrives on stop, then writes the states its list
// went through to result_path.
int RunWriter(const std::string& dir, int ready, int stop, const std::string& result_path) {
  storage::KeyedFile file(storage::BbsDeclaration(), dir, kOwner);
  file.Open();
  if (file.error_code() != 0) return 2;
  std::map<uint32_t, Rec> live;
  std::vector<uint32_t> recnos;  // live record numbers, for picking at random
  State s;
  auto add_to = [&](uint32_t recno, const Rec& r, int sign) {
    s.list_hash += sign * Mix(ListToken(recno, r));
    s.export_hash += sign * Mix(ExportLine(r));
    s.count += sign;
  };
  file.SetRecordOrder();
  for (file.Next(); file.error_code() == 0; file.Next()) {
    const std::span<const uint8_t> rec = file.record();
    Rec r{Field(rec, 0), Field(rec, 1), Field(rec, 2), Field(rec, 3), Field(rec, 6)};
    live[file.Pointer()] = r;
    recnos.push_back(file.Pointer());
    add_to(file.Pointer(), r, +1);
  }
  std::vector<State> states{s};
  std::mt19937 rng(7);
  uint64_t version = 0;
  (void)!::write(ready, "r", 1);
  for (;;) {
    pollfd p{stop, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
    const int op = static_cast<int>(rng() % 10);
    ++version;
    if (op < 3 || recnos.empty()) {  // ADD
      Rec r{"555-" + std::to_string(1000000 + rng() % 9000000), "TX", "C" + std::to_string(version),
            "S" + std::to_string(version % 97), "Added"};
      file.ClearRecord();
      SetField(file.record(), 0, r.phone);
      SetField(file.record(), 1, r.state);
      SetField(file.record(), 2, r.city);
      SetField(file.record(), 3, r.sysop);
      SetField(file.record(), 6, r.name);
      file.Add();
      if (file.error_code() != 0) return 3;
      live[file.Pointer()] = r;
      recnos.push_back(file.Pointer());
      add_to(file.Pointer(), r, +1);
    } else {
      const size_t i = rng() % recnos.size();
      const uint32_t recno = recnos[i];
      file.Get(recno);
      if (file.error_code() != 0) return 4;
      Rec& r = live[recno];
      add_to(recno, r, -1);
      if (op < 7) {  // PUT: a new name, and every other time a new phone
        r.name = "Changed" + std::to_string(version);
        if (version % 2 == 0) r.phone = "555-" + std::to_string(1000000 + rng() % 9000000);
        SetField(file.record(), 0, r.phone);
        SetField(file.record(), 6, r.name);
        file.Put();
        if (file.error_code() != 0) return 5;
        add_to(recno, r, +1);
      } else {  // DELETE
        file.Delete();
        if (file.error_code() != 0) return 6;
        live.erase(recno);
        recnos[i] = recnos.back();
        recnos.pop_back();
      }
    }
    states.push_back(s);
  }
  file.Close();
  std::ofstream out(result_path);
  for (const State& st : states)
    out << st.list_hash << " " << st.export_hash << " " << st.count << "\n";
  return out.good() ? 0 : 7;
}

struct CommandRun {
  std::string command;
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

CommandRun RunBbsfile(const std::string& dir, const std::string& command, int id) {
  const std::string err_path = dir + "/err." + std::to_string(id);
  const std::string cmd = "env HOME=" + Word(dir) + " KOSTEP_OWNER=" + kOwner + " " +
                          Word(Bbsfile()) + " -C " + Word(dir) + " " + command + " 2>" +
                          Word(err_path) + " </dev/null";
  CommandRun r;
  r.command = command;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = testing_support::ReadBytes(err_path);
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What one reading command showed, checked on its own; the hash is
// compared with the writer's states at the end.
struct Seen {
  bool ok = false;        // well formed and in order
  bool has_hash = false;  // list / export
  bool is_export = false;
  uint64_t hash = 0;
  int64_t count = -1;  // list, export, check, info
  std::string why;     // when not ok
};

// The table of `list`: a head, one line per record, and the count line
// ("100000 records") on the error stream.
Seen ParseList(const std::string& out, const std::string& err) {
  Seen s;
  s.has_hash = true;
  std::vector<std::string> lines = Lines(out);
  lines.push_back("");  // where the count line would be
  if (lines.size() < 2) {
    s.why = "too short";
    return s;
  }
  std::string prev_key;
  uint32_t prev_recno = 0;
  std::set<uint32_t> seen;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    uint32_t recno = 0;
    std::string phone, state, city, sysop, name;
    if (!(in >> recno >> phone >> state >> city >> sysop >> name)) {
      s.why = "bad line: " + lines[i];
      return s;
    }
    std::string key = phone;
    key.resize(13, ' ');
    key += state;
    if (!prev_key.empty() && (key < prev_key || (key == prev_key && recno <= prev_recno))) {
      s.why = "out of key order at: " + lines[i];
      return s;
    }
    if (!seen.insert(recno).second) {
      s.why = "record shown twice: " + lines[i];
      return s;
    }
    prev_key = key;
    prev_recno = recno;
    s.hash += Mix(ListToken(recno, Rec{phone, state, city, sysop, name}));
  }
  s.count = static_cast<int64_t>(lines.size()) - 2;
  if (err.find(std::to_string(s.count) + " records\n") == std::string::npos) {
    s.why = "count line missing: " + err;
    return s;
  }
  s.ok = true;
  return s;
}

Seen ParseExport(const std::string& out) {
  Seen s;
  s.has_hash = true;
  s.is_export = true;
  const std::vector<std::string> lines = Lines(out);
  if (lines.empty() || lines[0] != "phone,state,city,sysop,name,field5,field6") {
    s.why = "no head";
    return s;
  }
  std::string prev;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string key = lines[i].substr(0, lines[i].find(','));
    if (key < prev) {
      s.why = "out of key order at: " + lines[i];
      return s;
    }
    prev = key;
    s.hash += Mix(lines[i]);
  }
  s.count = static_cast<int64_t>(lines.size()) - 1;
  s.ok = true;
  return s;
}

Seen ParseCheck(const CommandRun& r) {
  Seen s;
  const std::vector<std::string> lines = Lines(r.out);
  unsigned long long live = 0;
  if (r.exit_code != 0 || lines.size() != 1 ||
      std::sscanf(lines[0].c_str(), "ok: %llu live records", &live) != 1) {
    s.why = "not ok";
    return s;
  }
  s.count = static_cast<int64_t>(live);
  s.ok = true;
  return s;
}

Seen ParseInfo(const CommandRun& r) {
  Seen s;
  std::map<std::string, long long> values;
  for (const std::string& line : Lines(r.out)) {
    std::istringstream in(line);
    std::string name;
    long long v;
    if (in >> name >> v) values[name] = v;
  }
  if (r.exit_code != 0 || !values.count("live") || !values.count("entries")) {
    s.why = "incomplete";
    return s;
  }
  // Every record has a key value: one entry per live record, when the two
  // headers were read from the same moment.
  if (values["live"] != values["entries"]) {
    s.why = "live " + std::to_string(values["live"]) + " but entries " +
            std::to_string(values["entries"]);
    return s;
  }
  s.count = values["live"];
  s.ok = true;
  return s;
}

// A run that says the list is being changed rather than showing it.
bool SaysBeingChanged(const CommandRun& r) {
  return r.exit_code != 0 && r.err.find("being changed") != std::string::npos;
}

// Reading commands looped by kReaders threads until done() says so; what
// each run showed, checked on its own.
using Runs = std::vector<std::pair<CommandRun, Seen>>;
const std::vector<std::string> kCommands = {"list", "export", "check", "info"};
constexpr int kReaders = 4;

Runs LoopReaders(const std::string& dir, const std::function<bool()>& done) {
  std::mutex mu;
  Runs runs;
  std::vector<std::thread> threads;
  threads.reserve(kReaders);
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; !done(); ++i) {
        const std::string& command = kCommands[i % kCommands.size()];
        CommandRun r = RunBbsfile(dir, command, t + 1);
        Seen s;
        if (r.exit_code == 0 && command == "list") s = ParseList(r.out, r.err);
        if (r.exit_code == 0 && command == "export") s = ParseExport(r.out);
        if (command == "check") s = ParseCheck(r);
        if (command == "info") s = ParseInfo(r);
        if (r.exit_code != 0 && s.why.empty()) s.why = "exit " + std::to_string(r.exit_code);
        r.out.clear();  // the hash is all that is kept
        const std::lock_guard<std::mutex> lock(mu);
        runs.emplace_back(std::move(r), s);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return runs;
}

// The lists the writer passed through.
struct Passed {
  std::set<uint64_t> list_hashes, export_hashes;
  std::set<int64_t> counts;
  void Add(const State& st) {
    list_hashes.insert(st.list_hash);
    export_hashes.insert(st.export_hash);
    counts.insert(st.count);
  }
};

// Sorts the runs into consistent lists, plain "being changed" answers,
// false reports of damage and lists of no moment the writer passed
// through; prints the figures per command and returns the two failures'
// totals.
std::pair<int, int> Tally(const Runs& runs, const Passed& passed,
                          std::map<std::string, int>* shown_out) {
  std::map<std::string, int> shown, being_changed, false_damage, inconsistent;
  std::string first_problem;
  std::map<std::string, std::string> first_damage;
  for (const auto& [r, s] : runs) {
    if (SaysBeingChanged(r)) {
      ++being_changed[r.command];
      continue;
    }
    bool consistent = s.ok && (s.count < 0 || passed.counts.count(s.count));
    if (consistent && s.has_hash)
      consistent = (s.is_export ? passed.export_hashes : passed.list_hashes).count(s.hash) != 0;
    if (r.exit_code != 0) {
      ++false_damage[r.command];
      if (!first_damage.count(r.command)) first_damage[r.command] = r.err + r.out;
      if (first_problem.empty()) first_problem = r.command + ": " + r.err + r.out + s.why;
    } else if (!consistent) {
      ++inconsistent[r.command];
      if (first_problem.empty()) first_problem = r.command + ": " + s.why;
    } else {
      ++shown[r.command];
    }
  }
  int damage_total = 0, inconsistent_total = 0;
  for (const std::string& command : kCommands) {
    std::printf("%-7s consistent %d, said being changed %d, false damage %d, inconsistent %d\n",
                command.c_str(), shown[command], being_changed[command], false_damage[command],
                inconsistent[command]);
    damage_total += false_damage[command];
    inconsistent_total += inconsistent[command];
  }
  for (const auto& [command, text] : first_damage)
    std::printf("%s first failed with: %s\n", command.c_str(), text.substr(0, 300).c_str());
  if (!first_problem.empty())
    std::printf("first problem: %s\n", first_problem.substr(0, 400).c_str());
  *shown_out = shown;
  return {damage_total, inconsistent_total};
}

// A temporary directory, removed however the test ends.
struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/kostep-readers-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~TempDir() {
    if (!path.empty()) fs::remove_all(path);
  }
};

// A list of n entries made by create and import.
void MakeList(const std::string& dir, int n) {
  {
    std::ofstream csv(dir + "/list.csv");
    csv << "phone,state,city,sysop,name\n";
    std::mt19937 rng(1);
    for (int i = 0; i < n; ++i)
      csv << "555-" << 1000000 + rng() % 9000000 << ",TX,C" << i << ",S" << i % 97 << ",Board\n";
  }
  ASSERT_EQ(RunBbsfile(dir, "create", 0).exit_code, 0);
  const CommandRun imported = RunBbsfile(dir, "import " + Word(dir + "/list.csv"), 0);
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
}

TEST(ReadersBesideWriterTest, ReadersSeeAConsistentListAndNeverFalseDamage) {
  if (!fs::exists(Bbsfile())) FAIL() << "bbsfile is not built: " << Bbsfile();
  const TempDir temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string& dir = temp.path;
  MakeList(dir, kEntries);
  if (HasFatalFailure()) return;

  const int readers_ms = LongRun() ? 60000 : 8000;
  int ready[2], stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const std::string result_path = dir + "/writer.txt";
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    ::_exit(RunWriter(dir, ready[1], stop[0], result_path));
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the writer did not start";

  const auto deadline = Clock::now() + std::chrono::milliseconds(readers_ms);
  const Runs runs = LoopReaders(dir, [&] { return Clock::now() >= deadline; });
  ASSERT_EQ(::write(stop[1], "s", 1), 1);
  ::close(stop[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "writer status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  std::ifstream in(result_path);
  Passed passed;
  for (State st; in >> st.list_hash >> st.export_hash >> st.count;) passed.Add(st);
  ASSERT_GT(passed.list_hashes.size(), 1u);

  std::map<std::string, int> shown;
  const auto [damage_total, inconsistent_total] = Tally(runs, passed, &shown);
  EXPECT_EQ(damage_total, 0);
  EXPECT_EQ(inconsistent_total, 0);
  for (const std::string& command : kCommands)
    EXPECT_GT(shown[command], 0) << command << " never showed the list";

  // Quiet again: the list is whole.
  EXPECT_EQ(RunBbsfile(dir, "check", 0).exit_code, 0);
}

// The list as a walk in record order shows it: what list and export of it
// hash to, and its count.
State StateOf(const std::string& dir) {
  storage::KeyedFile file(storage::BbsDeclaration(), dir, kOwner, platform::RealFileSystem());
  file.Open();
  State s;
  if (file.error_code() != 0) return s;
  file.SetRecordOrder();
  for (file.Next(); file.error_code() == 0; file.Next()) {
    const std::span<const uint8_t> rec = file.record();
    const Rec r{Field(rec, 0), Field(rec, 1), Field(rec, 2), Field(rec, 3), Field(rec, 6)};
    s.list_hash += Mix(ListToken(file.Pointer(), r));
    s.export_hash += Mix(ExportLine(r));
    ++s.count;
  }
  file.Close();
  return s;
}

// The bulk importer: `bbsfile import` of rows new rows, imports times, each
// a program of its own, with a short pause after each; the list after
// each (and before the first) goes to result_path.
int RunImporter(const std::string& dir, int imports, int rows, const std::string& result_path) {
  std::vector<State> states{StateOf(dir)};
  std::mt19937 rng(3);
  for (int round = 0; round < imports; ++round) {
    const std::string csv_path = dir + "/import.csv";
    {
      std::ofstream csv(csv_path);
      csv << "phone,state,city,sysop,name\n";
      for (int i = 0; i < rows; ++i)
        csv << "555-" << 1000000 + rng() % 9000000 << ",TX,I" << round << "-" << i << ",S" << i % 89
            << ",Imported\n";
    }
    const CommandRun r = RunBbsfile(dir, "import " + Word(csv_path), 100);
    if (r.exit_code != 0) {
      (void)std::fprintf(stderr, "import failed: %s\n", r.err.c_str());
      return 2;
    }
    states.push_back(StateOf(dir));
    if (states.back().count != states.front().count + uint32_t(rows) * (round + 1)) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ofstream out(result_path);
  for (const State& st : states)
    out << st.list_hash << " " << st.export_hash << " " << st.count << "\n";
  return out.good() ? 0 : 4;
}

// Another program importing in bulk: the slots, the data header that takes
// them in and the new key file under its name are one change to readers,
// who see the list before an import or after it.
TEST(ReadersBesideWriterTest, ReadersBesideABulkImportSeeTheListBeforeOrAfterIt) {
  if (!fs::exists(Bbsfile())) FAIL() << "bbsfile is not built: " << Bbsfile();
  const TempDir temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string& dir = temp.path;
  MakeList(dir, 10000);
  if (HasFatalFailure()) return;

  const int imports = LongRun() ? 20 : 6;
  const std::string result_path = dir + "/importer.txt";
  const pid_t importer = ::fork();
  ASSERT_GE(importer, 0);
  if (importer == 0) ::_exit(RunImporter(dir, imports, 20000, result_path));
  std::atomic<bool> importer_done{false};
  std::thread waiter([&] {
    int status = 0;
    ::waitpid(importer, &status, 0);
    importer_done = true;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0) ADD_FAILURE() << "importer status " << code;
  });
  const Runs runs = LoopReaders(dir, [&] { return importer_done.load(); });
  waiter.join();

  std::ifstream in(result_path);
  Passed passed;
  for (State st; in >> st.list_hash >> st.export_hash >> st.count;) passed.Add(st);
  ASSERT_EQ(passed.counts.size(), size_t(imports) + 1);
  std::printf("importer: %d imports of 20000 rows into a list of 10000; %zu reader runs\n", imports,
              runs.size());
  std::map<std::string, int> shown;
  const auto [damage_total, inconsistent_total] = Tally(runs, passed, &shown);
  EXPECT_EQ(damage_total, 0);
  EXPECT_EQ(inconsistent_total, 0);
  EXPECT_EQ(RunBbsfile(dir, "check", 0).exit_code, 0);
}

}  // namespace
}  // namespace kostep::tools
