// The side-by-side benchmark: every job of the list, ours against SQLite on
// the same seeded records, with the machine's limit where one applies.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "compare_harness.h"
#include "compare_limits.h"
#include "compare_ours.h"
#include "compare_sqlite.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/keyed_file.h"
#include "storage/rebuild.h"

namespace kostep::bench {
namespace {

// Times the same jobs on our keyed file and on SQLite and prints one table of both, with a
// measured machine limit beside most rows. Main turns the arguments into Options and Harness::Run
// drives the rest: Setup loads a directory with both sides' files, the ...Figures methods add rows
// and fill them through Alternate, and Run sorts the rows and prints them. Jobs inside the process
// go through OursSide and SqliteSide; whole-program jobs go through RunChild. The figures share
// the files in the main directory, so the ones that change records come after those that read
// them.
struct Options {
  uint64_t n = 1000000;
  int threads = 8;  // threads of the figures that use several (1: none of them)
  int reps = 3;
  int ops = 300;     // durable operations per figure and repetition
  int pages = 5000;  // page reads per repetition
  uint64_t seed = 19920301;
  std::string dir = "bench-data";
  std::string shm = "/dev/shm";
  std::string bbsfile;
  std::string sqlite3 = "sqlite3";
  std::string out;             // also write the table here
  std::set<std::string> only;  // workload groups to run (empty: all)
  bool keep = false;
};

// An empty set selects every group. Names are not checked against a list, so an unknown one
// selects nothing. The budget group has a second condition in Run, the record count.
bool Wanted(const Options& o, const std::string& group) {
  return o.only.empty() || o.only.count(group);
}

// Progress goes to stderr, so stdout carries just the table; std::endl flushes, which shows a line
// before the long job it announces.
void Log(const std::string& s) { std::cerr << "[bench] " << s << std::endl; }

// Runs argv as a child with stdin from in_path ("" for /dev/null), stdout
// and stderr to err_path; returns the seconds it took; *maxrss_bytes gets
// its peak resident memory. Throws when it fails.
double RunChild(const std::vector<std::string>& argv, const std::string& in_path,
                const std::string& out_path, long* maxrss_bytes = nullptr, int threads = 0) {
  // The clock starts before fork, so the figure includes process start, exec and exit, as a user
  // of the command would feel them.
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = ::open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit and not exit: the child still holds copies of the parent's stdio buffers and exit
    // handlers, which must not run a second time here.
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    // Both streams share one file, so an error message can be quoted from it on failure. It also
    // means that a caller who parses the file sees stderr text mixed in.
    dup2(out, 2);
    // The threads our side's sort may use (0: its own choice).
    if (threads > 0) setenv("KOSTEP_THREADS", std::to_string(threads).c_str(), 1);
    // execvp wants a null-terminated array of mutable pointers. The pointers borrow the strings in
    // argv, which live until exec replaces the process image.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, for instance on a wrong program path. The parent then sees
    // exit status 127 and throws.
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  // wait4 reports the resource use of this one child. getrusage with RUSAGE_CHILDREN would give
  // the largest of the children waited for so far, and one big child would hide the later ones.
  if (wait4(pid, &status, 0, &ru) < 0) throw std::runtime_error("wait failed");
  const double t = SecondsSince(t0);
  // Linux gives ru_maxrss in KiB: a value of 65536 becomes 67108864 bytes, the unit of the memory
  // rows.
  if (maxrss_bytes) *maxrss_bytes = ru.ru_maxrss * 1024L;
  // Death by a signal counts as failure too. The message quotes up to 500 characters of the
  // child's output; it is empty when out_path is /dev/null.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream f(out_path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    throw std::runtime_error("child failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : "") +
                             ": " + text.substr(0, 500));
  }
  return t;
}

// Runs the two sides alternately, reps times, our side first in even ones.
void Alternate(int reps, const std::function<void()>& ours, const std::function<void()>& sqlite) {
  // Three repetitions run as ours, sqlite; sqlite, ours; ours, sqlite. Swapping the order keeps
  // one side from always profiting from caches that the other has just warmed, or from always
  // paying for its leftover disk traffic.
  for (int r = 0; r < reps; ++r) {
    if (r % 2 == 0) {
      ours();
      sqlite();
    } else {
      sqlite();
      ours();
    }
  }
}

// Linux keeps a link to the running program at /proc/self/exe. If it can't be read the result is
// an empty path, not an exception. The budget rows start this program again by it, and Main
// derives the default place of bbsfile from it.
std::string SelfPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// Holds the options, the record source and the rows gathered so far. A ...Figures method adds its
// rows first, then appends one sample per side and repetition, and sets limit and note last, once
// the files it measures are in their final state.
class Harness {
 public:
  explicit Harness(Options o) : o_(std::move(o)), src_(o_.seed) {}

  void Run();

 private:
  std::string Dir(const std::string& name) const { return o_.dir + "/" + name; }
  void Setup(const std::string& dir, uint64_t n);
  void BuildFigures(const std::string& dir, uint64_t n, bool with_goal);
  void PageFigures(const std::string& dir, uint64_t n, bool with_goal);
  void ScanFigures(const std::string& dir, uint64_t n);
  void DurableFigures(const std::string& dir, uint64_t n, const std::string& label, bool check_p99);
  void ImportFigures(uint64_t n);
  void CheckFigures(const std::string& dir, uint64_t n);
  void ExportFigures(const std::string& dir, uint64_t n);
  void BudgetBuildFigures(const std::string& dir, uint64_t n);
  void ReaderFigures(const std::string& dir, uint64_t n);
  void CheckPagesAgree(OursSide& ours, SqliteSide& lite);
  // The goal is given twice: as the text to print and as the numbers to judge by, so the two must
  // be changed together. Samples, limit and note are left for the caller to fill through the
  // returned reference, which may be held while further rows are added.
  Row& Add(const std::string& workload, uint64_t n, const std::string& goal, double goal_ratio,
           double goal_limit = -1) {
    rows_.push_back(Row{});
    Row& r = rows_.back();
    r.workload = workload;
    r.n = n;
    r.goal = goal;
    r.goal_ratio = goal_ratio;
    r.goal_limit = goal_limit;
    return r;
  }
  // The parts of BUILD's limit at the main size (seconds), kept for the
  // budget and import rows.
  struct BuildLimit {
    // The zeros matter: a total of 0 means that nothing has been measured yet, which
    // BudgetBuildFigures tests before it uses the kept limit.
    double read = 0, unscramble = 0, sort = 0, write = 0;
    double total() const { return read + unscramble + sort + write; }
  };
  BuildLimit MeasureBuildLimit(const std::string& dir, uint64_t n, const std::string& key_path,
                               const std::string& data_path);

  // Must stay declared before src_: members are initialised in declaration order, and src_ takes
  // its seed from o_.
  Options o_;
  RecordSource src_;
  std::deque<Row> rows_;  // references stay valid as rows are added
  // Filled by BuildFigures at the main size. When the build group is not selected it stays zero
  // and BudgetBuildFigures measures it itself.
  BuildLimit main_build_limit_;
};

