// The file operations on one keyed file (OPEN, SET, NEXT, PREVIOUS, SKIP,
// GET, EOF, BOF, POINTER, CACHE, ADD, PUT, DELETE, BUILD, CLOSE) acting on
// its one record buffer. Errors an operation reports are left in
// error_code()/error() (ERRORCODE/ERROR); the others throw FatalError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "storage/cursor.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/format.h"
#include "storage/key_codec.h"

namespace kostep::storage {

class DataFile;
class KeyFile;
class KeyIterator;

struct OpenOptions {
  // false: the program's own exclusive use (read/write, writers denied,
  // falling back to read-only with 67). true: shared use (the header lock
  // serialises changes; BUILD refuses with 63).
  bool shared = false;
  // Open read-only without any whole-file lock (tools that only look).
  bool read_only = false;
};

class KeyedFile {
 public:
  // directory: where data_name lives ("" or "." for the current directory).
  KeyedFile(const FileDecl& decl, std::string directory, std::string owner,
            platform::FileSystem& fs = platform::RealFileSystem(),
            const platform::Clock& clock = platform::SystemClock());
  ~KeyedFile();
  KeyedFile(const KeyedFile&) = delete;
  KeyedFile& operator=(const KeyedFile&) = delete;

  const FileDecl& decl() const { return decl_; }

  // The one record buffer (decl.record_size bytes).
  std::span<uint8_t> record() { return record_; }
  std::span<const uint8_t> record() const { return record_; }
  void ClearRecord();  // every text field blank, numbers zero

  // ERRORCODE / ERROR of the last operation: 0 and "" after success.
  int error_code() const { return status_.code(); }
  std::string_view error() const { return status_.message(); }
  // The same with the error's kind and detail.
  const Status& status() const { return status_; }

  bool is_open() const;
  bool read_only() const;

  // OPEN: data file and key files with every check. Reports 2/3/4/5/8, 27,
  // 38, 46, 51, 67 through error_code(); throws FatalError for 36, 42, 47
  // and an unreadable root node (38). With a code other than 0 and 67 the
  // file is closed again.
  void Open(OpenOptions options = {});
  // BUILD: writes every key file anew from the data file (opening the data
  // file itself when it is not open) and leaves both open. Fatal failures
  // carry the context "ERROR IN BUILD". sort_budget_bytes bounds the memory
  // of the sort; beyond it sorted runs spill to the ".KTP" file.
  void Build(size_t sort_budget_bytes = 256u << 20);
  // Creates a new, empty data file and writes its key files (BUILD),
  // leaving both open. An existing data file is never replaced (5 through
  // error_code()). When a write, flush or rename fails, the files this call
  // made are removed again before FatalError goes out: a failed create
  // leaves no file behind.
  void Create();
  // CLOSE: flushes the key files and closes both files. A flush the system
  // refuses throws FatalError (the files are closed all the same).
  void Close();

  // --- key order (k = key number, 0 for the first key) ---
  // SET by the key without a value: next NEXT reads the first record in key
  // order, next PREVIOUS the last.
  void Set(int k);
  // SET by the key with the key value from the record buffer: next NEXT
  // reads the first record whose key value is >= it.
  void SetByValue(int k);
  // SET by the key with the value from the buffer and a record number: the
  // next NEXT and the next PREVIOUS both read that record. recno 0 acts as
  // SetByValue.
  void SetByValueAndRecord(int k, uint32_t recno);
  // --- record order ---
  // SET in record order: next NEXT reads the first live slot at or after
  // start (1 when 0), next PREVIOUS the last live slot at or before start
  // (the last live record when 0).
  void SetRecordOrder(uint32_t start = 0);

  // NEXT / PREVIOUS in the order of the last SET. Reading past an end reads
  // nothing and reports 33.
  void Next();
  void Previous();
  // SKIP by n records (n < 0 backwards) without reading into the buffer.
  void Skip(int n);
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  // POINTER: record number of the current record (last read or stored); 0
  // when there is none.
  uint32_t Pointer() const { return current_; }

  // GET by record number (35 for 0, past the slot count, or a deleted slot;
  // the file then has no current record).
  void Get(uint32_t recno);
  // GET by key: the first record whose key value equals the buffer's
  // (lowest record number among equals); 35 when none.
  void GetByKey(int k);

  // ADD, PUT, DELETE of the record buffer / current record. Each commits
  // the file before returning. PUT and DELETE without a current live
  // record report 33; ADD/PUT report 40 for a key that forbids duplicates.
  void Add();
  void Put();
  void Delete();
  // Bulk ADD (import): the records (record_size bytes each, back to back)
  // are appended after the last slot with one header write, then the key
  // files are written anew (BUILD); progress, when given, is told how many
  // records are written. Needs the file open for exclusive change (5 when
  // read-only; 63, fatal, in shared use). When any write, flush, truncate,
  // rename or remove fails, the data file gets its old length and header
  // back and the key files stay as they were before FatalError goes out.
  void AddBulk(std::span<const uint8_t> records,
               const std::function<void(size_t done)>& progress = {});

  // CACHE of key k with a size factor (0..1 of the key file's nodes).
  void Cache(int k, double factor);

  // Entries the reads in key order (NEXT, PREVIOUS, GET by key) passed
  // over since OPEN because their record is gone or holds another key
  // value (see ReadFromKey). A power loss between the two files' flushes
  // leaves a few; more than kFewStaleEntries say the key file does not fit
  // its data file, and the tools say so.
  uint64_t stale_entries_passed() const { return stale_passed_; }
  static constexpr uint64_t kFewStaleEntries = 5;

