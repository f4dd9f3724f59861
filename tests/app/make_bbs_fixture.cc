// Test fixture maker for the end-to-end tests: writes BBS.DAT and BBS.K01
// in a directory under the test owner string from records given as
// arguments ("PHONE|STATE|CITY|SYSOP|NAME", \xNN for any byte). With
// --longer-record as the only record it writes a valid, empty BBS.DAT
// whose declaration has one field more than the program's.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "tests/app/app_test_support.h"

namespace {

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == '|')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  parts.resize(5);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)std::fprintf(stderr, "usage: make_bbs_fixture DIR [RECORD...]\n");
    return 2;
  }
  if (argc == 3 && std::string(argv[2]) == "--longer-record") {
    kostep::storage::FileDecl decl = kostep::storage::BbsDeclaration();
    decl.fields.push_back({"EXTRA", kostep::storage::FieldType::kText, decl.record_size, 4});
    decl.record_size += 4;
    const int code =
        kostep::storage::DataFile::CreateEmpty(
            kostep::platform::RealFileSystem(), std::string(argv[1]) + "/" + decl.data_name, decl,
            kostep::app::testing::kTestOwner, kostep::platform::SystemClock())
            .code();
    return code == 0 ? 0 : 1;
  }
  std::vector<kostep::app::testing::BbsFields> records;
  for (int i = 2; i < argc; ++i) {
    std::vector<std::string> f = Split(argv[i]);
    records.push_back(kostep::app::testing::Board(Unescape(f[0]), Unescape(f[1]), Unescape(f[2]),
                                                  Unescape(f[3]), Unescape(f[4])));
  }
  try {
    kostep::app::testing::MakeBbsFiles(argv[1], records);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "make_bbs_fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
