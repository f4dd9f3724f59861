// Tests of the operating system's files: locks, positioned I/O, create.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/file.h"

namespace kostep::platform {
namespace {

class FilePosixTest : public ::testing::Test {
 protected:
  FilePosixTest() {
    std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
    for (;;) {
      dir_ = std::filesystem::temp_directory_path() / ("kostep-posix-" + std::to_string(rng()));
      if (std::filesystem::create_directory(dir_)) break;
    }
    path_ = (dir_ / "f").string();
    std::ofstream(path_) << "hello";
  }
  ~FilePosixTest() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
  FileSystem& fs_ = RealFileSystem();
};

TEST_F(FilePosixTest, ExclusiveOpenDeniesEveryLockingOpen) {
  int e = 0;
  auto a = fs_.Open(path_, OpenMode::kReadWriteExclusive, &e);
  ASSERT_TRUE(a) << e;
  EXPECT_FALSE(fs_.Open(path_, OpenMode::kReadWriteExclusive, &e));
  EXPECT_EQ(e, EACCES);
  EXPECT_FALSE(fs_.Open(path_, OpenMode::kReadOnlyDenyWrite, &e));
  EXPECT_EQ(e, EACCES);
  EXPECT_TRUE(fs_.Open(path_, OpenMode::kReadOnlyShared, &e));
  a.reset();
  EXPECT_TRUE(fs_.Open(path_, OpenMode::kReadWriteExclusive, &e));
}

TEST_F(FilePosixTest, ReadersDenyWritersButNotEachOther) {
  int e = 0;
  auto a = fs_.Open(path_, OpenMode::kReadOnlyDenyWrite, &e);
  auto b = fs_.Open(path_, OpenMode::kReadOnlyDenyWrite, &e);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->writable());
  EXPECT_FALSE(fs_.Open(path_, OpenMode::kReadWriteExclusive, &e));
  EXPECT_EQ(e, EACCES);
}

TEST_F(FilePosixTest, HeaderLockOfOneHandleBlocksAnother) {
  int e = 0;
  auto a = fs_.Open(path_, OpenMode::kReadWriteShared, &e);
  auto b = fs_.Open(path_, OpenMode::kReadWriteShared, &e);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->LockHeader(false), 0);
  EXPECT_EQ(b->LockHeader(false), EAGAIN);
  EXPECT_EQ(a->UnlockHeader(), 0);
  EXPECT_EQ(b->LockHeader(true), 0);
}

TEST_F(FilePosixTest, PositionedReadsAndWritesAndSize) {
  int e = 0;
  auto f = fs_.Open(path_, OpenMode::kReadWriteExclusive, &e);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->WriteAt(10, "xy", 2).bytes, 2u);
  EXPECT_EQ(f->Size(), 12);
  char buf[20] = {};
  const IoResult r = f->ReadAt(3, buf, sizeof buf);
  EXPECT_EQ(r.bytes, 9u);  // a short read at the end is not an error
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(std::string(buf, 2), "lo");
  EXPECT_EQ(f->Sync(), 0);
  EXPECT_EQ(f->Truncate(4), 0);
  EXPECT_EQ(f->Size(), 4);
}

TEST_F(FilePosixTest, OpenAndCreateReportTheSystemError) {
  int e = 0;
  EXPECT_FALSE(fs_.Open((dir_ / "none").string(), OpenMode::kReadOnlyShared, &e));
  EXPECT_EQ(e, ENOENT);
  EXPECT_FALSE(fs_.Open((dir_ / "f" / "x").string(), OpenMode::kReadOnlyShared, &e));
  EXPECT_EQ(e, ENOTDIR);
  EXPECT_FALSE(fs_.Create(path_, false, &e));
  EXPECT_EQ(e, EEXIST);
  auto c = fs_.Create(path_, true, &e);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Size(), 0);
  EXPECT_EQ(fs_.SyncDirectory(path_), 0);
  EXPECT_EQ(fs_.Rename(path_, (dir_ / "g").string()), 0);
  EXPECT_TRUE(fs_.Exists((dir_ / "g").string()));
  EXPECT_EQ(fs_.Remove((dir_ / "g").string()), 0);
  EXPECT_EQ(OsErrorText(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace kostep::platform
