// bbsfile check through the real binary: the copies --repair keeps of the
// files it rewrites, and the check's findings in each output format.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/format.h"
#include "tests/tools/bbsfile_runner.h"

namespace kostep::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::BbsfileRunner;
using testing_support::DamageHeader;
using testing_support::Has;
using testing_support::ReadBytes;
using testing_support::ToolRun;
using testing_support::WriteBytes;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

class BbsfileCheckTest : public BbsfileRunner {
 protected:
  // Four records, 1 and 3 deleted; a key file as it was after two adds,
  // which misses records 3 and 4; a data header whose deleted count is 0.
  void MakeDamagedPair() {
    ASSERT_EQ(Bbsfile("create").code, 0);
    ASSERT_EQ(Bbsfile("add --state IL --phone 1").code, 0);
    ASSERT_EQ(Bbsfile("add --state IL --phone 2").code, 0);
    const std::string early_key = ReadBytes(dir_ / "BBS.K01");
    ASSERT_EQ(Bbsfile("add --state IL --phone 3").code, 0);
    ASSERT_EQ(Bbsfile("add --state IL --phone 4").code, 0);
    ASSERT_EQ(Bbsfile("delete 3").code, 0);
    ASSERT_EQ(Bbsfile("delete 1").code, 0);
    WriteBytes(dir_ / "BBS.K01", early_key);
    DamageHeader(dir_ / "BBS.DAT", [](storage::DataHeader& h) { h.deleted_count = 0; });
  }
};

TEST_F(BbsfileCheckTest, RepairKeepsACopyOfEachFileItRewrites) {
  MakeDamagedPair();
  const std::string dat = ReadBytes(dir_ / "BBS.DAT");
  const std::string key = ReadBytes(dir_ / "BBS.K01");
  EXPECT_BBSFILE(Bbsfile("check"), 1);

  ToolRun r = Bbsfile("check --repair");
  EXPECT_BBSFILE(r, 0);
  EXPECT_TRUE(Has(r.out, "kept a copy of BBS.DAT as BBS.DAT.bak\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "kept a copy of BBS.K01 as BBS.K01.bak\n")) << r.out;
  EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT.bak"), dat);
  EXPECT_EQ(ReadBytes(dir_ / "BBS.K01.bak"), key);
  EXPECT_NE(ReadBytes(dir_ / "BBS.DAT"), dat);
  EXPECT_BBSFILE(Bbsfile("check"), 0);

  // An earlier copy is not replaced unless asked: nothing is rewritten.
  ASSERT_TRUE(fs::remove(dir_ / "BBS.DAT"));
  ASSERT_TRUE(fs::remove(dir_ / "BBS.K01"));
  MakeDamagedPair();
  const std::string dat2 = ReadBytes(dir_ / "BBS.DAT");
  const std::string key2 = ReadBytes(dir_ / "BBS.K01");
  r = Bbsfile("check --repair");
  EXPECT_BBSFILE(r, 3);
  EXPECT_TRUE(Has(r.err, "bbsfile: BBS.DAT.bak: an earlier copy is there")) << r.err;
  EXPECT_TRUE(Has(r.err, "--overwrite-backup")) << r.err;
  EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT"), dat2);
  EXPECT_EQ(ReadBytes(dir_ / "BBS.K01"), key2);
  EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT.bak"), dat);
  // Only the key file's copy in the way: still nothing is rewritten.
  ASSERT_TRUE(fs::remove(dir_ / "BBS.DAT.bak"));
  EXPECT_BBSFILE(Bbsfile("check --repair"), 3);
  EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT"), dat2);
  EXPECT_FALSE(fs::exists(dir_ / "BBS.DAT.bak"));

  r = Bbsfile("check --repair --overwrite-backup");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(ReadBytes(dir_ / "BBS.DAT.bak"), dat2);
  EXPECT_EQ(ReadBytes(dir_ / "BBS.K01.bak"), key2);
  EXPECT_BBSFILE(Bbsfile("check"), 0);

  // A missing key file leaves nothing to keep; the copy says where it is.
  fs::create_directories(dir_ / "sub");
  ASSERT_EQ(Bbsfile("-C sub create").code, 0);
  ASSERT_EQ(Bbsfile("-C sub add --state TX --phone 5").code, 0);
  ASSERT_TRUE(fs::remove(dir_ / "sub" / "BBS.K01"));
  r = Bbsfile("-C sub check --repair");
  EXPECT_BBSFILE(r, 0);
  EXPECT_FALSE(Has(r.out, "kept a copy")) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "BBS.K01.bak"));
  // A key file of another list.
  fs::copy_file(dir_ / "BBS.K01", dir_ / "sub" / "BBS.K01", fs::copy_options::overwrite_existing);
  r = Bbsfile("-C sub check --repair");
  EXPECT_BBSFILE(r, 0);
  EXPECT_TRUE(Has(r.out, "kept a copy of sub/BBS.K01 as sub/BBS.K01.bak\n")) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "BBS.DAT.bak"));
}

