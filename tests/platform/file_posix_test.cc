// Tests of the operating system's files: locks, positioned I/O, create.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace kostep::platform {
namespace {

// Gives each test a directory of its own holding one five-byte file, so locks and sizes left by
// one test cannot reach another.
class FilePosixTest : public ::testing::Test {
 protected:
  FilePosixTest() {
    std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
    // create_directory returns false when the name is taken, as when another process runs with the
    // same seed; the loop then draws the next number.
    for (;;) {
      dir_ = std::filesystem::temp_directory_path() / ("kostep-posix-" + std::to_string(rng()));
      if (std::filesystem::create_directory(dir_)) break;
    }
    path_ = (dir_ / "f").string();
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a test opens it.
    std::ofstream(path_) << "hello";
  }
  ~FilePosixTest() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
  FileSystem& fs_ = RealFileSystem();
};

// Both handles belong to one process, so the lock has to belong to the open handle; a classic
// fcntl record lock, owned by the process, would not conflict here. A shared read-only open takes
// no whole-file lock and still succeeds.
TEST_F(FilePosixTest, ExclusiveOpenDeniesEveryLockingOpen) {
  int e = 0;
  auto a = fs_.Open(path_, OpenMode::kReadWriteExclusive, &e);
  ASSERT_TRUE(a) << e;
  EXPECT_FALSE(fs_.Open(path_, OpenMode::kReadWriteExclusive, &e));
  EXPECT_EQ(e, EACCES);
  EXPECT_FALSE(fs_.Open(path_, OpenMode::kReadOnlyDenyWrite, &e));
  EXPECT_EQ(e, EACCES);
  EXPECT_TRUE(fs_.Open(path_, OpenMode::kReadOnlyShared, &e));
  // Closing the handle is what releases the lock.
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
  // With false the call does not wait and reports a held lock as EAGAIN; with true it may block
  // until the lock is free.
  EXPECT_EQ(a->LockHeader(false), 0);
  EXPECT_EQ(b->LockHeader(false), EAGAIN);
  EXPECT_EQ(a->UnlockHeader(), 0);
  EXPECT_EQ(b->LockHeader(true), 0);
}

TEST_F(FilePosixTest, OnlyTheLockingModesHoldTheFileLock) {
  int e = 0;
  // Each handle is a temporary that closes at the end of its line. If the third were kept, its
  // lock would make the exclusive open on the fourth fail.
  EXPECT_FALSE(fs_.Open(path_, OpenMode::kReadOnlyShared, &e)->holds_file_lock());
  EXPECT_FALSE(fs_.Open(path_, OpenMode::kReadWriteShared, &e)->holds_file_lock());
  EXPECT_TRUE(fs_.Open(path_, OpenMode::kReadOnlyDenyWrite, &e)->holds_file_lock());
  EXPECT_TRUE(fs_.Open(path_, OpenMode::kReadWriteExclusive, &e)->holds_file_lock());
}

// The first reader keeps the lock while the writer queues behind it. From then on a new reader is
// refused, although readers could share the lock, so a stream of readers cannot keep the writer
// out for good.
TEST_F(FilePosixTest, ReadersShareTheHeaderLockAndAWaitingWriterGoesBeforeLaterReaders) {
  int e = 0;
  auto first = fs_.Open(path_, OpenMode::kReadOnlyShared, &e);
  auto second = fs_.Open(path_, OpenMode::kReadOnlyShared, &e);
  auto later = fs_.Open(path_, OpenMode::kReadOnlyShared, &e);
  auto writer = fs_.Open(path_, OpenMode::kReadWriteShared, &e);
  ASSERT_TRUE(first && second && later && writer);
  ASSERT_EQ(first->LockHeader(false), 0);
  EXPECT_EQ(second->LockHeader(false), 0);  // readers together
  EXPECT_EQ(writer->LockHeader(false), EAGAIN);
  EXPECT_EQ(second->UnlockHeader(), 0);

  std::atomic<bool> got{false};
  std::thread w([&] {
    EXPECT_EQ(writer->LockHeader(true), 0);
    got = true;
  });
  // Wait until the writer is queued (it holds the turnstile then).
  for (int i = 0; i < 200 && later->LockHeader(false) == 0; ++i) {
    // The probe got the lock, so the writer is not queued yet. It must be released at once, or
    // this handle would itself hold the writer back. The loop gives up after 200 tries, about a
    // second.
    later->UnlockHeader();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(later->LockHeader(false), EAGAIN) << "a reader came before the waiting writer";
  EXPECT_FALSE(got);
  EXPECT_EQ(first->UnlockHeader(), 0);
  w.join();
  EXPECT_TRUE(got);
  // The reason for the refusal has changed: before, the writer was waiting, and now it holds the
  // lock.
  EXPECT_EQ(later->LockHeader(false), EAGAIN);
  EXPECT_EQ(writer->UnlockHeader(), 0);
  EXPECT_EQ(later->LockHeader(false), 0);
}

TEST_F(FilePosixTest, AReaderWaitsForTheHeaderLockOnlyWithinItsBound) {
  int e = 0;
  auto writer = fs_.Open(path_, OpenMode::kReadWriteExclusive, &e);
  auto reader = fs_.Open(path_, OpenMode::kReadOnlyShared, &e);
  ASSERT_TRUE(writer && reader);
  // The writer already holds the whole-file lock from its exclusive open, yet the header lock is
  // free: the two are separate.
  EXPECT_EQ(reader->LockHeaderWithin(100), 0);  // free: at once
  EXPECT_EQ(reader->UnlockHeader(), 0);

  // Held for longer than the bound: the reader gives up, having waited it.
  ASSERT_EQ(writer->LockHeader(false), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(reader->LockHeaderWithin(150), EAGAIN);
  const double waited =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The lower limit leaves 10 ms for coarse timers, and the upper one is wide enough for a slow
  // machine.
  EXPECT_GE(waited, 140.0);
  EXPECT_LT(waited, 5000.0);

  // Let go during the wait: the reader has the lock, and the writer cannot
  // take it until the reader lets go.
  std::thread w([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(writer->UnlockHeader(), 0);
  });
  // The bound is far longer than the 80 ms delay, so success comes from the writer's unlock. The
  // join comes before the writer's handle is used on this thread again.
  EXPECT_EQ(reader->LockHeaderWithin(10000), 0);
  w.join();
  EXPECT_EQ(writer->LockHeader(false), EAGAIN);
  EXPECT_EQ(reader->UnlockHeader(), 0);
  EXPECT_EQ(writer->LockHeader(false), 0);
}

TEST_F(FilePosixTest, ViewSeesWritesAtOnceAndKeepsTheBytesAcrossRemaps) {
  int e = 0;
  auto f = fs_.Open(path_, OpenMode::kReadWriteExclusive, &e);
  ASSERT_TRUE(f);
  std::vector<uint8_t> want = {'h', 'e', 'l', 'l', 'o'};
  const uint8_t* v = f->View(want.size());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(v, v + 5), want);
  ASSERT_EQ(f->WriteAt(1, "E", 1).bytes, 1u);
  want[1] = 'E';
  EXPECT_EQ(v[1], 'E');  // shared with the writes
  // Grow by 3 MB in steps: the view is mapped again whenever the file
  // outgrows it, and every byte written before stays readable through it.
  std::mt19937 rng(3);
  // Twelve blocks of 256 KiB make the 3 MB.
  std::vector<uint8_t> block(size_t{256} * 1024);
  const uint8_t* last = v;
  int remaps = 0;
  for (int i = 0; i < 12; ++i) {
    for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(f->WriteAt(want.size(), block.data(), block.size()).bytes, block.size());
    want.insert(want.end(), block.begin(), block.end());
    // The pointer has to be fetched again after each growth, because the earlier view was asked
    // for a smaller size and may have moved.
    v = f->View(want.size());
    ASSERT_NE(v, nullptr);
    // Only a changed address is counted; a view mapped again at the same place would go unnoticed,
    // so the count is a lower bound.
    if (v != last) ++remaps;
    last = v;
    ASSERT_EQ(0, std::memcmp(v, want.data(), want.size())) << "after step " << i;
  }
  EXPECT_GE(remaps, 1);
}

TEST_F(FilePosixTest, PositionedReadsAndWritesAndSize) {
  int e = 0;
  auto f = fs_.Open(path_, OpenMode::kReadWriteExclusive, &e);
  ASSERT_TRUE(f);
  // Writing at offset 10 of a 5-byte file leaves a gap, which reads as zeros, and makes the size
  // 12. The read from offset 3 therefore gets 12 - 3 = 9 bytes, of which the first two are the end
  // of the old text.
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
  // Here a regular file stands where the path needs a directory, which the system reports
  // differently from a missing name.
  EXPECT_FALSE(fs_.Open((dir_ / "f" / "x").string(), OpenMode::kReadOnlyShared, &e));
  EXPECT_EQ(e, ENOTDIR);
  EXPECT_FALSE(fs_.Create(path_, false, &e));
  EXPECT_EQ(e, EEXIST);
  // With true, Create accepts an existing file and empties it, as the size of 0 shows.
  auto c = fs_.Create(path_, true, &e);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Size(), 0);
  // The argument is the path of a file, not of the directory that holds it.
  EXPECT_EQ(fs_.SyncDirectory(path_), 0);
  EXPECT_EQ(fs_.Rename(path_, (dir_ / "g").string()), 0);
  EXPECT_TRUE(fs_.Exists((dir_ / "g").string()));
  EXPECT_EQ(fs_.Remove((dir_ / "g").string()), 0);
  EXPECT_EQ(OsErrorText(ENOENT), "No such file or directory");
}

// What lies under a name before a create is never written through: a link
// planted under the name (to a file of someone else, or to a name that does
// not exist yet) is replaced by a new file of this program's own, and the
// place it pointed at is left as it was.
TEST_F(FilePosixTest, CreateNeverWritesThroughALinkPlantedUnderTheName) {
  namespace fs = std::filesystem;
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_symlink(victim, dir_ / "to-victim");
  fs::create_symlink(elsewhere, dir_ / "to-nothing");
  int e = 0;
  EXPECT_FALSE(fs_.Create((dir_ / "to-victim").string(), false, &e));
  EXPECT_EQ(e, EEXIST);
  for (const char* name : {"to-victim", "to-nothing"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir_ / name).string();
    auto f = fs_.Create(path, true, &e);
    ASSERT_TRUE(f) << e;
    ASSERT_EQ(f->WriteAt(0, "key file", 8).bytes, 8u);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(fs::file_size(path), 8u);
    auto g = fs_.CreateLike(path + ".like", *f, true, &e);
    ASSERT_TRUE(g) << e;
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_FALSE(fs::exists(elsewhere));
}

// A FIFO, a device or a folder in place of a file is refused at once in
// every mode (a reader of a FIFO would otherwise wait for a writer).
TEST_F(FilePosixTest, OpenRefusesWhatIsNotARegularFileAtOnce) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    int error;
  } cases[] = {{fifo, kNotRegularFile}, {"/dev/null", kNotRegularFile}, {dir_.string(), EISDIR}};
  for (const auto& c : cases) {
    for (OpenMode mode : {OpenMode::kReadOnlyShared, OpenMode::kReadOnlyDenyWrite,
                          OpenMode::kReadWriteShared, OpenMode::kReadWriteExclusive}) {
      SCOPED_TRACE(c.path + " mode " + std::to_string(static_cast<int>(mode)));
      int e = 0;
      EXPECT_FALSE(fs_.Open(c.path, mode, &e));
      EXPECT_EQ(e, c.error);
    }
  }
  EXPECT_NE(OsErrorText(kNotRegularFile).find("Not a regular file"), std::string::npos);
}