void Harness::Setup(const std::string& dir, uint64_t n) {
  Log("loading " + std::to_string(n) + " records into " + dir);
  // The directory goes with everything in it, so files of an earlier run can't mix with the new
  // ones. Both sides are then loaded from the same source and count, which gives record i the same
  // content on either side.
  RemoveTree(dir);
  MakeDirs(dir);
  OursSide ours(dir);
  ours.Load(src_, n, true);
  SqliteSide lite;
  lite.Open(dir + "/bbs.db");
  lite.Load(src_, n, true);
}

// Times the four steps that a BUILD can't do without and takes the median of each on its own;
// their sum is the limit. One slow disk flush in a repetition thus does not spoil the other three
// parts.
Harness::BuildLimit Harness::MeasureBuildLimit(const std::string& dir, uint64_t n,
                                               const std::string& key_path,
                                               const std::string& data_path) {
  Samples read, unscramble, sort, write;
  // The size comes from the key file as it stands, so a BUILD or a load must have written it
  // before this call.
  const uint64_t key_bytes = std::filesystem::file_size(key_path);
  for (int r = 0; r < o_.reps; ++r) {
    read.Add(SequentialRead(data_path));
    unscramble.Add(Unscramble(n));
    // A different seed per repetition gives the sort new items each time. The write goes to a
    // scratch file in the same directory, and so to the same disk as the real key file.
    sort.Add(SortItems(n, o_.seed + r));
    write.Add(WriteAndFlush(dir + "/limit.tmp", key_bytes));
  }
  return BuildLimit{read.Median(), unscramble.Median(), sort.Median(), write.Median()};
}

// Runs for the small growth sizes and for the main size. Only the main size has goals, a row for
// several threads and a limit kept for later rows; at the other sizes the goal text is empty and
// the goal numbers are -1.
void Harness::BuildFigures(const std::string& dir, uint64_t n, bool with_goal) {
  Log("BUILD " + std::to_string(n));
  Row& row = Add("BUILD vs CREATE INDEX", n, with_goal ? "<= 0.2; <= 1.05 x limit" : "",
                 with_goal ? 0.2 : -1, with_goal ? 1.05 : -1);
  // At the main size also BUILD sorting on several threads, beside the
  // same CREATE INDEX figures (SQLite's sorter stays on one thread).
  Row* threaded = nullptr;
  if (with_goal && o_.threads > 1) {
    threaded = &Add("BUILD, " + std::to_string(o_.threads) + " threads, vs CREATE INDEX", n,
                    "<= 0.2; <= 1.05 x limit", 0.2, 1.05);
  }
  OursSide ours(dir);
  SqliteSide lite;
  lite.Open(dir + "/bbs.db");
  Alternate(
      o_.reps,
      [&] {
        // The thread count is a setting of the storage code that outlasts the call, so it is set
        // before each BUILD and put back to 1 at the end. Otherwise a later BUILD in this process
        // would inherit the count of the threaded row.
        storage::SetSortThreads(1);
        row.ours.Add(ours.Build());
        if (threaded) {
          storage::SetSortThreads(o_.threads);
          threaded->ours.Add(ours.Build());
        }
        storage::SetSortThreads(1);
      },
      [&] {
        // Dropping the old index is left out of the time. Each round ends with the index created
        // again, so the page figures that follow on the same database find it in place.
        lite.DropIndex();
        row.sqlite.Add(TimeIt([&] { lite.CreateIndex(); }));
      });
  // Copied after the rounds, when the SQLite samples are complete. The threaded row has no SQLite
  // runs of its own and is judged against the same ones.
  if (threaded) threaded->sqlite = row.sqlite;
  const BuildLimit b = MeasureBuildLimit(dir, n, ours.key_path(), ours.data_path());
  row.limit = b.total();
  if (threaded) threaded->limit = b.total();
  if (with_goal) {
    main_build_limit_ = b;
    char buf[200];
    (void)std::snprintf(buf, sizeof buf,
                        "read BBS.DAT %.1f ms + unscramble %.1f ms + sort 20-byte items %.1f ms + "
                        "write and flush BBS.K01 %.1f ms",
                        b.read * 1e3, b.unscramble * 1e3, b.sort * 1e3, b.write * 1e3);
    row.note = buf;
    if (threaded) threaded->note = "the same single-thread limit";
  }
}

void Harness::CheckPagesAgree(OursSide& ours, SqliteSide& lite) {
  int differ = 0;
  // Search keys from 1000000 on lie apart from those of the timed pages, which start at 0 and with
  // the default 3 repetitions of 5000 pages stay below 15000. A difference is logged as a warning
  // and the run goes on.
  for (int i = 0; i < 200; ++i) {
    const auto key = src_.SearchKey(1000000 + i);
    if (ours.Page(key, true) != lite.Page(key, true)) ++differ;
  }
  if (differ != 0) {
    Log("WARNING: " + std::to_string(differ) + " of 200 forward pages differ between the sides");
  } else {
    Log("check: 200 forward pages hold the same records on both sides");
  }
}

void Harness::PageFigures(const std::string& dir, uint64_t n, bool with_goal) {
  Log("pages " + std::to_string(n));
  OursSide ours(dir);
  ours.Open();
  SqliteSide lite;
  lite.Open(dir + "/bbs.db");
  CheckPagesAgree(ours, lite);
  // Limit: a binary search over the keys in memory and 20 slots copied from
  // the mapped data file, per page.
  std::vector<uint32_t> order;
  std::vector<std::array<uint8_t, 16>> keys;
  // Fills two parallel lists: order[i] is the record number that belongs to keys[i]. The limit
  // searches the one and fetches slots by the other.
  ours.KeyOrder(&order, &keys);
  double limit = 0;
  {
    // The block ends the mapping and frees the probes before the timed pages begin.
    MappedSlots slots(ours.data_path(), ours.data_offset(), ours.record_length());
    std::vector<std::array<uint8_t, 16>> probes;
    probes.reserve(static_cast<size_t>(o_.pages));
    for (int i = 0; i < o_.pages; ++i) probes.push_back(src_.SearchKey(i));
    Samples s;
    for (int r = 0; r < o_.reps; ++r) s.Add(PageLookups(slots, keys, order, probes));
    limit = s.Median();
  }
  // Both directions are held against the one limit measured above, which walks forward.
  for (bool forward : {true, false}) {
    Row& row = Add(forward ? "page: SET + 20 NEXT" : "page: SET + 20 PREVIOUS", n,
                   with_goal ? "<= 0.3" : "", with_goal ? 0.3 : -1);
    row.limit = limit;
    if (with_goal && forward) {
      row.note = "binary search of the keys in memory + 20 slots copied and unscrambled";
    }
    int rep = 0;
    Alternate(
        o_.reps,
        [&] {
          const auto t0 = Clock::now();
          for (int i = 0; i < o_.pages; ++i) ours.Page(src_.SearchKey(rep * o_.pages + i), forward);
          // A sample is seconds per page, not per round: 0.05 s for 5000 pages is entered as 10
          // microseconds. Main keeps the page count at 10 or more, so the division holds.
          row.ours.Add(SecondsSince(t0) / o_.pages);
        },
        [&] {
          const auto t0 = Clock::now();
          for (int i = 0; i < o_.pages; ++i) lite.Page(src_.SearchKey(rep * o_.pages + i), forward);
          row.sqlite.Add(SecondsSince(t0) / o_.pages);
          ++rep;
        });
  }
}