TEST_F(BbsfileCheckTest, AKeyFileLeftBehindByAnUnfinishedChangeIsSaidToBeRebuiltNextTime) {
  // A program added two records and ended without closing the list: its
  // mark is there and the key file lacks the entries that never reached
  // the disk.
  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("add --state IL --phone 1").code, 0);
  const std::string early_key = ReadBytes(dir_ / "BBS.K01");
  ASSERT_EQ(Bbsfile("add --state IL --phone 2").code, 0);
  ASSERT_EQ(Bbsfile("add --state IL --phone 3").code, 0);
  WriteBytes(dir_ / "BBS.K01", early_key);
  WriteBytes(dir_ / "BBS.K01.pending", "");

  ToolRun r = Bbsfile("check");
  EXPECT_BBSFILE(r, 1);
  EXPECT_TRUE(Has(r.err, "bbsfile: BBS.K01 holds changes a program did not finish writing"))
      << r.err;
  EXPECT_TRUE(Has(r.err,
                  "the next start of kostep or any bbsfile change rebuilds it, or "
                  "`bbsfile rebuild` does it now\n"))
      << r.err;
  EXPECT_FALSE(Has(r.err, "--repair")) << r.err;

  // And so it does: the next change rebuilds first, and the mark is gone.
  r = Bbsfile("add --state IL --phone 4");
  EXPECT_BBSFILE(r, 0);
  EXPECT_TRUE(Has(r.err, "may lack changes of an interrupted run; rebuilding it")) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "BBS.K01.pending"));
  r = Bbsfile("check");
  EXPECT_BBSFILE(r, 0);
  EXPECT_TRUE(Has(r.out, "ok: 4 live records")) << r.out;
}

TEST_F(BbsfileCheckTest, FindingsComeInEachFormat) {
  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("add --state IL --phone 1").code, 0);
  ASSERT_EQ(Bbsfile("add --state IL --phone 2").code, 0);
  ToolRun r = Bbsfile("check --format json");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(r.out,
            "{\"kind\":\"summary\",\"ok\":true,\"problems\":0,\"truncated\":false,"
            "\"live_records\":2,\"deleted_slots\":0,\"key_entries\":2,\"nodes\":1}\n");

  ASSERT_TRUE(fs::remove(dir_ / "BBS.K01"));
  r = Bbsfile("check --format json");
  EXPECT_BBSFILE(r, 1);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0],
            "{\"kind\":\"problem\",\"where\":\"BBS.K01\",\"what\":\"missing (KEY FILE MUST BE "
            "REBUILT, 46)\"}");
  EXPECT_TRUE(Has(lines[1], "\"kind\":\"summary\",\"ok\":false,\"problems\":1,")) << lines[1];

  r = Bbsfile("check --format tsv");
  EXPECT_BBSFILE(r, 1);
  EXPECT_EQ(r.out, "where\twhat\nBBS.K01\tmissing (KEY FILE MUST BE REBUILT, 46)\n");
  EXPECT_TRUE(Has(r.err, "1 problem found\n")) << r.err;
  r = Bbsfile("check --format csv");
  EXPECT_EQ(r.out, "where,what\nBBS.K01,\"missing (KEY FILE MUST BE REBUILT, 46)\"\n");

  // With a repair, standard output holds what the files hold after it; the
  // first findings and the steps go to standard error.
  r = Bbsfile("check --repair --format json");
  EXPECT_BBSFILE(r, 0);
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_TRUE(Has(lines[0], "\"kind\":\"summary\",\"ok\":true,")) << r.out;
  EXPECT_TRUE(Has(r.err, "BBS.K01: missing")) << r.err;
  EXPECT_TRUE(Has(r.err, "rebuilding BBS.K01")) << r.err;

  r = Bbsfile("check --format csv");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(r.out, "where,what\n");
  EXPECT_TRUE(Has(r.err, "ok: 2 live records")) << r.err;

  // A list that cannot be opened is not a finding: exit 3, nothing on
  // standard output.
  r = Bbsfile("-C nowhere check --format json");
  EXPECT_BBSFILE(r, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Has(r.err, "nowhere/BBS.DAT: No such file or directory")) << r.err;
}

}  // namespace
}  // namespace kostep::tools
