// The list's folder as another user may have left it: links planted under
// the names of the files bbsfile makes, the list's own files as links, a
// FIFO or a folder in place of a file, a folder the user may not write to,
// and files kept private by their mode. Runs the real bbsfile; the cases
// that need another user run as the superuser and are skipped otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/tools/bbsfile_runner.h"

namespace kostep::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::Has;
using testing_support::ReadBytes;
using testing_support::ToolRun;
using testing_support::Word;
using testing_support::WriteBytes;

constexpr uid_t kNobody = 65534;

class PlantedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kostep_planted_" + std::to_string(rd()));
    list_ = root_ / "list";
    fs::create_directories(list_);
    fs::create_directories(root_ / "out");
    // Both the superuser and the user the test runs bbsfile as write here.
    fs::permissions(root_, fs::perms::all);
    fs::permissions(root_ / "out", fs::perms::all);
    ASSERT_EQ(Run("create").code, 0);
    ASSERT_EQ(Run("add --phone 555-0001 --state TX --name first").code, 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // bbsfile in the list's folder; as_user runs it as nobody. A run that
  // waits longer than a few seconds is stopped (exit 124).
  ToolRun Run(const std::string& args, bool as_user = false) {
    const fs::path out = root_ / "out" / "stdout.txt";
    const fs::path err = root_ / "out" / "stderr.txt";
    const fs::path rc = root_ / "out" / "rc.txt";
    const std::string user = as_user
                                 ? "setpriv --reuid=" + std::to_string(kNobody) +
                                       " --regid=" + std::to_string(kNobody) + " --clear-groups "
                                 : "";
    const std::string cmd =
        "cd " + Word(list_.string()) + " && env HOME=" + Word((root_ / "out").string()) +
        " KOSTEP_OWNER=qwerty " + user + "timeout 20 " +
        Word(std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile") + " " + args + " </dev/null >" +
        Word(out.string()) + " 2>" + Word(err.string()) + "; echo $? >" + Word(rc.string());
    ToolRun r;
    if (std::system(cmd.c_str()) != 0) return r;
    r.code = std::stoi(ReadBytes(rc));
    r.out = ReadBytes(out);
    r.err = ReadBytes(err);
    return r;
  }

  static mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  fs::path root_;
  fs::path list_;
};

// The names bbsfile makes its files under, planted as links by the user
// who owns the folder: to a file of someone else, and to a name where a new
// file would appear. The superuser's add (which rebuilds, the mark being
// there), rebuild and repair replace each link by a file of their own and
// leave both places alone; BBS.K01 ends a regular file.
TEST_F(PlantedFilesTest, LinksPlantedUnderTheNamesOfNewFilesAreNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
  const fs::path victim = root_ / "victim";
  const fs::path elsewhere = root_ / "elsewhere";
  WriteBytes(victim, "precious");
  ASSERT_EQ(::chown(list_.c_str(), kNobody, kNobody), 0);
  const auto plant = [&](const std::string& name, const fs::path& to) {
    const fs::path link = list_ / name;
    fs::remove(link);
    fs::create_symlink(to, link);
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
  };
  // Each run makes the file planted first (the add and the rebuild a new
  // key file, the add its mark, the repair its copy); the key file goes
  // first where the run would not rebuild it otherwise.
  const struct {
    const char* args;
    const char* planted[2];
    bool drop_key;
  } runs[] = {
      {"add --phone 555-0002 --state OK", {"BBS.K01.new", "BBS.K01.pending"}, true},
      {"add --phone 555-0003 --state OK", {"BBS.K01.pending", "BBS.K01.new"}, false},
      {"rebuild", {"BBS.K01.new", "BBS.K01.pending"}, false},
      {"check --repair --overwrite-backup", {"BBS.K01.bak", "BBS.K01.new"}, false},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.args);
    plant(run.planted[0], victim);
    plant(run.planted[1], elsewhere);
    if (run.drop_key) fs::remove(list_ / "BBS.K01");
    // The repair needs a key file to repair, and one to keep a copy of.
    if (Has(run.args, "repair")) WriteBytes(list_ / "BBS.K01", std::string(1024, 'x'));
    const ToolRun r = Run(run.args);
    EXPECT_NE(r.code, 124) << "waited";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadBytes(victim), "precious");
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(list_ / "BBS.K01")));
    EXPECT_FALSE(fs::is_symlink(list_ / run.planted[0])) << "the planted link was not replaced";
  }
  EXPECT_EQ(Run("check").code, 0);
}

// In a folder of another user the list's own files are not followed when
// they are links: the superuser's bbsfile refuses them, naming the link.
TEST_F(PlantedFilesTest, TheListsFilesAsLinksInAFolderOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
  const fs::path real = root_ / "real";
  fs::create_directories(real);
  for (const char* name : {"BBS.DAT", "BBS.K01"}) {
    SCOPED_TRACE(name);
    fs::remove_all(real / name);
    fs::rename(list_ / name, real / name);
    fs::create_symlink(real / name, list_ / name);
    const std::string before = ReadBytes(real / name);
    ASSERT_EQ(::chown(list_.c_str(), kNobody, kNobody), 0);
    // (A reader without a usable key file reads the data file alone.)
    for (const char* args : {"list", "add --phone 555-0003 --state OK"}) {
      if (Has(args, "list") && !Has(name, "DAT")) continue;
      const ToolRun r = Run(args);
      EXPECT_NE(r.code, 0) << args;
      EXPECT_TRUE(Has(r.err, std::string(name) + ": ")) << args << ": " << r.err;
      EXPECT_TRUE(Has(r.err, "symbolic link")) << args << ": " << r.err;
    }
    EXPECT_EQ(ReadBytes(real / name), before);
    // In a folder of the user's own the link is the user's own choice.
    ASSERT_EQ(::chown(list_.c_str(), 0, 0), 0);
    fs::permissions(list_, fs::perms::owner_all);
    EXPECT_EQ(Run("list").code, 0);
    fs::remove(list_ / name);
    fs::rename(real / name, list_ / name);
  }
}

