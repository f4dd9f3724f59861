// Runs the real bbsfile binary for tests: each test in a fresh directory,
// the owner setting given in the child's environment, standard input from
// a file of the test's choosing; and the few helpers these tests share for
// looking into the output and damaging the files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "storage/format.h"

namespace kostep::tools::testing_support {

namespace fs = std::filesystem;

inline constexpr const char* kRunnerOwner = "qzxwvu";

// Whether these tests and the programs they run are built with
// AddressSanitizer, whose shadow memory needs far more address space than a
// test that bounds a program's memory with a small limit allows.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Skips a test that bounds a program's address space when it cannot run.
#define SKIP_WHERE_MEMORY_CANNOT_BE_BOUNDED()                                           \
  do {                                                                                  \
    if (::kostep::tools::testing_support::kAddressSanitizer)                            \
      GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address space than " \
                      "the limit allows";                                               \
  } while (false)

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Rewrites the data file's header with f applied to its counters, through
// the storage layer's own encoding (checksummed and scrambled as ever).
inline void DamageHeader(const fs::path& dat, const std::function<void(storage::DataHeader&)>& f) {
  std::string bytes = ReadBytes(dat);
  std::vector<uint8_t> b(bytes.begin(), bytes.begin() + storage::kDataHeaderSize);
  const uint16_t key = storage::ScrambleKey(kRunnerOwner);
  storage::Scramble(std::span<uint8_t>(b).subspan(4, 81), key);
  storage::DataHeader h = storage::DecodeDataHeader(b);
  f(h);
  const std::vector<uint8_t> out = storage::EncodeDataHeader(h, true, key);
  std::copy(out.begin(), out.end(), bytes.begin());
  WriteBytes(dat, bytes);
}

// A value as one shell word.
inline std::string Word(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class BbsfileRunner : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("kostep_bbsfile_" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(rd()));
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs bbsfile with args (already shell words) in the test's directory,
  // standard input from stdin_file ("" for /dev/null).
  ToolRun Bbsfile(const std::string& args, const std::string& stdin_file = "") {
    return RunBbsfile(args, kRunnerOwner, {}, stdin_file, "");
  }

  // The general form: in `where` (default: the test's directory), owner ""
  // leaves the setting out altogether, in_file and out_file name files for
  // standard input and output ("" for /dev/null and the captured output).
  ToolRun RunBbsfile(const std::string& args, const std::string& owner, const fs::path& where,
                     const std::string& in_file, const std::string& out_file) {
    const fs::path cwd = where.empty() ? dir_ : where;
    const fs::path out = dir_ / "stdout.txt";
    const fs::path err = dir_ / "stderr.txt";
    const fs::path rc = dir_ / "rc.txt";
    std::string env = "env -u KOSTEP_OWNER HOME=" + Word((dir_ / "home").string()) +
                      " XDG_CONFIG_HOME=" + Word((dir_ / "home" / "config").string());
    if (!owner.empty()) env += " KOSTEP_OWNER=" + Word(owner);
    const std::string cmd = "cd " + Word(cwd.string()) + " && " + env + " " +
                            Word(std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile") + " " + args +
                            " <" + Word(in_file.empty() ? "/dev/null" : in_file) + " >" +
                            Word(out_file.empty() ? out.string() : out_file) + " 2>" +
                            Word(err.string()) + "; echo $? >" + Word(rc.string());
    ToolRun r;
    if (std::system(cmd.c_str()) != 0) return r;
    r.code = std::stoi(ReadBytes(rc));
    r.out = out_file.empty() ? ReadBytes(out) : "";
    r.err = ReadBytes(err);
    return r;
  }

  fs::path dir_;
};

#define EXPECT_BBSFILE(run, expected_code) \
  EXPECT_EQ((run).code, expected_code) << "stdout:\n" << (run).out << "stderr:\n" << (run).err

}  // namespace kostep::tools::testing_support
