// bbsfile over the traces of a change that did not finish, through the real
// binary: slots past the data header's slot count (a dead tail) named by
// check, cut by check --repair and by the next change; and an import on a
// nearly full disk, or stopped by a signal, applied whole or not at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/tools/bbsfile_runner.h"

namespace kostep::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::BbsfileRunner;
using testing_support::Has;
using testing_support::ReadBytes;
using testing_support::ToolRun;
using testing_support::Word;
using testing_support::WriteBytes;

// n CSV rows of distinct entries, numbered from first.
std::string Rows(int n, int first) {
  std::string csv = "phone,state,city,sysop,name\n";
  char line[80];
  for (int i = first; i < first + n; ++i) {
    (void)std::snprintf(line, sizeof line, "(%03d)%03d-%04d,IL,Town,Op %d,Board %d\n",
                        200 + i / 10000000 % 800, i / 10000 % 1000, i % 10000, i % 97, i);
    csv += line;
  }
  return csv;
}

class UnfinishedChangeTest : public BbsfileRunner {
 protected:
  // A list of three entries, then the slots of an append whose header
  // write never came (a kill, a power loss): 4 whole slots and a part.
  void MakeListWithDeadTail() {
    ASSERT_EQ(Bbsfile("create").code, 0);
    for (const char* phone : {"1", "2", "3"})
      ASSERT_EQ(Bbsfile(std::string("add --state IL --phone ") + phone).code, 0);
    whole_ = ReadBytes(dir_ / "BBS.DAT");
    WriteBytes(dir_ / "BBS.DAT", whole_ + std::string(4 * 90 + 33, '\x5a'));
  }
  std::string whole_;
};

TEST_F(UnfinishedChangeTest, ADeadTailIsNamedByCheckAndCutByTheRepairAndByTheNextChange) {
  MakeListWithDeadTail();
  ToolRun r = Bbsfile("check");
  EXPECT_BBSFILE(r, 1);
  EXPECT_TRUE(Has(r.out,
                  "BBS.DAT: dead tail of 393 bytes past slot 3, the last the header counts (left "
                  "by a change that did not finish; `bbsfile check --repair` or the next change "
                  "cuts it)\n"))
      << r.out;
  // Reading commands leave it.
  EXPECT_BBSFILE(Bbsfile("list"), 0);
  EXPECT_EQ(fs::file_size(dir_ / "BBS.DAT"), whole_.size() + 393);

  r = Bbsfile("check --repair");
  EXPECT_BBSFILE(r, 0);
  EXPECT_TRUE(Has(r.out, "  dead tail of 393 bytes past slot 3 cut")) << r.out;
  EXPECT_TRUE(Has(r.out, "ok: 3 live records")) << r.out;
  // Cut to the counted slots, which are as they were (the header is
  // stamped anew).
  EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT").substr(85), whole_.substr(85));
  EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT.bak").size(), whole_.size() + 393);

  // The next opening for change cuts it before its own change: the add
  // takes slot 4, right after the counted slots.
  fs::remove(dir_ / "BBS.DAT.bak");
  WriteBytes(dir_ / "BBS.DAT", whole_ + std::string(4 * 90 + 33, '\x5a'));
  r = Bbsfile("add --state IL --phone 4");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(r.out, "4\n");
  EXPECT_EQ(fs::file_size(dir_ / "BBS.DAT"), whole_.size() + 90);
  r = Bbsfile("check");
  EXPECT_BBSFILE(r, 0);
  EXPECT_TRUE(Has(r.out, "ok: 4 live records")) << r.out;
}

// The real program stopped by SIGINT or SIGTERM a moment after it started
// a 300,000-row import, wherever that moment falls: it finished, or it says
// it added nothing and the list is as it was, or it says every row was
// stored and they are; the list checks good each time.
TEST_F(UnfinishedChangeTest, TheProgramStoppedDuringAnImportSaysWhatItLeft) {
  WriteBytes(dir_ / "big.csv", Rows(300000, 10000));
  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("add --state IL --phone 1").code, 0);
  const std::string data = ReadBytes(dir_ / "BBS.DAT");
  const std::string key = ReadBytes(dir_ / "BBS.K01");
  for (const char* stop : {"-s INT 0.05", "-s TERM 0.15", "-s INT 0.3"}) {
    SCOPED_TRACE(stop);
    WriteBytes(dir_ / "BBS.DAT", data);
    WriteBytes(dir_ / "BBS.K01", key);
    const std::string cmd = "cd " + Word(dir_.string()) +
                            " && KOSTEP_OWNER=" + testing_support::kRunnerOwner +
                            " timeout --preserve-status " + stop + " " +
                            Word(std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile") +
                            " import big.csv >out.txt 2>err.txt; echo $? >rc.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const int code = std::stoi(ReadBytes(dir_ / "rc.txt"));
    const std::string err = ReadBytes(dir_ / "err.txt");
    const ToolRun list = Bbsfile("list --order record");
    EXPECT_BBSFILE(Bbsfile("check"), 0);
    if (code == 0) {
      EXPECT_EQ(ReadBytes(dir_ / "out.txt"), "imported 300000 records\n");
      EXPECT_EQ(list.err, "300001 records\n");
      continue;
    }
    EXPECT_TRUE(code == 130 || code == 143) << code << " " << err;
    // Stopped before it set its catch (a slow start), it ends by the
    // signal having touched nothing.
    if (err.empty() || err == "bbsfile: interrupted: nothing was added\n") {
      EXPECT_EQ(list.err, "1 record\n");
      EXPECT_EQ(fs::file_size(dir_ / "BBS.DAT"), data.size());
    } else {
      EXPECT_EQ(err, "bbsfile: interrupted after the rows were stored: 300,000 added\n");
      EXPECT_EQ(list.err, "300001 records\n");
    }
  }
}

