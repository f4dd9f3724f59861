// Tests of the error table, the errno mapping and FatalError's text.
#include "storage/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kostep::storage {
namespace {

// Holds the error texts, the errno mapping and FatalError to fixed values. An errno becomes a
// program code, the code selects a message, and FatalError carries both numbers with the context,
// file and detail.
TEST(ErrorsTest, MessagesAreTheFixedTexts) {
  const std::pair<int, const char*> table[] = {
      {0, ""},
      {2, "FILE NOT FOUND"},
      {5, "ACCESS DENIED"},
      {27, "DATA FILE DOES NOT MATCH PROGRAM"},
      {33, "RECORD NOT AVAILABLE"},
      {35, "RECORD NOT FOUND"},
      {36, "INVALID DATA FILE"},
      {38, "INVALID KEY FILE"},
      {46, "KEY FILE MUST BE REBUILT"},
      {51, "FILE ALREADY OPEN"},
      {63, "EXCLUSIVE ACCESS REQUIRED"},
      {67, "FILE OPENED READ-ONLY"},
      {1, "UNKNOWN ERROR"},
      {73, "UNKNOWN ERROR"},
      {-1, "UNKNOWN ERROR"},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(ErrorMessage(code), text) << code;
}

TEST(ErrorsTest, SystemErrorsMapToTheProgramsCodes) {
  // Several errnos share code 5, EIO and ENOSPC among them, so the code alone cannot tell a full
  // disk from a failed device.
  const std::pair<int, int> table[] = {
      {0, 0},     {ENOENT, 2}, {ENOTDIR, 3}, {EMFILE, 4}, {ENFILE, 4}, {EACCES, 5},
      {EPERM, 5}, {EAGAIN, 5}, {EROFS, 5},   {ENOMEM, 8}, {EIO, 5},    {ENOSPC, 5},
  };
  for (const auto& [err, code] : table) EXPECT_EQ(ErrorCodeFromErrno(err), code) << err;
}

TEST(ErrorsTest, FatalErrorCarriesCodeContextFileAndDetail) {
  // The message is not passed in: it follows from code 46.
  FatalError e(46, "UNABLE TO DELETE KEY", "BBS.K01", EIO);
  // The detail is added after construction, yet what() must contain it too.
  e.WithDetail("node 7");
  EXPECT_EQ(e.code(), 46);
  EXPECT_EQ(e.message(), "KEY FILE MUST BE REBUILT");
  EXPECT_EQ(e.context(), "UNABLE TO DELETE KEY");
  EXPECT_EQ(e.file(), "BBS.K01");
  EXPECT_EQ(e.detail(), "node 7");
  EXPECT_EQ(e.os_error(), EIO);
  const std::string what = e.what();
  for (const char* part :
       {"46", "KEY FILE MUST BE REBUILT", "UNABLE TO DELETE KEY", "BBS.K01", "node 7"})
    EXPECT_NE(what.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace kostep::storage