void Harness::ScanFigures(const std::string& dir, uint64_t n) {
  Log("whole file in key order " + std::to_string(n));
  OursSide ours(dir);
  ours.Open();
  SqliteSide lite;
  lite.Open(dir + "/bbs.db");
  Row& row = Add("whole file in key order", n, "<= 0.04", 0.04);
  // The counts of the last round survive here. They are compared after the timing, since two walks
  // that visit different numbers of records would make the ratio meaningless.
  uint64_t ours_count = 0, lite_count = 0;
  Alternate(
      o_.reps, [&] { row.ours.Add(TimeIt([&] { ours_count = ours.ScanAll(); })); },
      [&] { row.sqlite.Add(TimeIt([&] { lite_count = lite.ScanAll(); })); });
  if (ours_count != lite_count) {
    Log("WARNING: key order scan counts differ: " + std::to_string(ours_count) + " vs " +
        std::to_string(lite_count));
  }
  std::vector<uint32_t> order;
  std::vector<std::array<uint8_t, 16>> keys;
  ours.KeyOrder(&order, &keys);
  MappedSlots slots(ours.data_path(), ours.data_offset(), ours.record_length());
  Samples gather, read;
  // The gather makes up the limit. The sequential read is measured for the note alone, to show how
  // much of the time comes from fetching slots out of file order.
  for (int r = 0; r < o_.reps; ++r) {
    gather.Add(KeyOrderGather(ours.key_path(), slots, order));
    read.Add(SequentialRead(ours.data_path()));
  }
  row.limit = gather.Median();
  char buf[200];
  (void)std::snprintf(buf, sizeof buf,
                      "read BBS.K01 + every slot copied and unscrambled in key order (a sequential "
                      "read of BBS.DAT alone: %.1f ms)",
                      read.Median() * 1e3);
  row.note = buf;
}

void Harness::ExportFigures(const std::string& dir, uint64_t n) {
  Log("export in key order " + std::to_string(n));
  Row& row = Add("bbsfile export --order key vs .mode csv", n, "<= 0.2", 0.2);
  const std::string script = dir + "/export.sql";
  {
    std::ofstream s(script);
    // The columns follow the order of our CSV export. rtrim drops the blank padding of the stored
    // fields, and rowid as the last sort term puts records with equal keys in a fixed order.
    s << ".mode csv\nSELECT rtrim(phone), rtrim(state), rtrim(city), rtrim(sysop), rtrim(name), "
         "rtrim(field5), rtrim(field6) FROM bbs ORDER BY "
      << kSqliteKeyExpr << ", rowid;\n";
  }
  const std::string ours_out = dir + "/export-ours.csv";
  const std::string lite_out = dir + "/export-sqlite.csv";
  // Once into files, to check that both sides write the same rows; the
  // timed runs write to /dev/null, so that the machine's writeback of a
  // large new file (and the other programs' disk traffic) stays out of
  // every figure alike.
  RunChild({o_.bbsfile, "-C", dir, "export", "--order", "key"}, "", ours_out);
  RunChild({o_.sqlite3, dir + "/bbs.db"}, script, lite_out);
  const std::string sink = "/dev/null";
  Alternate(
      o_.reps,
      [&] {
        row.ours.Add(RunChild({o_.bbsfile, "-C", dir, "export", "--order", "key"}, "", sink));
      },
      [&] {
        row.sqlite.Add(RunChild({o_.sqlite3, dir + "/bbs.db"}, script, sink));
      });
  auto lines = [](const std::string& path) {
    std::ifstream f(path);
    uint64_t count = 0;
    std::string line;
    while (std::getline(f, line)) ++count;
    return count;
  };
  const uint64_t ours_lines = lines(ours_out), lite_lines = lines(lite_out);
  // Our export starts with a line of column names and the sqlite3 shell prints none by default, so
  // 1,000,000 records give 1,000,001 lines against 1,000,000. The check compares counts, and since
  // RunChild sends stderr to the same file, a stray message would shift them too.
  if (ours_lines != lite_lines + 1) {
    Log("WARNING: export line counts differ: " + std::to_string(ours_lines) +
        " (with the head) vs " + std::to_string(lite_lines));
  } else {
    Log("check: both exports hold " + std::to_string(lite_lines) + " rows");
  }
  OursSide ours(dir);
  ours.Open();
  std::vector<uint32_t> order;
  std::vector<std::array<uint8_t, 16>> keys;
  ours.KeyOrder(&order, &keys);
  MappedSlots slots(ours.data_path(), ours.data_offset(), ours.record_length());
  // The limit needs just the key file's path, the mapping and the order already copied out, so our
  // side can close here.
  ours.Close();
  Samples csv;
  for (int r = 0; r < o_.reps; ++r) csv.Add(KeyOrderCsv(ours.key_path(), slots, order, sink));
  row.limit = csv.Median();
  row.note =
      "read BBS.K01 + slots copied in key order + CSV lines built and written in 1 MiB pieces "
      "(every side writes to /dev/null)";
  std::filesystem::remove(ours_out);
  std::filesystem::remove(lite_out);
}

