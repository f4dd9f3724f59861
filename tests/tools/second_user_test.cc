// Two real processes on one file pair: while one holds BBS.DAT for its
// exclusive use, every writing bbsfile command waits a moment for it, then
// fails with 5 "ACCESS DENIED"; a hold that ends within the wait lets the
// writer through, and neither process damages the files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "storage/declaration.h"
#include "storage/keyed_file.h"
#include "tests/tools/bbsfile_runner.h"

namespace kostep::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::Word;

constexpr char kOwner[] = "qwerty";

std::string Bbsfile() { return std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile"; }

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and error together
};

class SecondUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(Bbsfile())) << "bbsfile is not built: " << Bbsfile();
    char pattern[] = "/tmp/kostep-second-user-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(Bbs("create").exit_code, 0);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(
          Bbs("add --phone 555-000" + std::to_string(i) + " --state TX --name board").exit_code, 0);
    }
  }
  void TearDown() override {
    StopHolder();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  CommandResult Bbs(const std::string& args) {
    const std::string cmd = "env HOME=" + Word(dir_) + " KOSTEP_OWNER=" + kOwner + " " +
                            Word(Bbsfile()) + " -C " + Word(dir_) + " " + args + " 2>&1 </dev/null";
    CommandResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A child process that opens the pair for its exclusive use, says so on
  // a pipe, and holds it until the other pipe closes.
  void StartHolder() {
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Close-on-exec: a bbsfile started meanwhile must not keep the holder
    // from seeing the release.
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    holder_ = ::fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      char status = 'n';
      {
        storage::KeyedFile file(storage::BbsDeclaration(), dir_, kOwner);
        file.Open();
        if (file.error_code() == 0) status = 'y';
        (void)!::write(ready[1], &status, 1);
        char c;
        while (::read(release[0], &c, 1) > 0) {
        }
      }
      ::_exit(status == 'y' ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char status = 0;
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(status, 'y') << "the first user could not open the files";
  }

  void StopHolder() {
    if (holder_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(holder_, &status, 0);
    holder_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string dir_;
  pid_t holder_ = -1;
  int release_ = -1;
};

TEST_F(SecondUserTest, WritingCommandsAreDeniedWhileAnotherProgramHoldsTheFiles) {
  {
    std::ofstream small(dir_ + "/small.csv");
    small << "phone,state,city,sysop,name\n555-9000,CA,Fresno,Ann,Other\n";
    std::ofstream bulk(dir_ + "/bulk.csv");
    bulk << "phone,state,city,sysop,name\n";
    for (int i = 0; i < 1200; ++i) bulk << "555-" << 10000 + i << ",NY,City,Sysop,Bulk\n";
  }
  const std::string data_before = ReadFile("BBS.DAT");
  const std::string key_before = ReadFile("BBS.K01");
  // Each writer waits for the holder as long as the setting says: short here.
  ASSERT_EQ(::setenv("KOSTEP_LOCK_WAIT", "0.2", 1), 0);
  struct Unset {
    ~Unset() { ::unsetenv("KOSTEP_LOCK_WAIT"); }
  } unset;
  StartHolder();
  const std::string kWriting[] = {
      "add --phone 555-1111 --state OK",
      "change 2 --name other",
      "delete 3",
      "import " + Word(dir_ + "/small.csv"),
      "import " + Word(dir_ + "/bulk.csv"),
      "rebuild",
  };
  for (const std::string& args : kWriting) {
    const CommandResult r = Bbs(args);
    EXPECT_EQ(r.exit_code, 3) << args << ": " << r.output;
    EXPECT_NE(r.output.find("ACCESS DENIED (5)"), std::string::npos) << args << ": " << r.output;
  }
  // Looking is allowed: the holder only keeps writers out.
  EXPECT_EQ(Bbs("check").exit_code, 0);
  StopHolder();

  EXPECT_EQ(ReadFile("BBS.DAT"), data_before);
  EXPECT_EQ(ReadFile("BBS.K01"), key_before);
  const CommandResult check = Bbs("check");
  EXPECT_EQ(check.exit_code, 0) << check.output;
  // Once the first user is gone the second one writes.
  EXPECT_EQ(Bbs("add --phone 555-1111 --state OK").exit_code, 0);
}

// A hold that ends while the writer waits: the write goes through.
TEST_F(SecondUserTest, AWriterWaitsForAShortHoldToEnd) {
  StartHolder();
  CommandResult r;
  std::thread writer([&] { r = Bbs("add --phone 555-2222 --state OK"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  StopHolder();
  writer.join();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(Bbs("list").output.find("555-2222"), std::string::npos);
}

// Two bbsfile processes adding at once, as two scripts would: each waits
// out the other's moment of exclusive use in turn (the one that just let
// go cannot take the list straight back), so every add lands.
TEST_F(SecondUserTest, TwoWritersAtOnceBothGetEveryAddIn) {
  constexpr int kAdds = 300;
  std::vector<CommandResult> failures[2];
  std::thread loops[2];
  for (int w = 0; w < 2; ++w) {
    loops[w] = std::thread([&, w] {
      for (int i = 0; i < kAdds; ++i) {
        const CommandResult r = Bbs("add --phone 555-" + std::to_string(w + 1) +
                                    std::to_string(100 + i) + " --state TX");
        if (r.exit_code != 0) failures[w].push_back(r);
      }
    });
  }
  for (std::thread& t : loops) t.join();
  for (const auto& f : failures) {
    EXPECT_TRUE(f.empty()) << f.size() << " adds failed, first: " << f.front().output;
  }
  const CommandResult info = Bbs("list --format csv");
  size_t lines = 0;
  for (char c : info.output) lines += c == '\n';
  EXPECT_EQ(lines, 1u + 5u + 2u * kAdds) << info.output;
  EXPECT_EQ(Bbs("check").exit_code, 0);
}

}  // namespace
}  // namespace kostep::tools
