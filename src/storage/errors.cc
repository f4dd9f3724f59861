// The error table of the file operations, the errno mapping and FatalError.
#include "storage/errors.h"

#include <cerrno>
#include <utility>

#include "platform/interruption.h"

namespace kostep::storage {

// Turns error codes and system errnos into the messages, kinds and text that Status and FatalError
// carry. An errno goes through ErrorCodeFromErrno into a Status of kind kSystem, while a bare code
// gets its kind from KindOfCode. FatalError wraps a Status with a context and a file, and Compose
// builds its text up front, so what() only hands out a stored string. StopIfInterrupted sends a
// caught signal down the same path as a failure.
std::string_view ErrorMessage(int code) {
  switch (code) {
    case 0:
      return "";
    case kFileNotFound:
      return "FILE NOT FOUND";
    case kPathNotFound:
      return "PATH NOT FOUND";
    case kTooManyOpenFiles:
      return "TOO MANY OPEN FILES";
    case kAccessDenied:
      return "ACCESS DENIED";
    case kInsufficientMemory:
      return "INSUFFICIENT MEMORY";
    case kDataFileMismatch:
      return "DATA FILE DOES NOT MATCH PROGRAM";
    case kFileAlreadyLocked:
      return "FILE IS ALREADY LOCKED";
    case kRecordNotAvailable:
      return "RECORD NOT AVAILABLE";
    case kRecordNotFound:
      return "RECORD NOT FOUND";
    case kInvalidDataFile:
      return "INVALID DATA FILE";
    case kInvalidKeyFile:
      return "INVALID KEY FILE";
    case kCreatesDuplicateKey:
      return "CREATES DUPLICATE KEY";
    case kInvalidKeyDeclaration:
      return "INVALID KEY DECLARATION";
    case kRecordAlreadyHeld:
      return "RECORD IS ALREADY HELD";
    case kKeyFileMustBeRebuilt:
      return "KEY FILE MUST BE REBUILT";
    case kInvalidRecordDeclaration:
      return "INVALID RECORD DECLARATION";
    case kFileAlreadyOpen:
      return "FILE ALREADY OPEN";
    case kLogoutAlreadyActive:
      return "LOGOUT ALREADY ACTIVE";
    case kExclusiveAccessRequired:
      return "EXCLUSIVE ACCESS REQUIRED";
    case kFileOpenedReadOnly:
      return "FILE OPENED READ-ONLY";
    default:
      return "UNKNOWN ERROR";
  }
}

int ErrorCodeFromErrno(int error) {
  switch (error) {
    case 0:
      return kOk;
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case ENOMEM:
      return kInsufficientMemory;
    default:
      return kAccessDenied;  // EACCES, EPERM, EAGAIN, EROFS and the rest
  }
}

namespace {

// Empty parts leave out their punctuation too: code 5 with file A.DAT and errno 13 gives "5 ACCESS
// DENIED A.DAT [errno 13]".
std::string Compose(int code, const std::string& context, const std::string& file,
                    const std::string& detail, int os_error) {
  std::string s = std::to_string(code) + " " + std::string(ErrorMessage(code));
  if (!context.empty()) s += " (" + context + ")";
  if (!file.empty()) s += " " + file;
  if (!detail.empty()) s += ": " + detail;
  if (os_error != 0) s += " [errno " + std::to_string(os_error) + "]";
  return s;
}

}  // namespace

ErrorKind KindOfCode(int code, int os_error) {
  if (code == kOk) return ErrorKind::kNone;
  // Tested before the codes, so even a damage code such as 36 becomes kSystem when an errno comes
  // with it.
  if (os_error != 0) return ErrorKind::kSystem;
  switch (code) {
    case kDataFileMismatch:
    case kInvalidDataFile:
    case kInvalidKeyDeclaration:
    case kInvalidRecordDeclaration:
      return ErrorKind::kDataHeader;
    case kInvalidKeyFile:
    case kKeyFileMustBeRebuilt:
      return ErrorKind::kKeyNode;
    // kSlot and kInterrupted never come from here; a caller that means them passes the kind
    // itself.
    default:
      return ErrorKind::kUsage;
  }
}

Status::Status(int code, std::string detail, int os_error)
    : Status(code, KindOfCode(code, os_error), std::move(detail), os_error) {}

// Code 0 forces kNone whatever kind is passed, so a success never carries a kind. The fault stays
// kNone until WithFault sets it.
Status::Status(int code, ErrorKind kind, std::string detail, int os_error)
    : code_(code),
      kind_(code == kOk ? ErrorKind::kNone : kind),
      detail_(std::move(detail)),
      os_error_(os_error) {}

Status Status::FromErrno(int error, std::string detail) {
  return Status(ErrorCodeFromErrno(error), error == 0 ? ErrorKind::kNone : ErrorKind::kSystem,
                std::move(detail), error);
}

// The text is composed from the members because the parameters have been moved from by then. This
// relies on what_ being declared last in the class, as members are initialized in declaration
// order.
FatalError::FatalError(Status status, std::string context, std::string file)
    : status_(std::move(status)),
      context_(std::move(context)),
      file_(std::move(file)),
      what_(Compose(status_.code(), context_, file_, status_.detail(), status_.os_error())) {}

FatalError::FatalError(int code, std::string context, std::string file, int os_error)
    : FatalError(Status(code, {}, os_error), std::move(context), std::move(file)) {}

FatalError& FatalError::WithDetail(std::string d) {
  status_.WithDetail(std::move(d));
  // The detail is part of the stored text, so it is composed again; a pointer taken earlier from
  // what() may no longer be valid.
  what_ = Compose(status_.code(), context_, file_, status_.detail(), status_.os_error());
  return *this;
}

FatalError& FatalError::AddDetail(const std::string& more) {
  return WithDetail(detail().empty() ? more : detail() + "; " + more);
}

void StopIfInterrupted(const std::string& file) {
  if (!platform::InterruptionPending()) [[likely]]
    return;
  const int sig = platform::CaughtInterruption();
  // The kind is given outright because KindOfCode would call an exit status such as 130 kUsage.
  // ErrorMessage does not know 130 either, so the detail carries the signal number for the reader.
  throw FatalError(Status(platform::InterruptedExitStatus(sig), ErrorKind::kInterrupted,
                          "interrupted by signal " + std::to_string(sig)),
                   "", file);
}

}  // namespace kostep::storage
