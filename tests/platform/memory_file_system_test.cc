// Tests of the in-memory file system the storage tests stand on.
#include "platform/memory_file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace kostep::platform {
namespace {

// Follows the same steps as the test of the real files, error codes included, so that storage
// tests run on this class meet the same refusals.
TEST(MemoryFileSystemTest, LocksConflictLikeTheRealOnes) {
  MemoryFileSystem fs;
  fs.Write("f", {1, 2, 3});
  int e = 0;
  auto a = fs.Open("f", OpenMode::kReadWriteExclusive, &e);
  ASSERT_TRUE(a);
  EXPECT_FALSE(fs.Open("f", OpenMode::kReadWriteExclusive, &e));
  EXPECT_EQ(e, EACCES);
  EXPECT_FALSE(fs.Open("f", OpenMode::kReadOnlyDenyWrite, &e));
  EXPECT_TRUE(fs.Open("f", OpenMode::kReadOnlyShared, &e));
  a.reset();
  auto r1 = fs.Open("f", OpenMode::kReadOnlyDenyWrite, &e);
  auto r2 = fs.Open("f", OpenMode::kReadOnlyDenyWrite, &e);
  EXPECT_TRUE(r1 && r2);
  EXPECT_FALSE(fs.Open("f", OpenMode::kReadWriteExclusive, &e));
  EXPECT_FALSE(fs.Open("missing", OpenMode::kReadOnlyShared, &e));
  EXPECT_EQ(e, ENOENT);
}

TEST(MemoryFileSystemTest, HeaderLockIsHeldByOneHandle) {
  MemoryFileSystem fs;
  fs.Write("f", {0});
  int e = 0;
  auto a = fs.Open("f", OpenMode::kReadWriteShared, &e);
  auto b = fs.Open("f", OpenMode::kReadWriteShared, &e);
  EXPECT_EQ(a->LockHeader(false), 0);
  EXPECT_EQ(b->LockHeader(false), EAGAIN);
  a->UnlockHeader();
  EXPECT_EQ(b->LockHeader(true), 0);
  // The handle is closed without unlocking first, so the other one can only succeed if closing
  // gives the header lock back.
  b.reset();  // closing releases it
  EXPECT_EQ(a->LockHeader(false), 0);
}

TEST(MemoryFileSystemTest, ViewsShareTheBytesAndMoveOnlyWhenTheFileOutgrowsThem) {
  MemoryFileSystem fs;
  fs.Write("f", {1, 2, 3});
  int e = 0;
  auto f = fs.Open("f", OpenMode::kReadWriteExclusive, &e);
  const uint8_t* v = f->View(3);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[2], 3);
  ASSERT_EQ(f->WriteAt(2, "\x09", 1).bytes, 1u);
  EXPECT_EQ(v[2], 9);  // seen at once
  ASSERT_EQ(f->WriteAt(3, "\x04", 1).bytes, 1u);
  // The file went from 3 bytes to 4 and the address is unchanged, so pointers taken earlier still
  // hold.
  EXPECT_EQ(f->View(4), v);  // grown within the room the view keeps
  // Adding 65536 bytes is meant to exceed that room. The view may now be elsewhere, so the checks
  // go through the new pointer: the old byte 2 came along, and the last byte is at index 65539.
  const std::vector<uint8_t> big(1 << 16, 7);
  ASSERT_EQ(f->WriteAt(4, big.data(), big.size()).bytes, big.size());
  const uint8_t* w = f->View(4 + big.size());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[2], 9);
  EXPECT_EQ(w[4 + big.size() - 1], 7);
  // The counter is compared with its value just before, so the test does not depend on what came
  // earlier.
  const uint64_t reads = fs.read_count();
  uint8_t b = 0;
  f->ReadAt(0, &b, 1);
  EXPECT_EQ(fs.read_count(), reads + 1);

  MemoryFileSystem plain;
  plain.set_views(false);
  plain.Write("f", {1});
  // With views turned off, View returns null even for a file that has the byte, so callers must be
  // ready to do without it.
  EXPECT_EQ(plain.Open("f", OpenMode::kReadWriteExclusive, &e)->View(1), nullptr);
}