// Ctrl-C while an import waits for another program to let the list go
// ends the wait at once: nothing was added, and no ACCESS DENIED for a wait
// that did not run out.
TEST_F(UnfinishedChangeTest, AnImportInterruptedWhileItWaitsForTheListAddsNothing) {
  WriteBytes(dir_ / "rows.csv", Rows(10, 0));
  ASSERT_EQ(Bbsfile("create").code, 0);
  const std::string cmd =
      "cd " + Word(dir_.string()) +
      " && (flock -x BBS.DAT sleep 2 </dev/null >/dev/null 2>&1 &) && sleep 0.1 && KOSTEP_OWNER=" +
      testing_support::kRunnerOwner + " timeout --preserve-status -s INT 0.4 " +
      Word(std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile") +
      " import rows.csv >out.txt 2>err.txt; echo $? >rc.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(std::stoi(ReadBytes(dir_ / "rc.txt")), 130);
  const std::string err = ReadBytes(dir_ / "err.txt");
  EXPECT_TRUE(err.empty() || err == "bbsfile: interrupted: nothing was added\n") << err;
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), "");
}

// 50 rows into a list of 400 on a file system with little room left (a
// real tmpfs of 200 KiB, so as the superuser only), at each amount of room
// from none up: the import adds every row or, refused by the full disk,
// none, and the list checks good either way.
TEST_F(UnfinishedChangeTest, ASmallImportOnANearlyFullDiskAddsEveryRowOrNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser (mount)";
  const fs::path disk = dir_ / "small";
  fs::create_directories(disk);
  if (std::system(("mount -t tmpfs -o size=200k tmpfs " + Word(disk.string())).c_str()) != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)std::system(("umount " + Word(at.string())).c_str()); }
  } unmount{disk};
  const auto run = [&](const std::string& args) {
    return RunBbsfile(args, testing_support::kRunnerOwner, disk, "", "");
  };
  WriteBytes(dir_ / "list.csv", Rows(400, 0));
  WriteBytes(dir_ / "more.csv", Rows(50, 400));
  ASSERT_EQ(run("create").code, 0);
  ASSERT_EQ(run("import " + Word((dir_ / "list.csv").string())).code, 0);
  const std::string data = ReadBytes(disk / "BBS.DAT");
  const std::string key = ReadBytes(disk / "BBS.K01");
  int refused = 0;
  for (uintmax_t room = 0; room <= uintmax_t{96} * 1024; room += 4096) {
    SCOPED_TRACE("room " + std::to_string(room));
    WriteBytes(disk / "BBS.DAT", data);
    WriteBytes(disk / "BBS.K01", key);
    // Fill the disk, then give back `room` bytes.
    (void)std::system(
        ("cat /dev/zero >" + Word((disk / "filler").string()) + " 2>/dev/null").c_str());
    const uintmax_t full = fs::file_size(disk / "filler");
    fs::resize_file(disk / "filler", full > room ? full - room : 0);
    const ToolRun r = run("import " + Word((dir_ / "more.csv").string()));
    fs::remove(disk / "filler");
    const ToolRun list = run("list");
    const ToolRun check = run("check");
    EXPECT_BBSFILE(check, 0);
    if (r.code == 0) {
      EXPECT_EQ(list.err, "450 records\n");
      break;
    }
    ++refused;
    EXPECT_BBSFILE(r, 3);
    EXPECT_TRUE(Has(r.err, "No space left on device")) << r.err;
    EXPECT_EQ(list.err, "400 records\n") << r.err;
    EXPECT_EQ(ReadBytes(disk / "BBS.DAT").substr(85), data.substr(85)) << r.err;
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(run("list").err, "450 records\n") << "no room made the import go through";
}

}  // namespace
}  // namespace kostep::tools
