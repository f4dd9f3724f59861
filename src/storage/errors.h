// The error table of the file operations and the one fatal-error type.
// The storage layer never prints and never exits: it sets an error code or
// throws FatalError, which the program catches in one place at the top.
#pragma once

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace kostep::storage {

enum ErrorCodeValue : int {
  kOk = 0,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInsufficientMemory = 8,
  kDataFileMismatch = 27,
  kFileAlreadyLocked = 32,
  kRecordNotAvailable = 33,
  kRecordNotFound = 35,
  kInvalidDataFile = 36,
  kInvalidKeyFile = 38,
  kCreatesDuplicateKey = 40,
  kInvalidKeyDeclaration = 42,
  kRecordAlreadyHeld = 43,
  kKeyFileMustBeRebuilt = 46,
  kInvalidRecordDeclaration = 47,
  kFileAlreadyOpen = 51,
  kLogoutAlreadyActive = 59,
  kExclusiveAccessRequired = 63,
  kFileOpenedReadOnly = 67,
};

// The fixed upper-case message of a code; "" for 0, "UNKNOWN ERROR" for
// codes above 72 and for codes the table does not hold.
std::string_view ErrorMessage(int code);

// Maps a system errno to the program's code (ENOENT 2, ENOTDIR 3,
// EMFILE/ENFILE 4, EACCES/EPERM/EAGAIN/EROFS 5, ENOMEM 8; others 5).
int ErrorCodeFromErrno(int error);

// True for the errnos of File::LockHeader that mean the system has no
// byte-range locks at all (ENOLCK, EINVAL, ENOSYS): the lock is then
// taken as had.
inline bool LockingUnavailable(int error) {
  return error == ENOLCK || error == EINVAL || error == ENOSYS;
}

// What an error is about, for the hints a user gets and the tools' exit
// codes. The code says what went wrong; the kind says where to look.
enum class ErrorKind {
  kNone,         // no error
  kDataHeader,   // the data file's header or descriptors (27, 36, 38, 42, 47)
  kSlot,         // a slot of the data file (36 naming a slot, the free chain)
  kKeyNode,      // the key file: its header, a node, an entry (27, 38, 42, 46)
  kSystem,       // the system refused (the errno is kept)
  kUsage,        // not possible in the file's state or use (32, 33, 35, 40,
                 // 51, 59, 63, 67, and operations on a closed file)
  kInterrupted,  // stopped by a signal where the work could be undone (see
                 // StopIfInterrupted); the code is not one of the table's
};

// What a damage report is about where the remedy depends on more than
// its code and kind: the repair offers and hints choose by it, never by
// the words of the detail (which say the same for people).
enum class Fault {
  kNone,
  kSlotCountPastEnd,  // the data header counts more slots than the file holds
  kHeaderCounts,      // the data header's counters do not fit its slot count
  kSlotsCutShort,     // a read of slots met the end of the file inside the slot area
  kNoKeyEntry,        // a change found no key entry for its record ("UNABLE TO DELETE KEY")
};

// The kind a code has when nothing more is known: a system errno makes it
// kSystem, damage codes are header or key file kinds, 0 is kNone, the rest
// kUsage.
ErrorKind KindOfCode(int code, int os_error = 0);

// The result of a storage operation: the error code (0 for success), its
// kind, a detail naming the place (node, slot, offset) and the system's
// errno when the system refused.
class [[nodiscard]] Status {
 public:
  Status() = default;
  // Code with the kind KindOfCode gives it.
  Status(int code, std::string detail = {}, int os_error = 0);
  Status(int code, ErrorKind kind, std::string detail = {}, int os_error = 0);
  // The code of a system errno (ErrorCodeFromErrno), kind kSystem.
  static Status FromErrno(int error, std::string detail = {});

  bool ok() const { return code_ == kOk; }
  // Back to success (0, no kind, detail or errno) without building a new
  // Status: the reads that run once per record start with it.
  void Clear() {
    code_ = kOk;
    kind_ = ErrorKind::kNone;
    fault_ = Fault::kNone;
    detail_.clear();
    os_error_ = 0;
  }
  int code() const { return code_; }
  ErrorKind kind() const { return kind_; }
  std::string_view message() const { return ErrorMessage(code_); }
  const std::string& detail() const { return detail_; }
  int os_error() const { return os_error_; }
  Status& WithDetail(std::string d) {
    detail_ = std::move(d);
    return *this;
  }
  Fault fault() const { return fault_; }
  Status& WithFault(Fault f) {
    fault_ = f;
    return *this;
  }

 private:
  int code_ = kOk;
  ErrorKind kind_ = ErrorKind::kNone;
  Fault fault_ = Fault::kNone;
  std::string detail_;
  int os_error_ = 0;
};

// A failure the program does not handle itself: it ends the program through
// the fatal error report. Carries the Status of the failure with the
// context text and the file it concerns.
class FatalError : public std::exception {
 public:
  FatalError(Status status, std::string context, std::string file);
  // The Status of code (kind from KindOfCode) and os_error.
  FatalError(int code, std::string context, std::string file, int os_error = 0);
  const char* what() const noexcept override { return what_.c_str(); }
  const Status& status() const { return status_; }
  int code() const { return status_.code(); }
  ErrorKind kind() const { return status_.kind(); }
  std::string_view message() const { return status_.message(); }
  // What failed: the context text ("ERROR IN BUILD", "UNABLE TO DELETE KEY",
  // "ERROR IN GETNODE" ...) or empty.
  const std::string& context() const { return context_; }
  const std::string& file() const { return file_; }
  // Extra detail for damaged files (node, slot, offset); may be empty.
  const std::string& detail() const { return status_.detail(); }
  FatalError& WithDetail(std::string d);
  Fault fault() const { return status_.fault(); }
  FatalError& WithFault(Fault f) {
    status_.WithFault(f);
    return *this;
  }
  // More detail after what there is, the two joined by "; " (a clean-up
  // that failed as well).
  FatalError& AddDetail(const std::string& more);
  int os_error() const { return status_.os_error(); }

 private:
  Status status_;
  std::string context_;
  std::string file_;
  std::string what_;
};

// At a point where the work under way can still be undone: when a signal
// was caught (platform/interruption.h), throws the FatalError of the
// interruption, kind kInterrupted, whose code is the exit status the
// signal stands for (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP) and
// whose file is file. Carried as a failure, so that every undo a failed
// write runs runs for it too.
void StopIfInterrupted(const std::string& file);

}  // namespace kostep::storage