// A link to the list is followed in a folder of the user's own that no one
// else may write to, and nowhere else (a folder others can write to, or
// one of another user): there it may have been planted.
TEST_F(FilePosixTest, LinksAreFollowedOnlyInAFolderNobodyElseCanWriteTo) {
  namespace fs = std::filesystem;
  const fs::path list = dir_ / "list";
  fs::create_directory(list);
  fs::create_symlink(path_, list / "BBS.DAT");
  const std::string link = (list / "BBS.DAT").string();
  int e = 0;
  fs::permissions(list, fs::perms::owner_all);
  EXPECT_TRUE(fs_.Open(link, OpenMode::kReadOnlyShared, &e)) << e;
  for (const fs::perms others : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(list, fs::perms::owner_all | others);
    EXPECT_FALSE(fs_.Open(link, OpenMode::kReadOnlyShared, &e));
    EXPECT_EQ(e, ELOOP);
  }
  fs::permissions(list, fs::perms::owner_all);
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs the superuser";
  ASSERT_EQ(::chown(list.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(fs_.Open(link, OpenMode::kReadWriteExclusive, &e));
  EXPECT_EQ(e, ELOOP);
}

// A file made like another takes its permission bits whatever the umask,
// and, for the superuser, its owner and group.
TEST_F(FilePosixTest, CreateLikeTakesTheModeAndForTheSuperuserTheOwner) {
  for (const mode_t mode : {0600, 0640, 0604}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    int e = 0;
    auto like = fs_.Open(path_, OpenMode::kReadOnlyShared, &e);
    ASSERT_TRUE(like) << e;
    const std::string copy = (dir_ / "copy").string();
    auto f = fs_.CreateLike(copy, *like, true, &e);
    ASSERT_TRUE(f) << e;
    struct stat st;
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs the superuser";
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  int e = 0;
  auto like = fs_.Open(path_, OpenMode::kReadOnlyShared, &e);
  ASSERT_TRUE(like) << e;
  const std::string copy = (dir_ / "owned").string();
  ASSERT_TRUE(fs_.CreateLike(copy, *like, false, &e)) << e;
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

// A writer waiting for the file gets it before the program that let it go
// can take it back: the one that holds the file closes it and at once asks
// again, behind the writer already waiting.
TEST_F(FilePosixTest, AWriterWaitingForTheFileGetsItBeforeTheOneThatLetItGo) {
  int e = 0;
  auto first = fs_.Open(path_, OpenMode::kReadWriteExclusive, &e);
  ASSERT_TRUE(first) << e;
  std::mutex m;
  std::string order;
  std::thread waiting([&] {
    int error = 0;
    auto f = fs_.OpenInTurn(path_, OpenMode::kReadWriteExclusive, 60'000, &error);
    const std::lock_guard<std::mutex> lock(m);
    order += f ? "waiting " : "waiting-failed ";
  });
  // The waiting writer is in line once it holds the turnstile.
  const int probe = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  for (;;) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(kWriterTurnstile);
    fl.l_len = 1;
    ASSERT_EQ(::fcntl(probe, F_OFD_GETLK, &fl), 0);
    if (fl.l_type != F_UNLCK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(probe);
  first.reset();
  auto again = fs_.OpenInTurn(path_, OpenMode::kReadWriteExclusive, 60'000, &e);
  {
    const std::lock_guard<std::mutex> lock(m);
    order += again ? "again" : "again-failed";
  }
  waiting.join();
  EXPECT_EQ(order, "waiting again");
}

// The wait has an end: a holder that does not let go fails the writer
// with EACCES, and the turnstile is free again afterwards.
TEST_F(FilePosixTest, AWriterWaitsNoLongerThanItsTime) {
  int e = 0;
  auto holder = fs_.Open(path_, OpenMode::kReadWriteExclusive, &e);
  ASSERT_TRUE(holder) << e;
  EXPECT_FALSE(fs_.OpenInTurn(path_, OpenMode::kReadWriteExclusive, 50, &e));
  EXPECT_EQ(e, EACCES);
  holder.reset();
  EXPECT_TRUE(fs_.OpenInTurn(path_, OpenMode::kReadWriteExclusive, 50, &e)) << e;
}

}  // namespace
}  // namespace kostep::platform
