// Key entries whose records are gone: the walks in key order pass over
// them, and when there are more than a few, list, export, find and check
// say how many on the error stream.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/memory_file_system.h"
#include "storage/declaration.h"
#include "storage/keyed_file.h"
#include "tools/commands.h"
#include "tools/query_commands.h"

namespace kostep::tools {
namespace {

class StaleEntriesTest : public testing::TestWithParam<int> {
 protected:
  // A list of 20 records whose key file still holds the entries of the
  // last `stale` of them after they were deleted: the key file of before
  // the deletions put back beside the data file of after them.
  void SetUp() override {
    ctx.owner = "qzxwvu";
    ctx.out = &out;
    ctx.err = &err;
    ctx.fs = &fs;
    ASSERT_EQ(CreateCommand(ctx), kExitOk) << err.str();
    const storage::FileDecl& decl = storage::BbsDeclaration();
    storage::KeyedFile file(decl, "", ctx.owner, fs);
    file.Open();
    ASSERT_EQ(file.error_code(), 0);
    for (int i = 1; i <= 20; ++i) {
      file.ClearRecord();
      const std::string phone = "555-" + std::to_string(1000 + i);
      std::copy(phone.begin(), phone.end(), file.record().begin());
      file.Add();
      ASSERT_EQ(file.error_code(), 0);
    }
    file.Close();
    const std::vector<uint8_t> key_before = *fs.Read(file.key_path(0));
    file.Open();
    for (int i = 20; i > 20 - GetParam(); --i) {
      file.Get(static_cast<uint32_t>(i));
      file.Delete();
      ASSERT_EQ(file.error_code(), 0);
    }
    file.Close();
    fs.Write(file.key_path(0), key_before);
  }

  platform::MemoryFileSystem fs;
  std::ostringstream out, err;
  ToolContext ctx;
};

TEST_P(StaleEntriesTest, MoreThanAFewArePassedOverAndCounted) {
  const int stale = GetParam();
  const std::string note = "note: BBS.K01: " + std::to_string(stale) + " entries passed over";
  const bool told = stale > 5;
  struct Case {
    const char* name;
    int (*run)(const ToolContext&);
    int exit;
  };
  const Case cases[] = {
      {"list", [](const ToolContext& c) { return ListCommand(c, Order::kKey); }, kExitOk},
      {"export", [](const ToolContext& c) { return ExportCommand(c, Order::kKey); }, kExitOk},
      {"find",
       [](const ToolContext& c) {
         FindQuery query;
         query.any = "555";
         return FindCommand(c, query);
       },
       kExitOk},
      {"check", [](const ToolContext& c) { return CheckCommand(c, false, false); }, kExitProblems},
  };
  for (const Case& c : cases) {
    out.str("");
    err.str("");
    EXPECT_EQ(c.run(ctx), c.exit) << c.name << ": " << err.str();
    EXPECT_EQ(err.str().find(note) != std::string::npos, told) << c.name << ": " << err.str();
    // The records still there are all shown, the deleted ones never.
    if (c.exit == kExitOk) {
      EXPECT_NE(out.str().find("555-" + std::to_string(1000 + 20 - stale)), std::string::npos)
          << c.name;
      EXPECT_EQ(out.str().find("555-1020"), std::string::npos) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, StaleEntriesTest, testing::Values(3, 8));

}  // namespace
}  // namespace kostep::tools
