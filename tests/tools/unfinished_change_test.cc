// bbsfile over the traces of a change that did not finish, through the real
// binary: slots past the data header's slot count (a dead tail) named by
// check, cut by check --repair and by the next change.
#include <gtest/gtest.h>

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
using testing_support::WriteBytes;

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

}  // namespace
}  // namespace kostep::tools
