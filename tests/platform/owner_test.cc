// Tests of the owner-string setting.
#include "platform/owner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace kostep::platform {
namespace {

// Points the configuration directory at a temporary one and clears the owner variable, so the
// settings of whoever runs the tests have no effect.
class OwnerTest : public ::testing::Test {
 protected:
  OwnerTest() {
    std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
    for (;;) {
      dir_ = std::filesystem::temp_directory_path() / ("kostep-owner-" + std::to_string(rng()));
      if (std::filesystem::create_directory(dir_)) break;
    }
    // Only the directory is made, not the file in it, so a test that writes nothing sees the
    // missing-file case.
    std::filesystem::create_directories(dir_ / "kostep");
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    unsetenv("KOSTEP_OWNER");
  }
  ~OwnerTest() override {
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  // Opening the stream empties the file, so each call replaces the earlier text, and it is closed
  // before the setting is read.
  void WriteFile(const std::string& text) { std::ofstream(dir_ / "kostep" / "owner") << text; }

  std::filesystem::path dir_;
};

TEST_F(OwnerTest, EnvironmentComesBeforeTheFile) {
  WriteFile("filepw\n");
  setenv("KOSTEP_OWNER", "envpwd", 1);
  EXPECT_EQ(ReadOwnerSetting().owner, "envpwd");
  unsetenv("KOSTEP_OWNER");
  EXPECT_EQ(ReadOwnerSetting().owner, "filepw");
}

TEST_F(OwnerTest, TrailingNewlineAndBlanksAreTrimmedFromTheFile) {
  WriteFile("abcdef  \r\n\n");
  EXPECT_EQ(ReadOwnerSetting().owner, "abcdef");
}

TEST_F(OwnerTest, ProblemsNameBothPlacesAndNeverTheValue) {
  const std::string file = (dir_ / "kostep" / "owner").string();
  // Missing file.
  OwnerSetting s = ReadOwnerSetting();
  EXPECT_FALSE(s.owner);
  EXPECT_NE(s.problem.find("KOSTEP_OWNER"), std::string::npos);
  EXPECT_NE(s.problem.find(file), std::string::npos);
  // The values fail in turn for a capital, five letters, seven letters, a blank inside and a
  // digit.
  for (const char* bad : {"Secret", "secre", "secrets", "sec ret", "secr3t"}) {
    WriteFile(bad);
    s = ReadOwnerSetting();
    EXPECT_FALSE(s.owner) << bad;
    EXPECT_NE(s.problem.find("KOSTEP_OWNER"), std::string::npos);
    EXPECT_NE(s.problem.find(file), std::string::npos);
    EXPECT_EQ(s.problem.find(bad), std::string::npos) << s.problem;
    // The same value is now tried through the variable, and the message must still name the file
    // as the other place to set it.
    setenv("KOSTEP_OWNER", bad, 1);
    s = ReadOwnerSetting();
    EXPECT_FALSE(s.owner) << bad;
    EXPECT_NE(s.problem.find(file), std::string::npos);
    EXPECT_EQ(s.problem.find(bad), std::string::npos) << s.problem;
    // The variable comes before the file, so leaving it set would hide the next value written
    // there.
    unsetenv("KOSTEP_OWNER");
  }
}

TEST(OwnerValidityTest, SixLowerCaseLettersOnly) {
  EXPECT_TRUE(IsValidOwner("abcxyz"));
  // The last value has six characters, but the newline is not a letter. Trimming belongs to
  // reading the file, not to this check.
  for (const char* bad : {"", "abcde", "abcdefg", "ABCDEF", "abc-ef", "abcde\n"})
    EXPECT_FALSE(IsValidOwner(bad)) << bad;
}

}  // namespace
}  // namespace kostep::platform