// Times single ADD, PUT and DELETE calls on both sides with the same records and record numbers.
// It changes the files in dir for good: afterwards they no longer hold the n records that Setup
// loaded.
void Harness::DurableFigures(const std::string& dir, uint64_t n, const std::string& label,
                             bool check_p99) {
  Log("ADD/PUT/DELETE " + label);
  OursSide ours(dir);
  ours.Open();
  SqliteSide lite;
  lite.Open(dir + "/bbs.db");
  // With check_p99 the median may be as long as SQLite's and the 99% latency 1.2 times as long.
  // Without it the median goal is a quarter of SQLite's time and the p99 rows are printed without
  // a goal.
  const std::string goal = check_p99 ? "<= 1.0" : "<= 0.25";
  const double goal_ratio = check_p99 ? 1.0 : 0.25;
  // These names begin the row labels, and the rank table in Run finds the rows by those
  // beginnings. Renaming one here without changing it there sends its rows to the end of the
  // table.
  const char* names[] = {"ADD", "PUT (key changed)", "DELETE"};
  Row* med[3];
  Row* p99[3];
  // Two loops, so that the three median rows are added before the three p99 rows. The pointers
  // stay good because rows_ is a deque.
  for (int op = 0; op < 3; ++op) {
    med[op] = &Add(std::string(names[op]) + ", " + label, n, goal, goal_ratio);
  }
  for (int op = 0; op < 3; ++op) {
    p99[op] = &Add(std::string(names[op]) + ", " + label + ", p99", n, check_p99 ? "<= 1.2" : "",
                   check_p99 ? 1.2 : -1);
  }
  Rng pick{o_.seed ^ 0xABCDEF};
  std::set<uint32_t> deleted;
  // The label's length sets the start: "durable" begins at 7000021 and "tmpfs" at 5000015. A run
  // uses 2 x reps x ops numbers, 1800 by default, so the two ranges stay well apart.
  uint64_t fresh = label.size() * 1000003;  // different new records per label
  for (int r = 0; r < o_.reps; ++r) {
    std::vector<RecordBytes> adds, puts;
    std::vector<uint32_t> put_at, delete_at;
    for (int i = 0; i < o_.ops; ++i) {
      adds.push_back(src_.Fresh(fresh++));
      puts.push_back(src_.Fresh(fresh++));
      uint32_t p;
      // Draws from 1 to n until the record is not one deleted earlier. That ends only while such a
      // record is left, so reps x ops must stay below n. Records appended by ADD lie above n and
      // are not drawn.
      do p = static_cast<uint32_t>(1 + pick.Below(n));
      while (deleted.count(p));
      put_at.push_back(p);
    }
    for (int i = 0; i < o_.ops; ++i) {
      uint32_t d;
      // A number enters the set as soon as it is drawn, so no record is deleted twice. It may also
      // be among this round's PUT targets; that does no harm, because the round runs its PUTs
      // before its DELETEs.
      do d = static_cast<uint32_t>(1 + pick.Below(n));
      while (deleted.count(d));
      deleted.insert(d);
      delete_at.push_back(d);
    }
    for (int op = 0; op < 3; ++op) {
      std::vector<double> lat_ours, lat_lite;
      auto run_ours = [&] {
        for (int i = 0; i < o_.ops; ++i) {
          // Each call is timed by itself, as the 99% latency can't be had from a total. The
          // records were made beforehand, so their making stays out of the time.
          const auto t0 = Clock::now();
          if (op == 0) ours.Add(adds[i]);
          if (op == 1) ours.Put(put_at[i], puts[i]);
          if (op == 2) ours.Delete(delete_at[i]);
          lat_ours.push_back(SecondsSince(t0));
        }
      };
      auto run_lite = [&] {
        for (int i = 0; i < o_.ops; ++i) {
          const auto t0 = Clock::now();
          if (op == 0) lite.Add(adds[i]);
          if (op == 1) lite.Put(put_at[i], puts[i]);
          if (op == 2) lite.Delete(delete_at[i]);
          lat_lite.push_back(SecondsSince(t0));
        }
      };
      if (r % 2 == 0) {
        run_ours();
        run_lite();
      } else {
        run_lite();
        run_ours();
      }
      // A round adds one median and one 99% quantile per side, not its raw latencies. With 300
      // operations about three lie above the 99% mark, so a handful of slow flushes decides that
      // sample.
      med[op]->ours.Add(Quantile(lat_ours, 0.5));
      med[op]->sqlite.Add(Quantile(lat_lite, 0.5));
      p99[op]->ours.Add(Quantile(lat_ours, 0.99));
      p99[op]->sqlite.Add(Quantile(lat_lite, 0.99));
    }
  }
  // One measurement serves the three operations: ADD, PUT and DELETE are compared with the same
  // slot write, header write and flush, median with median and p99 with p99.
  const std::vector<double> limit = FlushedSmallWrites(dir + "/limit.tmp", o_.ops, n);
  for (int op = 0; op < 3; ++op) {
    med[op]->limit = Quantile(limit, 0.5);
    p99[op]->limit = Quantile(limit, 0.99);
  }
  med[0]->note = "one 90-byte slot write + one 85-byte header write + fdatasync, " + label;
}

void Harness::ImportFigures(uint64_t n) {
  Log("import " + std::to_string(n));
  const std::string dir = Dir("import");
  RemoveTree(dir);
  MakeDirs(dir);
  const std::string csv = dir + "/bbs.csv";
  WriteCsv(src_, n, csv);
  const std::string script = dir + "/import.sql";
  {
    std::ofstream s(script);
    // The bbs table does not exist yet, so .import creates it and takes the column names from the
    // CSV's first line. The index is built after the rows are in, and its time counts, as our
    // import has to leave a key file too.
    s << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n.mode csv\n.import " << csv
      << " bbs\nCREATE INDEX bbs_key ON bbs(" << kSqliteKeyExpr << ");\n";
  }
  Row& row = Add("bbsfile import vs .import + CREATE INDEX", n, "<= 0.2", 0.2);
  Row* threaded = nullptr;
  if (o_.threads > 1) {
    threaded = &Add(
        "bbsfile import, " + std::to_string(o_.threads) + " threads, vs .import + CREATE INDEX", n,
        "<= 0.2", 0.2);
  }
  const std::string ours_dir = dir + "/ours";
  const std::string db = dir + "/bbs.db";
  // Starts from an empty directory and creates the files anew, so an import does not add to the
  // records of the one before. The result is the time of the import command alone; the create
  // command is not in it.
  auto import_once = [&](int threads) {
    RemoveTree(ours_dir);
    MakeDirs(ours_dir);
    RunChild({o_.bbsfile, "-C", ours_dir, "create"}, "", dir + "/child.out");
    return RunChild({o_.bbsfile, "-C", ours_dir, "import", csv}, "", dir + "/child.out", nullptr,
                    threads);
  };
  Alternate(
      o_.reps,
      [&] {
        row.ours.Add(import_once(1));
        if (threaded) threaded->ours.Add(import_once(o_.threads));
      },
      [&] {
        // The -wal and -shm files belong to the database and must go with it, or a new database
        // would start beside the old one's log. std::filesystem::remove just returns false for a
        // file that is not there.
        for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(db + ext);
        row.sqlite.Add(RunChild({o_.sqlite3, db}, script, dir + "/child.out"));
      });
  // Limit: read and parse the CSV, scramble and write the slots and flush,
  // sort the 20-byte items and write and flush the key file.
  const uint64_t data_bytes = std::filesystem::file_size(ours_dir + "/BBS.DAT");
  const uint64_t key_bytes = std::filesystem::file_size(ours_dir + "/BBS.K01");
  Samples parse, scramble, write_data, sort, write_key;
  for (int r = 0; r < o_.reps; ++r) {
    uint64_t rows = 0;
    parse.Add(ParseCsv(csv, &rows));
    // The parser counts the rows it read. A count other than n would mean that the limit was
    // measured on different work from the import, so it is logged.
    if (rows != n) Log("WARNING: the CSV parse limit read " + std::to_string(rows) + " rows");
    scramble.Add(Unscramble(n));
    write_data.Add(WriteAndFlush(dir + "/limit.tmp", data_bytes));
    sort.Add(SortItems(n, o_.seed + r));
    write_key.Add(WriteAndFlush(dir + "/limit.tmp", key_bytes));
  }
  // The steps are added up as if they ran one after another on one thread. An import on several
  // threads can overlap some of them and get below this sum.
  row.limit =
      parse.Median() + scramble.Median() + write_data.Median() + sort.Median() + write_key.Median();
  char buf[240];
  (void)std::snprintf(
      buf, sizeof buf,
      "read + parse the CSV %.1f ms + scramble %.1f ms + write and flush BBS.DAT %.1f ms "
      "+ sort %.1f ms + write and flush BBS.K01 %.1f ms",
      parse.Median() * 1e3, scramble.Median() * 1e3, write_data.Median() * 1e3, sort.Median() * 1e3,
      write_key.Median() * 1e3);
  row.note = buf;
  if (threaded) {
    threaded->sqlite = row.sqlite;
    threaded->limit = row.limit;
    threaded->note = "the same single-thread limit";
  }
  if (!o_.keep) RemoveTree(dir);
}

