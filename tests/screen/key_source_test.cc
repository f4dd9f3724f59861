// Tests of the scripted key source and of key names.
#include "screen/key_source.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kostep::screen {
namespace {

TEST(ScriptedKeysTest, ReadsInOrderAndThrowsPastTheEndInsteadOfHanging) {
  ScriptedKeys keys({key::Char('a'), key::kEnter});
  EXPECT_EQ(keys.PeekKey(), key::Char('a'));
  EXPECT_EQ(keys.ReadKey(), key::Char('a'));
  EXPECT_EQ(keys.ReadKey(), key::kEnter);
  EXPECT_EQ(keys.PeekKey(), std::nullopt);
  EXPECT_THROW(keys.ReadKey(), std::runtime_error);
  // The count equals the three ReadKey calls, the one that threw included; the two peeks are not
  // in it.
  EXPECT_EQ(keys.reads(), 3);
}

TEST(ScriptedKeysTest, PollBreakTakesOnlyALeadingCtrlBreak) {
  ScriptedKeys keys({key::Char('x'), key::kCtrlBreak});
  // Ctrl-Break waits behind 'x', so the poll must answer false and take nothing. Once ReadKey has
  // removed 'x', Ctrl-Break is the leading key and the first poll consumes it.
  EXPECT_FALSE(keys.PollBreak());
  EXPECT_EQ(keys.remaining(), 2u);
  keys.ReadKey();
  EXPECT_TRUE(keys.PollBreak());
  EXPECT_FALSE(keys.PollBreak());
  EXPECT_EQ(keys.remaining(), 0u);
}

TEST(ScriptedKeysTest, CountsBeeps) {
  ScriptedKeys keys;
  keys.Beep(150, 110);
  keys.Beep(150, 110);
  EXPECT_EQ(keys.beeps(), 2);
}

TEST(KeyNameTest, NamesKeysAsTheKeyboardDoes) {
  const struct {
    // Char(0x11) and Ctrl('Q') are distinct keys with distinct names, and the lower-case letter
    // given to Alt comes out as a capital.
    Key key;
    const char* name;
  } cases[] = {
      {key::kEnter, "Enter"},          {key::kCtrlPgDn, "Ctrl-PgDn"},
      {key::kCtrlEsc, "Ctrl-Esc"},     {key::Char('a'), "'a'"},
      {key::Char(0x11), "Char(0x11)"}, {key::Alt('x'), "Alt-X"},
      {key::Ctrl('Q'), "Ctrl-Q"},      {key::F(10), "F10"},
      {key::kCtrlBreak, "Ctrl-Break"}, {key::kKeypadPlus, "Keypad-Plus"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyName(c.key), c.name) << c.name;
}

}  // namespace
}  // namespace kostep::screen