  // How long OPEN and BUILD wait for another program to let the data file
  // go before they report 5 (0, the default: not at all). Writers waiting
  // are served in the order they came (FileSystem::OpenInTurn).
  void set_lock_wait_ms(int64_t ms) { lock_wait_ms_ = ms; }

  // Called at every record read (NEXT, PREVIOUS, GET): the program
  // examines a pending Ctrl-Break there.
  void set_read_hook(std::function<void()> hook) { read_hook_ = std::move(hook); }

  // Introspection for the tools and the checker.
  DataHeader data_header() const;
  KeyHeaderInfo key_header(int k) const;
  std::string data_path() const;
  std::string key_path(int k) const;
  // The mark of key file k while changes to it may not all be on disk.
  std::string pending_path(int k) const;
  // The start of the detail of OPEN's 5 (and BUILD's) when the list's
  // folder cannot be written to, so that neither the marks nor a new key
  // file can be made; the folder's path follows it. The system's error is
  // the status's os_error.
  static constexpr std::string_view kFolderNotWritable = "cannot make files in the folder";
  // The folder of path ("." for a bare name).
  static std::string FolderOf(const std::string& path);
  // 0, or 5 with kFolderNotWritable and the folder's absolute path when no
  // file can be made beside path (the folder may not be written to).
  static Status FolderWritableFor(platform::FileSystem& fs, const std::string& path);
  DataFile* data_file() { return data_.get(); }
  KeyFile* key_file(int k) { return k < static_cast<int>(keys_.size()) ? keys_[k].get() : nullptr; }

 private:
  // OPEN's key files, each opened the way the data file was (mode); the
  // failure of one that is not an index.
  Status OpenKeyFiles(platform::OpenMode mode);
  // The key file of key k, or FatalError 42 when it is not available.
  KeyFile& KeyFileFor(int k);
  KeyFile& CursorKeyFile() { return KeyFileFor(cursor_.key_number()); }
  // NEXT / PREVIOUS: reads the record one step from the cursor in dir.
  void Step(Direction dir);
  // Reads the record of the iterator's entry (of key k) into the buffer
  // and makes it current; false, reading nothing, for a stale entry (its
  // slot is not live or holds another key value).
  bool ReadFromKey(const KeyIterator& entry, int k);
  // Reads a live slot by record number (36 when it is not live).
  void ReadRecordNumber(uint32_t recno);
  // Keeps the key values of the record buffer (for PUT and DELETE); key
  // known_k's value is known_value already (-1: none known).
  void KeepKeys(int known_k = -1, const uint8_t* known_value = nullptr);
  // PUT / DELETE: false, with status_ set, when there is no current
  // record (33) or the file is read-only (access denied); then, under the
  // change, when another program has deleted the current record (33).
  bool CurrentChangeable();
  bool CurrentStillLive();
  void ResetPosition();
  void RequireOpen(const char* op) const;
  // The failures of RequireOpen and KeyFileFor, kept out of their way.
  [[noreturn, gnu::cold, gnu::noinline]] void NotOpen(const char* op) const;
  [[noreturn, gnu::cold, gnu::noinline]] void KeyNotAvailable(int k) const;
  void SetEndsAfterSet();
  // When others may change the file: key headers and roots read again
  // (under the header lock the caller holds).
  void Reload();
  // Close on the way out of a failure: a flush refused now is not reported
  // over the failure under way.
  void CloseAfterFailure();
  // The marks beside the key files (see "ADD, PUT, DELETE" in the .cc):
  // whether any is there; put them on disk before the first change of an
  // opening (exclusive use); remove those there once the key files are on
  // disk. Mark and clear throw FatalError when the system refuses.
  // 0, or 5 with kFolderNotWritable when no mark could be made.
  Status FolderWritable();
  bool AnyKeyPending();
  void MarkKeysPending();
  void ClearKeysPending();
  // ADD and PUT: the key values of the record buffer into change_keys_;
  // once the change is made they become the kept values (the two swap, so
  // both keep their room and a change allocates nothing).
  void EncodeChangeKeys();
  // No current record: the kept values emptied (their room kept).
  void ForgetKeptKeys();
  std::vector<std::vector<uint8_t>> kept_keys_;  // key values of the current record
  std::vector<std::vector<uint8_t>> change_keys_;
  std::vector<uint8_t> changed_keys_;  // PUT: which keys' values change
  const FileDecl& decl_;
  std::vector<KeyCodec> encoders_;  // one per key of decl_
  std::string directory_;
  std::string owner_;
  platform::FileSystem& fs_;
  const platform::Clock& clock_;
  std::vector<uint8_t> record_;
  Status status_;
  bool eof_ = false;
  bool bof_ = false;
  uint64_t stale_passed_ = 0;
  uint32_t current_ = 0;
  std::unique_ptr<DataFile> data_;
  std::vector<std::unique_ptr<KeyFile>> keys_;
  Cursor cursor_;
  std::function<void()> read_hook_;
  // Reused buffers of the key-order reads (no allocation per record).
  std::vector<uint8_t> scratch_record_;
  std::vector<uint8_t> scratch_key_;
  OpenOptions options_;
  int64_t lock_wait_ms_ = 0;
  // Lives through a change: one that leaves by an exception (a write
  // refused half-way) makes the key files unsure, so CLOSE leaves the marks.
  class FailureMark {
   public:
    explicit FailureMark(KeyedFile& file);
    ~FailureMark();
    FailureMark(const FailureMark&) = delete;
    FailureMark& operator=(const FailureMark&) = delete;

   private:
    KeyedFile& file_;
    int exceptions_;
  };
  bool keys_pending_ = false;         // this opening's marks are on disk
  bool keys_unsure_ = false;          // a change failed half-way: the marks stay
  bool build_replaced_keys_ = false;  // the last BUILD renamed a new key file in
};

}  // namespace kostep::storage