void Harness::CheckFigures(const std::string& dir, uint64_t n) {
  Log("check " + std::to_string(n));
  Row& row = Add("bbsfile check vs PRAGMA integrity_check", n, "<= 0.15", 0.15);
  Alternate(
      o_.reps,
      [&] {
        row.ours.Add(RunChild({o_.bbsfile, "-C", dir, "check"}, "", dir + "/child.out"));
      },
      [&] {
        // The statement is an argument to the shell here, not a script on stdin. On either side a
        // nonzero exit status makes RunChild throw, which ends the whole benchmark and not just
        // this row.
        row.sqlite.Add(RunChild({o_.sqlite3, dir + "/bbs.db", "PRAGMA integrity_check;"}, "",
                                dir + "/child.out"));
      });
  // Limit: both files read once and every slot unscrambled.
  Samples key, data, unscramble;
  for (int r = 0; r < o_.reps; ++r) {
    key.Add(SequentialRead(dir + "/BBS.K01"));
    data.Add(SequentialRead(dir + "/BBS.DAT"));
    unscramble.Add(Unscramble(n));
  }
  row.limit = key.Median() + data.Median() + unscramble.Median();
  char buf[200];
  (void)std::snprintf(buf, sizeof buf,
                      "read BBS.K01 %.1f ms + read BBS.DAT %.1f ms + unscramble %.1f ms",
                      key.Median() * 1e3, data.Median() * 1e3, unscramble.Median() * 1e3);
  row.note = buf;
}

// The reading commands as a user runs them, each a whole process with its
// time and peak memory, beside the sqlite3 shell doing the same reads: a
// point read by number, a part of the key order by a PHONE prefix (a range
// on the key's index), the whole list in key order, the export and the
// check.
void Harness::ReaderFigures(const std::string& dir, uint64_t n) {
  Log("readers " + std::to_string(n));
  const std::string sink = "/dev/null";
  const std::string out = dir + "/child.out";
  // A prefix that names part of the list: the area code of record 5 and
  // its dash (digits alone would be matched as the phone's digits).
  RunChild({o_.bbsfile, "-C", dir, "show", "5", "--format", "tsv"}, "", out);
  std::string prefix;
  {
    std::ifstream f(out);
    std::string head, row;
    // The first line holds the column names and the second the record. Its first column is the
    // record number, so the phone starts after the first tab: a phone of 212-555-0100 gives the
    // prefix "212-".
    std::getline(f, head);
    std::getline(f, row);
    const size_t tab = row.find('\t');
    prefix = row.substr(tab + 1, 4);
  }
  std::string upper_bound = prefix;
  // Raising the last character gives the first string past the prefix: "212-" becomes "212.",
  // since '.' follows '-' in ASCII. The range from "212-" up to but not including "212." holds
  // exactly the keys that begin with "212-", and an index can serve it.
  upper_bound.back() = static_cast<char>(upper_bound.back() + 1);
  const std::string columns =
      "rtrim(phone), rtrim(state), rtrim(city), rtrim(sysop), rtrim(name), rtrim(field5), "
      "rtrim(field6)";
  auto script = [&](const std::string& name, const std::string& sql) {
    const std::string path = dir + "/" + name + ".sql";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before a child reads it.
    std::ofstream(path) << ".mode csv\n" << sql << "\n";
    return path;
  };
  struct Reader {
    std::string workload;
    std::string goal;
    double goal_ratio;
    std::vector<std::string> ours;
    std::string sqlite_script;  // "" : the sqlite3 argument below instead
    std::string sqlite_arg;
  };
  const std::string key = kSqliteKeyExpr;
  const std::vector<Reader> readers = {
      {"bbsfile show 5 vs SELECT ... WHERE rowid = ?",
       "<= 0.5",
       0.5,
       {o_.bbsfile, "-C", dir, "show", "5"},
       script("show", "SELECT " + columns + " FROM bbs WHERE rowid = 5;"),
       ""},
      {"bbsfile find --phone " + prefix + " --prefix vs a key range on the index",
       "<= 0.5",
       0.5,
       {o_.bbsfile, "-C", dir, "find", "--phone", prefix, "--prefix", "--format", "csv"},
       script("find", "SELECT " + columns + " FROM bbs WHERE " + key + " >= '" + prefix + "' AND " +
                          key + " < '" + upper_bound + "' ORDER BY " + key + ", rowid;"),
       ""},
      {"bbsfile list vs SELECT ... ORDER BY the key",
       "",
       -1,
       {o_.bbsfile, "-C", dir, "list", "--format", "csv"},
       script("list", "SELECT rowid, " + columns + " FROM bbs ORDER BY " + key + ", rowid;"),
       ""},
      {"bbsfile export, memory vs .mode csv",
       "",
       -1,
       {o_.bbsfile, "-C", dir, "export", "--order", "key"},
       script("export", "SELECT " + columns + " FROM bbs ORDER BY " + key + ", rowid;"),
       ""},
      {"bbsfile check, memory vs PRAGMA integrity_check",
       "",
       -1,
       {o_.bbsfile, "-C", dir, "check"},
       "",
       "PRAGMA integrity_check;"},
  };
  // The point read inside one process, as a reader beside a writer makes
  // it: ours the data file opened for shared reading through a memory view,
  // each read under the header lock with the header read again (what
  // `show` does per record);
  // SQLite's a prepared statement by rowid, every column fetched.
  {
    constexpr int kReads = 20000;
    // Drawn once before the timing, so both sides read the same 20000 records in the same order,
    // and the generator costs neither of them time. The remainder plus 1 keeps the numbers within
    // 1 to n.
    std::vector<uint32_t> recnos(kReads);
    uint64_t x = 88172645463325252ull;
    for (uint32_t& r : recnos) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      r = static_cast<uint32_t>(x % n) + 1;
    }
    Row& point = Add("bbsfile show's read of a record vs SELECT ... WHERE rowid = ?, in process", n,
                     "<= 0.5", 0.5);
    const storage::FileDecl& decl = storage::BbsDeclaration();
    storage::DataFile data(decl, dir + "/BBS.DAT", kBenchOwner, platform::RealFileSystem(),
                           platform::SystemClock());
    data.set_view_in_shared_reads(true);
    if (!data.Open(platform::OpenMode::kReadOnlyShared).ok()) throw std::runtime_error("open");
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open_v2((dir + "/bbs.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT * FROM bbs WHERE rowid = ?", -1, &stmt, nullptr) !=
            SQLITE_OK)
      throw std::runtime_error("sqlite open");
    std::vector<uint8_t> record(data.data_size());
    // Adding up the first byte of each record uses the result of every read, so the work can't be
    // optimised away. The note prints both sums modulo 1000 side by side; they agree when the
    // sides saw the same first bytes.
    uint64_t ours_sum = 0, lite_sum = 0;
    Alternate(
        o_.reps,
        [&] {
          const auto t0 = Clock::now();
          for (const uint32_t r : recnos) {
            // The scope object is made anew for each record and ends with the loop body, so the
            // cost of lock and header is paid per read. Moving it out of the loop would measure
            // something else.
            const storage::DataFile::ReadScope look(data);
            if (data.ReadSlot(r, record) == storage::SlotState::kLive) ours_sum += record[0];
          }
          point.ours.Add(SecondsSince(t0) / kReads);
        },
        [&] {
          const auto t0 = Clock::now();
          for (const uint32_t r : recnos) {
            sqlite3_bind_int64(stmt, 1, r);
            if (sqlite3_step(stmt) == SQLITE_ROW) {
              for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const unsigned char* t = sqlite3_column_text(stmt, c);
                if (c == 0 && t != nullptr) lite_sum += t[0];
              }
            }
            // A statement that has been stepped must be reset before the next bind. Without this
            // sqlite3_bind_int64 would fail and the statement would keep its old record number.
            sqlite3_reset(stmt);
          }
          point.sqlite.Add(SecondsSince(t0) / kReads);
        });
    // Statement first, then connection: sqlite3_close refuses to close while a prepared statement
    // is still open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    data.Close();
    point.note = "per read, " + std::to_string(kReads) + " records at random (first bytes " +
                 std::to_string(ours_sum % 1000) + " / " + std::to_string(lite_sum % 1000) + ")";
  }
  for (const Reader& r : readers) {
    // Two rows come out of the same runs, time and peak memory, so a reader is not run again for
    // its memory. The label must begin as one of the entries of the rank table in Run.
    Row& time = Add(r.workload, n, r.goal, r.goal_ratio);
    Row& mem = Add(r.workload + ": peak memory", n, "", -1);
    mem.unit = Unit::kBytes;
    Alternate(
        o_.reps,
        [&] {
          long rss = 0;
          time.ours.Add(RunChild(r.ours, "", sink, &rss));
          mem.ours.Add(static_cast<double>(rss));
        },
        [&] {
          long rss = 0;
          if (r.sqlite_script.empty()) {
            time.sqlite.Add(RunChild({o_.sqlite3, dir + "/bbs.db", r.sqlite_arg}, "", sink, &rss));
          } else {
            time.sqlite.Add(RunChild({o_.sqlite3, dir + "/bbs.db"}, r.sqlite_script, sink, &rss));
          }
          mem.sqlite.Add(static_cast<double>(rss));
        });
    time.note = "whole processes, output to /dev/null";
  }
}

