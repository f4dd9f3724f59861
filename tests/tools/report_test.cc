// The failure messages of the commands, run as a library on the in-memory
// file system: a failure of the system is named in the system's own words
// with the file it struck, and ends with the exit code of a failed
// operation.
#include "tools/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/memory_file_system.h"
#include "storage/declaration.h"
#include "tools/commands.h"
#include "tools/import_filter.h"

namespace kostep::tools {
namespace {

// A list of one record on an in-memory file system, with the context the
// commands run in.
struct MemoryList {
  MemoryList() {
    ctx.owner = "qzxwvu";
    ctx.out = &out;
    ctx.err = &err;
    ctx.fs = &fs;
    EXPECT_EQ(CreateCommand(ctx), kExitOk) << err.str();
    FieldValues v;
    v[0] = "(312)555-1212";
    v[1] = "IL";
    EXPECT_EQ(AddCommand(ctx, v), kExitOk) << err.str();
    out.str("");
    err.str("");
  }
  // Fails every write to path with error.
  void FailWrites(const std::string& path, int error) {
    fs.set_fault_hook([path, error](const platform::FaultEvent& e) {
      return e.op == platform::FaultEvent::Op::kWrite && e.path.rfind(path, 0) == 0 ? error : 0;
    });
  }

  platform::MemoryFileSystem fs;
  std::ostringstream out;
  std::ostringstream err;
  ToolContext ctx;
  const std::string data = storage::DataFilePath(storage::BbsDeclaration(), "");
  const std::string key = storage::KeyFilePath(storage::BbsDeclaration(), "", 0);
};

TEST(ReportTest, ASystemErrorIsNamedInTheSystemsWordsWithTheFileItStruck) {
  FieldValues add;
  add[0] = "(213)555-0000";
  add[1] = "CA";
  struct Case {
    const char* name;
    std::function<void(MemoryList&)> arrange;
    std::function<int(const ToolContext&)> run;
    std::string starts;
  };
  const MemoryList names;
  const std::string data_ = names.data;
  const std::string key_ = names.key;
  const Case cases[] = {
      {"no space for the data file", [](MemoryList& t) { t.FailWrites(t.data, ENOSPC); },
       [&](const ToolContext& c) { return AddCommand(c, add); },
       "bbsfile: " + data_ + ": No space left on device"},
      {"no space for the key file", [](MemoryList& t) { t.FailWrites(t.key, ENOSPC); },
       [](const ToolContext& c) { return RebuildCommand(c); },
       "bbsfile: " + key_ + ": No space left on device"},
      {"a read-only file system",
       [](MemoryList& t) {
         t.fs.MakeReadOnly(t.data, EROFS);
         t.fs.MakeReadOnly(t.key, EROFS);
       },
       [&](const ToolContext& c) { return AddCommand(c, add); },
       "bbsfile: " + data_ + ": Read-only file system\n"},
      {"a data file without write permission",
       [](MemoryList& t) { t.fs.MakeReadOnly(t.data, EACCES); },
       [](const ToolContext& c) { return DeleteCommand(c, 1); },
       "bbsfile: " + data_ + ": Permission denied\n"},
      {"a key file without write permission",
       [](MemoryList& t) { t.fs.MakeReadOnly(t.key, EACCES); },
       [&](const ToolContext& c) { return AddCommand(c, add); },
       "bbsfile: " + key_ + ": Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryList list;
    c.arrange(list);
    EXPECT_EQ(c.run(list.ctx), kExitFailed) << list.err.str();
    EXPECT_EQ(list.err.str().substr(0, c.starts.size()), c.starts) << list.err.str();
    EXPECT_EQ(list.err.str().find("ACCESS DENIED"), std::string::npos) << list.err.str();
  }
}

TEST(ReportTest, ImportReadsItsInputToTheEndWithoutASize) {
  MemoryList list;
  // The in-memory file reports its bytes only through reads, as a pipe does.
  const std::string csv = "phone,state,city,sysop,name\n(213)555-0000,CA,LA,Ann,Board\n";
  list.fs.Write("rows.csv", std::vector<uint8_t>(csv.begin(), csv.end()));
  EXPECT_EQ(ImportCommand(list.ctx, "rows.csv", ImportOptions{}), kExitOk) << list.err.str();
  EXPECT_EQ(list.out.str(), "imported 1 record\n");
  list.err.str("");
  EXPECT_EQ(ImportCommand(list.ctx, "missing.csv", ImportOptions{}), kExitUsage);
  EXPECT_EQ(list.err.str(),
            "bbsfile: missing.csv: No such file or directory; nothing was imported\n");
}

// A repair whose rebuild fails leaves the key file as it was, and takes
// away the copy it made of it, so that the next try (with room on the disk
// again) is not refused for a copy of its own.
TEST(ReportTest, ARepairWhoseRebuildFailsLeavesNoCopyBehind) {
  MemoryList list;
  std::vector<uint8_t> damaged = *list.fs.Read(list.key);
  std::fill_n(damaged.begin(), 16, uint8_t{0xFF});
  list.fs.Write(list.key, damaged);
  for (const int error : {ENOSPC, EIO}) {
    list.FailWrites(list.key + ".new", error);
    EXPECT_EQ(CheckCommand(list.ctx, true), kExitFailed) << list.err.str();
    EXPECT_EQ(list.fs.Read(list.key), damaged);
    EXPECT_FALSE(list.fs.Exists(list.key + ".bak")) << list.err.str();
    list.out.str("");
    list.err.str("");
  }
  list.fs.set_fault_hook(nullptr);
  EXPECT_EQ(CheckCommand(list.ctx, true), kExitOk) << list.err.str();
  EXPECT_EQ(list.fs.Read(list.key + ".bak"), damaged);
  EXPECT_EQ(CheckCommand(list.ctx, false), kExitOk) << list.err.str();
}

}  // namespace
}  // namespace kostep::tools