// With whole-file locks turned off, two exclusive opens succeed side by side. Each handle can
// still write, and holds_file_lock is how a caller learns that nothing keeps others out.
TEST(MemoryFileSystemTest, WithoutWholeFileLocksExclusiveOpensStandWithoutThem) {
  MemoryFileSystem fs;
  fs.set_whole_file_locks(false);
  fs.Write("f", {1});
  int e = 0;
  auto a = fs.Open("f", OpenMode::kReadWriteExclusive, &e);
  auto b = fs.Open("f", OpenMode::kReadWriteExclusive, &e);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->holds_file_lock());
  EXPECT_TRUE(a->writable());

  MemoryFileSystem locking;
  locking.Write("f", {1});
  EXPECT_TRUE(locking.Open("f", OpenMode::kReadWriteExclusive, &e)->holds_file_lock());
  EXPECT_FALSE(locking.Open("f", OpenMode::kReadOnlyShared, &e)->holds_file_lock());
}

TEST(MemoryFileSystemTest, FaultHookFailsOrKillsChanges) {
  MemoryFileSystem fs;
  int e = 0;
  auto f = fs.Create("f", false, &e);
  ASSERT_TRUE(f);
  // The index counts writes and syncs together from 0, including those that fail: the first write
  // is 0, the refused one 1, the sync 2, and the write that kills the process 3.
  fs.set_fault_hook([](const FaultEvent& ev) {
    if (ev.index == 1) return ENOSPC;
    if (ev.index == 3) return MemoryFileSystem::kKillProcess;
    return 0;
  });
  EXPECT_EQ(f->WriteAt(0, "ab", 2).error, 0);
  EXPECT_EQ(f->WriteAt(2, "cd", 2).error, ENOSPC);
  EXPECT_EQ(f->Sync(), 0);
  // A killed process would see no error, so the call reports success while the data is dropped.
  // Tests must ask killed() to find out.
  EXPECT_EQ(f->WriteAt(2, "ef", 2).error, 0);  // killed: dropped
  EXPECT_EQ(f->WriteAt(4, "gh", 2).error, 0);  // and everything after
  EXPECT_TRUE(fs.killed());
  EXPECT_EQ(fs.Read("f")->size(), 2u);
  // Neither the refused write nor the dropped ones are counted.
  EXPECT_EQ(fs.write_count(), 1u);
  EXPECT_EQ(fs.sync_count(), 1u);
  // The same handle works again after this. Its write at offset 2 extends the two bytes that
  // survived to four.
  fs.Revive();
  fs.set_fault_hook(nullptr);
  EXPECT_EQ(f->WriteAt(2, "ij", 2).error, 0);
  EXPECT_EQ(fs.Read("f")->size(), 4u);
}

TEST(MemoryFileSystemTest, SnapshotsRestoreEveryFile) {
  MemoryFileSystem fs;
  fs.Write("a", {1});
  const auto snap = fs.TakeSnapshot();
  fs.Write("a", {2});
  fs.Write("b", {3});
  // Restoring replaces the whole set of files: the old content of one returns, and the one made
  // after the snapshot disappears.
  fs.RestoreSnapshot(snap);
  EXPECT_EQ(*fs.Read("a"), std::vector<uint8_t>{1});
  EXPECT_FALSE(fs.Exists("b"));
}

TEST(MemoryFileSystemTest, ReadOnlyFilesRefuseWriteOpens) {
  MemoryFileSystem fs;
  fs.Write("f", {1});
  // The given error is the one a later open for writing reports. Opening for reading still works,
  // but the handle refuses writes.
  fs.MakeReadOnly("f", EROFS);
  int e = 0;
  EXPECT_FALSE(fs.Open("f", OpenMode::kReadWriteExclusive, &e));
  EXPECT_EQ(e, EROFS);
  auto r = fs.Open("f", OpenMode::kReadOnlyDenyWrite, &e);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->writable());
  EXPECT_NE(r->WriteAt(0, "x", 1).error, 0);
}

TEST(MemoryFileSystemTest, CreateAndRenameAndRemove) {
  MemoryFileSystem fs;
  int e = 0;
  ASSERT_TRUE(fs.Create("a", false, &e));
  EXPECT_FALSE(fs.Create("a", false, &e));
  EXPECT_EQ(e, EEXIST);
  EXPECT_EQ(fs.Rename("a", "b"), 0);
  EXPECT_TRUE(fs.Exists("b"));
  EXPECT_EQ(fs.Remove("b"), 0);
  EXPECT_EQ(fs.Remove("b"), ENOENT);
}

}  // namespace
}  // namespace kostep::platform