void Harness::BudgetBuildFigures(const std::string& dir, uint64_t n) {
  Log("BUILD with a 64 MiB budget " + std::to_string(n));
  Row& time = Add("BUILD, 64 MiB budget, vs CREATE INDEX", n, "<= 0.3", 0.3);
  Row& mem = Add("BUILD, 64 MiB budget: peak memory", n, "ours <= 96 MiB", -1);
  mem.unit = Unit::kBytes;
  // Both sides run as fresh processes of this same program, because peak memory is counted over a
  // process's whole life: in the benchmark's own process it would include all the earlier figures.
  const std::string self = SelfPath();
  Alternate(
      o_.reps,
      [&] {
        long rss = 0;
        RunChild({self, "--child-build", dir, std::to_string(64u << 20)}, "", dir + "/child.out",
                 &rss, 1);
        // The time is the number that the child printed, which covers the BUILD or CREATE INDEX
        // alone; the seconds returned by RunChild would add process start and are dropped. A child
        // must print nothing ahead of that number.
        std::ifstream f(dir + "/child.out");
        double t = 0;
        f >> t;
        time.ours.Add(t);
        mem.ours.Add(static_cast<double>(rss));
      },
      [&] {
        long rss = 0;
        // The cache size is in KiB: 65536 KiB is 64 MiB, the same amount as the 64u << 20 bytes
        // given to our BUILD.
        RunChild({self, "--child-index", dir + "/bbs.db", "65536"}, "", dir + "/child.out", &rss);
        std::ifstream f(dir + "/child.out");
        double t = 0;
        f >> t;
        time.sqlite.Add(t);
        mem.sqlite.Add(static_cast<double>(rss));
      });
  // This goal is a fixed amount, not a ratio to SQLite or to the limit, so goal_ratio is -1 and
  // the comparison is made here. The bound is 96 x 1024 x 1024 = 100663296 bytes.
  if (mem.ours.Median() > 96.0 * 1024 * 1024) mem.goal += " MISS";
  // Limit: BUILD's own limit and the sort items written out and read back
  // once as spilled runs; for the memory, the budget itself.
  if (main_build_limit_.total() == 0) {
    main_build_limit_ = MeasureBuildLimit(dir, n, dir + "/BBS.K01", dir + "/BBS.DAT");
  }
  Samples spill;
  // An item takes 20 bytes, so 10,000,000 records mean 200,000,000 bytes written out and read
  // back.
  for (int r = 0; r < o_.reps; ++r) spill.Add(WriteThenRead(dir + "/limit.tmp", n * 20));
  time.limit = main_build_limit_.total() + spill.Median();
  char buf[160];
  (void)std::snprintf(buf, sizeof buf,
                      "BUILD's limit + 20-byte items written out and read back once %.1f ms",
                      spill.Median() * 1e3);
  time.note = buf;
  mem.limit = 64.0 * 1024 * 1024;
  mem.note = "the budget";
}

