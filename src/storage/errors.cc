// The error table of the file operations, the errno mapping and FatalError.
#include "storage/errors.h"

#include <cerrno>
#include <utility>

namespace kostep::storage {

std::string_view ErrorMessage(int code) {
  switch (code) {
    case 0: return "";
    case kFileNotFound: return "FILE NOT FOUND";
    case kPathNotFound: return "PATH NOT FOUND";
    case kTooManyOpenFiles: return "TOO MANY OPEN FILES";
    case kAccessDenied: return "ACCESS DENIED";
    case kInsufficientMemory: return "INSUFFICIENT MEMORY";
    case kDataFileMismatch: return "DATA FILE DOES NOT MATCH PROGRAM";
    case kFileAlreadyLocked: return "FILE IS ALREADY LOCKED";
    case kRecordNotAvailable: return "RECORD NOT AVAILABLE";
    case kRecordNotFound: return "RECORD NOT FOUND";
    case kInvalidDataFile: return "INVALID DATA FILE";
    case kInvalidKeyFile: return "INVALID KEY FILE";
    case kCreatesDuplicateKey: return "CREATES DUPLICATE KEY";
    case kInvalidKeyDeclaration: return "INVALID KEY DECLARATION";
    case kRecordAlreadyHeld: return "RECORD IS ALREADY HELD";
    case kKeyFileMustBeRebuilt: return "KEY FILE MUST BE REBUILT";
    case kInvalidRecordDeclaration: return "INVALID RECORD DECLARATION";
    case kFileAlreadyOpen: return "FILE ALREADY OPEN";
    case kLogoutAlreadyActive: return "LOGOUT ALREADY ACTIVE";
    case kExclusiveAccessRequired: return "EXCLUSIVE ACCESS REQUIRED";
    case kFileOpenedReadOnly: return "FILE OPENED READ-ONLY";
    default: return "UNKNOWN ERROR";
  }
}

int ErrorCodeFromErrno(int error) {
  switch (error) {
    case 0: return kOk;
    case ENOENT: return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return kPathNotFound;
    case EMFILE:
    case ENFILE: return kTooManyOpenFiles;
    case ENOMEM: return kInsufficientMemory;
    default: return kAccessDenied;  // EACCES, EPERM, EAGAIN, EROFS and the rest
  }
}

namespace {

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

FatalError::FatalError(int code, std::string context, std::string file, int os_error)
    : code_(code),
      context_(std::move(context)),
      file_(std::move(file)),
      os_error_(os_error),
      what_(Compose(code_, context_, file_, detail_, os_error_)) {}

FatalError& FatalError::WithDetail(std::string d) {
  detail_ = std::move(d);
  what_ = Compose(code_, context_, file_, detail_, os_error_);
  return *this;
}

}  // namespace kostep::storage
