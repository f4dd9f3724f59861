// The reading commands on a copy of the pair, run as a library on the
// in-memory file system: where no lock can be had and the list keeps
// changing, each says so plainly and shows nothing, rather than a list
// half changed or damage that is not there.
#include "tools/reading.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "platform/memory_file_system.h"
#include "storage/declaration.h"
#include "storage/format.h"
#include "storage/keyed_file.h"
#include "tools/commands.h"

namespace kostep::tools {
namespace {

// A new, empty list on the in-memory file system, and the context the
// reading commands run in.
class ReadingTest : public testing::Test {
 protected:
  void SetUp() override {
    ctx.owner = "qzxwvu";
    ctx.out = &out;
    ctx.err = &err;
    ctx.fs = &fs;
    ASSERT_EQ(CreateCommand(ctx), kExitOk) << err.str();
  }

  platform::MemoryFileSystem fs;
  std::ostringstream out, err;
  ToolContext ctx;
};

TEST_F(ReadingTest, WithoutLocksAListThatKeepsChangingIsSaidToBeChanging) {
  const std::string data = storage::DataFilePath(storage::BbsDeclaration(), "");
  storage::KeyedFile writer(storage::BbsDeclaration(), "", ctx.owner, fs);
  writer.Open();
  ASSERT_EQ(writer.error_code(), 0);
  fs.set_header_locks(false);
  // Another program adds a record while each copy of the data file is made.
  bool changing = false;
  fs.set_read_hook([&](const std::string& path, uint64_t, size_t n) {
    if (changing || path != data || n <= storage::kDataHeaderSize) return;
    changing = true;
    writer.ClearRecord();
    writer.record()[0] = 'X';
    writer.Add();
    changing = false;
  });
  struct Case {
    const char* name;
    int (*run)(const ToolContext&);
  };
  const Case cases[] = {
      {"list", [](const ToolContext& c) { return ListCommand(c, Order::kKey); }},
      {"export", [](const ToolContext& c) { return ExportCommand(c, Order::kKey); }},
      {"check", [](const ToolContext& c) { return CheckCommand(c, false, false); }},
      {"info", [](const ToolContext& c) { return InfoCommand(c); }},
  };
  for (const Case& c : cases) {
    out.str("");
    err.str("");
    EXPECT_EQ(c.run(ctx), kExitFailed) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
    EXPECT_NE(err.str().find("the list is being changed by another program"), std::string::npos)
        << c.name << ": " << err.str();
  }
  // Quiet again: the same command shows the list.
  fs.set_read_hook(nullptr);
  out.str("");
  err.str("");
  EXPECT_EQ(ListCommand(ctx, Order::kKey), kExitOk) << err.str();
  EXPECT_NE(err.str().find(" records"), std::string::npos) << err.str();
}

TEST_F(ReadingTest, AListHeldLongerThanTheWaitIsSaidToBeChanging) {
  // Another program in the middle of a long change holds the header lock.
  int e = 0;
  std::unique_ptr<platform::File> other =
      fs.Open(storage::DataFilePath(storage::BbsDeclaration(), ""),
              platform::OpenMode::kReadWriteShared, &e);
  ASSERT_TRUE(other) << e;
  ASSERT_EQ(other->LockHeader(false), 0);
  for (const bool heads : {false, true}) {
    out.str("");
    err.str("");
    EXPECT_EQ(heads ? InfoCommand(ctx) : ListCommand(ctx, Order::kKey), kExitFailed);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("the list is being changed by another program; try again"),
              std::string::npos)
        << err.str();
  }
  out.str("");
  err.str("");
  EXPECT_EQ(CheckCommand(ctx, false, false), kExitFailed);
  EXPECT_EQ(err.str().find("repair"), std::string::npos) << err.str();
  ASSERT_EQ(other->UnlockHeader(), 0);
  EXPECT_EQ(ListCommand(ctx, Order::kKey), kExitOk) << err.str();
}

}  // namespace
}  // namespace kostep::tools