void Harness::Run() {
  MakeDirs(o_.dir);
  const auto t_start = Clock::now();
  std::vector<uint64_t> growth;
  // Keeps the sizes strictly below n: with n = 1,000,000 the growth rows are for 10,000 and
  // 100,000, and the main size follows as the largest. With n = 10,000 or less there are none.
  for (uint64_t g : {10000ull, 100000ull, 1000000ull, 10000000ull}) {
    if (g < o_.n) growth.push_back(g);
  }
  const std::string main_dir = Dir("main");
  if (Wanted(o_, "build") || Wanted(o_, "page")) {
    for (uint64_t g : growth) {
      std::string name = "n";
      name += std::to_string(g);
      const std::string d = Dir(name);
      Setup(d, g);
      if (Wanted(o_, "build")) BuildFigures(d, g, false);
      if (Wanted(o_, "page")) PageFigures(d, g, false);
      if (!o_.keep) RemoveTree(d);
    }
  }
  // Done whatever groups are selected, as most of them work on these files.
  Setup(main_dir, o_.n);
  if (Wanted(o_, "build")) BuildFigures(main_dir, o_.n, true);
  // The budget rows need both their group and at least 10,000,000 records; below that the group is
  // skipped without a word.
  if (Wanted(o_, "budget") && o_.n >= 10000000) BudgetBuildFigures(main_dir, o_.n);
  if (Wanted(o_, "page")) PageFigures(main_dir, o_.n, true);
  if (Wanted(o_, "scan")) ScanFigures(main_dir, o_.n);
  if (Wanted(o_, "check")) CheckFigures(main_dir, o_.n);
  if (Wanted(o_, "export")) ExportFigures(main_dir, o_.n);
  if (Wanted(o_, "readers")) ReaderFigures(main_dir, o_.n);
  if (Wanted(o_, "import")) ImportFigures(o_.n);
  // Comes after the figures that count on exactly n records in the main directory, because it
  // adds, changes and deletes some. A new reading figure belongs above this line.
  if (Wanted(o_, "durable")) DurableFigures(main_dir, o_.n, "durable", true);
  if (Wanted(o_, "shm")) {
    // The process number in the name keeps two runs at the same time apart. This directory gets a
    // load of its own and is removed even with --keep.
    const std::string shm_dir = o_.shm + "/kostep-bench-" + std::to_string(getpid());
    Setup(shm_dir, o_.n);
    DurableFigures(shm_dir, o_.n, "tmpfs", false);
    RemoveTree(shm_dir);
  }
  if (!o_.keep) RemoveTree(main_dir);

  // The table in the order of the workloads, sizes growing within each.
  std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
    // Gives a row the position of the longest entry that its label begins with. "BUILD, 8 threads,
    // vs CREATE INDEX" matches just "BUILD, " and gets 1, while "BUILD, 64 MiB budget, vs CREATE
    // INDEX" also matches the longer "BUILD, 64" and gets 2. A label without a match gets 99 and
    // goes last.
    auto rank = [](const std::string& w) {
      const char* order[] = {"BUILD vs",
                             "BUILD, ",
                             "BUILD, 64",
                             "BUILD, 64 MiB budget: peak",
                             "page: SET + 20 NEXT",
                             "page: SET + 20 PREV",
                             "whole",
                             "ADD, d",
                             "PUT (key changed), d",
                             "DELETE, d",
                             "ADD, durable, p99",
                             "PUT (key changed), durable, p99",
                             "DELETE, durable, p99",
                             "ADD, t",
                             "PUT (key changed), t",
                             "DELETE, t",
                             "bbsfile import",
                             "bbsfile check",
                             "bbsfile export",
                             "bbsfile show",
                             "bbsfile show's",
                             "bbsfile find",
                             "bbsfile list"};
      int best = 99;
      size_t best_len = 0;
      for (int i = 0; i < static_cast<int>(std::size(order)); ++i) {
        const size_t len = std::strlen(order[i]);
        if (w.compare(0, len, order[i]) == 0 && len > best_len) {
          best = i;
          best_len = len;
        }
      }
      return best;
    };
    // Rows of equal rank keep the order in which they were added, smaller sizes first, thanks to
    // the stable sort. Sorting moves rows between places, so references handed out by Add must not
    // be used after it.
    return rank(a.workload) < rank(b.workload);
  });
  const std::string table = FormatTable(std::vector<Row>(rows_.begin(), rows_.end()));
  char head[200];
  (void)std::snprintf(head, sizeof head,
                      "N = %llu, %d repetitions, %d durable operations each, %d pages; "
                      "run took %.0f s\n",
                      static_cast<unsigned long long>(o_.n), o_.reps, o_.ops, o_.pages,
                      SecondsSince(t_start));
  std::cout << head << table << std::flush;
  if (!o_.out.empty()) {
    std::ofstream f(o_.out);
    f << head << table;
  }
}

// --child-build DIR BUDGET: one BUILD in a fresh process; prints seconds.
// Its sort takes its threads from KOSTEP_THREADS, as set by RunChild.
int ChildBuild(const std::string& dir, size_t budget) {
  OursSide ours(dir);
  // Prints the bare number, because BudgetBuildFigures reads the first value of this output as the
  // time.
  std::printf("%.6f\n", ours.Build(budget));
  return 0;
}

// --child-index DB CACHE_KIB: one CREATE INDEX in a fresh process.
int ChildIndex(const std::string& db, int cache_kib) {
  SqliteSide lite;
  lite.Open(db, cache_kib);
  // Outside the timed part, so the database can be used for one repetition after another.
  lite.DropIndex();
  std::printf("%.6f\n", TimeIt([&] { lite.CreateIndex(); }));
  return 0;
}

// --golden DIR: a fixed sequence of BUILD, ADD, PUT, DELETE and a second
// BUILD under a fixed clock, leaving files whose bytes must not change when
// the engine is made faster (compare them before and after).
int Golden(const std::string& dir) {
  RemoveTree(dir);
  MakeDirs(dir);
  RecordSource src(7);
  OursSide loader(dir);
  loader.Load(src, 30000, true);
  platform::FixedClock clock(platform::DateTime{2026, 3, 5, 14, 22, 7, 31});
  storage::KeyedFile f(storage::BbsDeclaration(), dir, kBenchOwner, platform::RealFileSystem(),
                       clock);
  f.Open();
  Rng rng{99};
  for (int i = 0; i < 6000; ++i) {
    const int op = static_cast<int>(rng.Below(3));
    const RecordBytes r = src.Fresh(i);
    if (op == 0) {
      std::memcpy(f.record().data(), r.data(), r.size());
      f.Add();
    } else {
      // The slot count is read anew each time, so records appended by earlier ADDs can be picked
      // as well. A Get that fails, as on a deleted record, skips the step; the same happens in
      // every run, since the draws and the file's state repeat.
      f.Get(static_cast<uint32_t>(1 + rng.Below(f.data_header().slot_count)));
      if (f.error_code() != 0) continue;
      if (op == 1) {
        // Half of the changes replace just the first 16 bytes, the key, and leave the rest as Get
        // read it; the others replace the whole record.
        std::memcpy(f.record().data(), r.data(), rng.Below(2) ? 16 : r.size());
        f.Put();
      } else {
        f.Delete();
      }
    }
  }
  f.Set(0);
  uint64_t sum = 0;
  // The sum depends on the order of the records and not just on which there are: 1 then 2 gives 1
  // x 31 + 2 = 33, 2 then 1 gives 63. On long walks it wraps round, which is well defined for
  // unsigned numbers.
  for (f.Next(); f.error_code() == 0; f.Next()) sum = sum * 31 + f.Pointer();
  f.Close();
  // Copied before the rebuilds write BBS.K01 again. A run leaves three key files to compare:
  // after-ops.K01 from the single operations, spilled.K01 from the small budget and BBS.K01 from
  // the last BUILD.
  std::filesystem::copy_file(dir + "/BBS.K01", dir + "/after-ops.K01");
  OursSide rebuild(dir);
  rebuild.Build(1u << 20);  // small budget: the spill path too
  std::filesystem::copy_file(dir + "/BBS.K01", dir + "/spilled.K01");
  rebuild.Build();
  std::printf("key order checksum %llu\n", static_cast<unsigned long long>(sum));
  return 0;
}

