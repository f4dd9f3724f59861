// Runs the real bbsfile binary for tests: each test in a fresh directory,
// the owner setting given in the child's environment, standard input from
// a file of the test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace kostep::tools::testing_support {

namespace fs = std::filesystem;

inline constexpr const char* kRunnerOwner = "qzxwvu";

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
    const fs::path out = dir_ / "stdout.txt";
    const fs::path err = dir_ / "stderr.txt";
    const fs::path rc = dir_ / "rc.txt";
    const std::string env = "env -u KOSTEP_OWNER HOME=" + Word((dir_ / "home").string()) +
                            " XDG_CONFIG_HOME=" + Word((dir_ / "home" / "config").string()) +
                            " KOSTEP_OWNER=" + kRunnerOwner;
    const std::string cmd =
        "cd " + Word(dir_.string()) + " && " + env + " " +
        Word(std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile") + " " + args + " <" +
        (stdin_file.empty() ? std::string("/dev/null") : Word(stdin_file)) + " >" +
        Word(out.string()) + " 2>" + Word(err.string()) + "; echo $? >" + Word(rc.string());
    ToolRun r;
    if (std::system(cmd.c_str()) != 0) return r;
    r.code = std::stoi(ReadBytes(rc));
    r.out = ReadBytes(out);
    r.err = ReadBytes(err);
    return r;
  }

  fs::path dir_;
};

#define EXPECT_BBSFILE(run, expected_code) \
  EXPECT_EQ((run).code, expected_code) << "stdout:\n" << (run).out << "stderr:\n" << (run).err

}  // namespace kostep::tools::testing_support