// A FIFO or a folder in place of either file is told at once, as what it
// is, by readers and writers alike: never a wait, never another program.
// (A rebuild replaces whatever lies under the key file's name.)
TEST_F(PlantedFilesTest, AFifoOrAFolderInPlaceOfAFileIsToldAtOnce) {
  for (const char* name : {"BBS.DAT", "BBS.K01"}) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(name) + (fifo ? " FIFO" : " folder"));
      const fs::path path = list_ / name;
      const fs::path kept = root_ / "kept";
      fs::rename(path, kept);
      if (fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        fs::create_directory(path);
      }
      // info, check and the readers tell of the key file among what they
      // show, and read the data file alone.
      for (const char* args : {"list", "add --phone 555-0004 --state OK", "info", "check"}) {
        const ToolRun r = Run(args);
        EXPECT_NE(r.code, 124) << args << " waited";
        EXPECT_FALSE(Has(r.err, "another program")) << args << ": " << r.err;
        if (Has(args, "info") || (!Has(args, "add") && !Has(name, "DAT"))) continue;
        EXPECT_NE(r.code, 0) << args;
        EXPECT_TRUE(Has(r.err, fifo ? "Not a regular file" : "Is a directory"))
            << args << ": " << r.err;
      }
      fs::remove(path);
      fs::rename(kept, path);
    }
  }
  EXPECT_EQ(Run("check").code, 0);
}

// The files bbsfile makes are no more readable than the data file: with
// BBS.DAT at 0600 the rebuilt BBS.K01 and the repair's copies are 0600,
// and as the superuser they keep the data file's owner.
TEST_F(PlantedFilesTest, NewFilesTakeTheModeAndOwnerOfTheDataFile) {
  ::umask(022);
  fs::permissions(list_ / "BBS.DAT", fs::perms::owner_read | fs::perms::owner_write);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((list_ / "BBS.DAT").c_str(), kNobody, kNobody), 0);
  }
  fs::remove(list_ / "BBS.K01");
  ASSERT_EQ(Run("rebuild").code, 0);
  WriteBytes(list_ / "BBS.K01", std::string(1024, 'x'));
  const ToolRun repair = Run("check --repair");
  ASSERT_EQ(repair.code, 0) << repair.err;
  for (const char* name : {"BBS.K01", "BBS.K01.bak"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ModeOf(list_ / name), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat((list_ / name).c_str(), &st), 0);
    if (root) {
      EXPECT_EQ(st.st_uid, kNobody);
    }
  }
}

// A user who may write the files but not their folder (chmod 555): every
// change is refused before it starts, naming the folder as the cause, and
// the files stay as they were; reading goes on.
TEST_F(PlantedFilesTest, AFolderThatCannotBeWrittenIsNamedBeforeAnyChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs the superuser";
  WriteBytes(root_ / "out" / "rows.csv", "phone,state,city,sysop,name\n555-7,OK,a,b,c\n");
  for (const char* name : {"", "BBS.DAT", "BBS.K01"}) {
    ASSERT_EQ(::chown((list_ / name).c_str(), kNobody, kNobody), 0);
  }
  fs::permissions(list_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  const std::string dat = ReadBytes(list_ / "BBS.DAT");
  const std::string key = ReadBytes(list_ / "BBS.K01");
  const std::string folder = fs::canonical(list_).string();
  for (const std::string& args : std::vector<std::string>{
           "add --phone 555-0005 --state OK", "change 1 --city X", "delete 1", "rebuild",
           "import " + Word((root_ / "out" / "rows.csv").string())}) {
    SCOPED_TRACE(args);
    const ToolRun r = Run(args, true);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_TRUE(Has(r.err, folder + ": cannot make files in the list's folder (Permission denied)"))
        << r.err;
    EXPECT_FALSE(Has(r.err, "BBS.K01.pending: Permission denied")) << r.err;
  }
  EXPECT_EQ(ReadBytes(list_ / "BBS.DAT"), dat);
  EXPECT_EQ(ReadBytes(list_ / "BBS.K01"), key);
  EXPECT_EQ(Run("list", true).code, 0);
  EXPECT_EQ(Run("check", true).code, 0);
  // A repair makes its copies there too: refused before it makes any.
  WriteBytes(list_ / "BBS.K01", std::string(1024, 'x'));
  const ToolRun repair = Run("check --repair", true);
  EXPECT_EQ(repair.code, 3) << repair.err;
  EXPECT_TRUE(Has(repair.err, folder + ": cannot make files in the list's folder")) << repair.err;
  EXPECT_EQ(ReadBytes(list_ / "BBS.K01"), std::string(1024, 'x'));
  EXPECT_FALSE(fs::exists(list_ / "BBS.K01.bak"));
  fs::permissions(list_, fs::perms::owner_all);
}

}  // namespace
}  // namespace kostep::tools