// The profiling entry points: DIR made afresh with N records (seed 5) in our
// files, opened; runs body(ours, src), then closes and removes DIR.
template <typename Body>
int WithLoadedFile(const std::string& dir, uint64_t n, Body body) {
  // DIR is deleted with all it holds, here and again at the end, so it must name scratch space. If
  // body throws, the files stay behind.
  RemoveTree(dir);
  MakeDirs(dir);
  RecordSource src(5);
  OursSide ours(dir);
  ours.Load(src, n, true);
  ours.Open();
  body(ours, src);
  ours.Close();
  RemoveTree(dir);
  return 0;
}

// --profile-ops DIR N OPS: loads N records, waits a second, then runs OPS
// each of ADD, PUT and DELETE (for a profiler started with a delay).
int ProfileOps(const std::string& dir, uint64_t n, int ops) {
  return WithLoadedFile(dir, n, [&](OursSide& ours, const RecordSource& src) {
    std::vector<RecordBytes> fresh;
    fresh.reserve(static_cast<size_t>(2) * ops);
    // Made before the pause, so that a delayed profiler doesn't see it. The first half serves the
    // ADDs and the second half the PUTs.
    for (int i = 0; i < 2 * ops; ++i) fresh.push_back(src.Fresh(i));
    sleep(1);
    const auto t0 = Clock::now();
    for (int i = 0; i < ops; ++i) ours.Add(fresh[i]);
    const double t_add = SecondsSince(t0);
    for (int i = 0; i < ops; ++i)
      ours.Put(static_cast<uint32_t>(1 + (i * 7919ull) % n), fresh[ops + i]);
    const double t_put = SecondsSince(t0) - t_add;
    // The stride scatters the numbers over 1 to n: i = 0 gives record 14 and i = 1 gives 104743
    // when n is large enough. The ull suffix makes the product 64 bits wide; as an int it would
    // overflow past i = 20505.
    for (int i = 0; i < ops; ++i) ours.Delete(static_cast<uint32_t>(1 + (i * 104729ull + 13) % n));
    const double t_del = SecondsSince(t0) - t_add - t_put;
    std::printf("per op: ADD %.2f us, PUT %.2f us, DELETE %.2f us\n", t_add / ops * 1e6,
                t_put / ops * 1e6, t_del / ops * 1e6);
  });
}

// --profile-scan DIR N REPS: loads N records, then walks the whole file in
// key order REPS times (for a profiler).
int ProfileScan(const std::string& dir, uint64_t n, int reps) {
  return WithLoadedFile(dir, n, [&](OursSide& ours, const RecordSource&) {
    // Prints a line per walk and not an average, so a slower first walk can be told from the later
    // ones.
    for (int r = 0; r < reps; ++r) {
      uint64_t count = 0;
      const double t = TimeIt([&] { count = ours.ScanAll(); });
      std::printf("key order walk: %llu records, %.1f ms\n", static_cast<unsigned long long>(count),
                  t * 1e3);
    }
  });
}

// Status 2 marks wrong arguments, apart from the 1 that main returns for an exception.
int Usage() {
  std::cerr
      << "usage: compare [--n N] [--reps R] [--ops K] [--pages P] [--threads T]\n"
         "               [--dir DIR] [--shm DIR]\n"
         "               [--bbsfile PATH] [--sqlite3 PATH] [--out FILE] [--keep]\n"
         "               [--only build,budget,page,scan,check,export,readers,import,durable,shm]\n";
  return 2;
}

// The special modes come first and match only with their exact number of arguments; given another
// number, they fall through to the option loop and end in Usage. Without a special mode the
// options are read, the paths completed and the harness run.
int Main(int argc, char** argv) {
  Options o;
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "--child-build") return ChildBuild(a[1], std::stoull(a[2]));
  if (a.size() == 4 && a[0] == "--profile-ops") {
    return ProfileOps(a[1], std::stoull(a[2]), std::stoi(a[3]));
  }
  if (a.size() == 2 && a[0] == "--golden") return Golden(a[1]);
  if (a.size() == 3 && a[0] == "--load") {
    // --load DIR N: our files with N records, for profiling bbsfile.
    MakeDirs(a[1]);
    OursSide(a[1]).Load(RecordSource(o.seed), std::stoull(a[2]), true);
    return 0;
  }
  if (a.size() == 4 && a[0] == "--profile-scan") {
    return ProfileScan(a[1], std::stoull(a[2]), std::stoi(a[3]));
  }
  if (a.size() == 3 && a[0] == "--child-index") return ChildIndex(a[1], std::stoi(a[2]));
  for (size_t i = 0; i < a.size(); ++i) {
    // Takes the next argument and moves i past it, so the loop does not read a value as an option.
    // An option at the very end without its value throws, and main prints the message.
    auto value = [&]() -> std::string {
      if (i + 1 >= a.size()) throw std::runtime_error("missing value for " + a[i]);
      return a[++i];
    };
    if (a[i] == "--n")
      o.n = std::stoull(value());
    else if (a[i] == "--threads")
      o.threads = std::max(1, std::stoi(value()));
    else if (a[i] == "--reps")
      o.reps = std::max(1, std::stoi(value()));
    else if (a[i] == "--ops")
      o.ops = std::max(10, std::stoi(value()));
    else if (a[i] == "--pages")
      o.pages = std::max(10, std::stoi(value()));
    else if (a[i] == "--dir")
      o.dir = value();
    else if (a[i] == "--shm")
      o.shm = value();
    else if (a[i] == "--bbsfile")
      o.bbsfile = value();
    else if (a[i] == "--sqlite3")
      o.sqlite3 = value();
    else if (a[i] == "--out")
      o.out = value();
    else if (a[i] == "--keep")
      o.keep = true;
    else if (a[i] == "--only") {
      std::string list = value();
      size_t at = 0;
      // Cuts the list at its commas: "build,page" gives "build" with at = 0, then at = 6 and, with
      // no comma left, "page". Repeating --only adds to the set.
      while (at <= list.size()) {
        const size_t comma = list.find(',', at);
        o.only.insert(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else
      return Usage();
  }
  // Without --bbsfile the tool is looked for beside this program's own directory: a program at
  // X/bench/compare uses X/bin/bbsfile.
  if (o.bbsfile.empty()) {
    o.bbsfile = (std::filesystem::path(SelfPath()).parent_path().parent_path() / "bin" / "bbsfile")
                    .string();
  }
  // The paths built from this go to children that are also given -C with a directory. An absolute
  // path means the same file whatever directory a child works in.
  o.dir = std::filesystem::absolute(o.dir).string();
  // Put into the environment so that the children inherit it; it is the same owner name with which
  // this process opens the data file. The 1 replaces a value set by the user.
  setenv("KOSTEP_OWNER", kBenchOwner, 1);
  Harness(o).Run();
  return 0;
}

}  // namespace
}  // namespace kostep::bench

int main(int argc, char** argv) {
  // Failed children, missing option values and numbers that don't parse end up here as one line on
  // stderr. An exception skips the clean-up at the end of Run, so the scratch directories stay on
  // disk.
  try {
    return kostep::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "compare: " << e.what() << "\n";
    return 1;
  }
}
