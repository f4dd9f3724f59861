// The error table of the file operations and the one fatal-error type.
// The storage layer never prints and never exits: it sets an error code or
// throws FatalError, which the program catches in one place at the top.
#pragma once

#include <exception>
#include <string>
#include <string_view>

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

// A failure the program does not handle itself: it ends the program through
// the fatal error report.
class FatalError : public std::exception {
 public:
  FatalError(int code, std::string context, std::string file, int os_error = 0);
  const char* what() const noexcept override { return what_.c_str(); }
  int code() const { return code_; }
  std::string_view message() const { return ErrorMessage(code_); }
  // What failed: the context text ("ERROR IN BUILD", "UNABLE TO DELETE KEY",
  // "ERROR IN GETNODE" ...) or empty.
  const std::string& context() const { return context_; }
  const std::string& file() const { return file_; }
  // Extra detail for damaged files (node, slot, offset); may be empty.
  const std::string& detail() const { return detail_; }
  FatalError& WithDetail(std::string d);
  int os_error() const { return os_error_; }

 private:
  int code_;
  std::string context_;
  std::string file_;
  std::string detail_;
  int os_error_;
  std::string what_;
};

}  // namespace kostep::storage
