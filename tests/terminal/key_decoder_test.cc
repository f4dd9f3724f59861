// Tests of the key decoder: every encoding of every key, split reads, the
// lone Esc, UTF-8, bracketed paste and garbage.
#include "terminal/key_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kostep::terminal {
namespace {

namespace key = screen::key;
using screen::Key;

// Joins the key names with single spaces, so a failed comparison shows keys as text instead of
// numbers. No keys give an empty string, which is how a wholly dropped input would read.
std::string Names(const std::vector<Key>& keys) {
  std::string s;
  for (Key k : keys) {
    if (!s.empty()) s += ' ';
    // kNoCp437Form gets its text here and is never handed to KeyName; the UTF-8 test relies on
    // telling it apart from real keys.
    s += k == kNoCp437Form ? std::string("NoCp437Form") : screen::KeyName(k);
  }
  return s;
}

// Makes raw input readable in failure messages: ESC becomes a word, and bytes below 0x20 or from
// 0x7F up become hex. The loop variable is unsigned so that 0xC3 prints as C3; as a negative char
// it would be widened to FFFFFFC3 and cut off by the buffer.
std::string Printable(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c == 0x1B) {
      s += "ESC ";
    } else if (c < 0x20 || c >= 0x7F) {
      // Needs six bytes at most: backslash, x, two digits, a space and the terminating zero.
      char buf[8];
      (void)std::snprintf(buf, sizeof buf, "\\x%02X ", c);
      s += buf;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

// Pops until the decoder has no finished key left, keeping their order. A lone ESC still inside
// its delay is not a key yet, so a caller who wants it must call Tick first.
std::vector<Key> Drain(KeyDecoder& d) {
  std::vector<Key> out;
  while (auto k = d.Pop()) out.push_back(*k);
  return out;
}

// Feeds the bytes at t = 0 and lets every deadline pass.
std::vector<Key> Decode(const std::string& bytes) {
  KeyDecoder d;
  d.Feed(bytes, 0);
  // Jumps past the Esc delay and the paste timeout in one step, so input that ends in a bare ESC
  // still yields its key. The cast makes the multiplication 64 bits wide.
  d.Tick(int64_t{KeyDecoder::kStaleMs} * 2);
  return Drain(d);
}

// One input and the keys it must give. The bytes are a C string, converted to std::string by the
// tests, so a row cannot hold a zero byte: the conversion would stop there.
struct Case {
  const char* bytes;
  std::vector<Key> keys;
};

TEST(KeyDecoderTest, DecodesEveryKeyInEachEncoding) {
  // The modifier parameter is one plus a sum of bits: Shift 1, Alt 2, Ctrl 4. So 5 is Ctrl, 3 is
  // Alt and 7 is Ctrl with Alt. In the row with 69, 69 - 1 = 64 + 4, a lock bit plus Ctrl, and the
  // lock bit must be ignored. The same row ends in a release (":3"), which gives no key, hence
  // three sequences but two keys.
  const std::vector<Case> cases = {
      // Esc and Ctrl-Esc.
      {"\x1b", {key::kEsc}},
      {"\x1b[27u", {key::kEsc}},
      {"\x1b[27;5u", {key::kCtrlEsc}},
      {"\x1b[27;5;27~", {key::kCtrlEsc}},
      {"\x11", {key::kCtrlEsc}},
      {"\x1b[113;5u", {key::kCtrlEsc}},
      {"\x1b[27;5;113~", {key::kCtrlEsc}},
      // Enter and Ctrl-Enter.
      {"\r", {key::kEnter}},
      {"\x1b[13u", {key::kEnter}},
      {"\x1b[13;5u", {key::kCtrlEnter}},
      {"\x1b[27;5;13~", {key::kCtrlEnter}},
      {"\n", {key::kCtrlEnter}},
      {"\x1b[106;5u", {key::kCtrlEnter}},
      {"\x1b[27;5;106~", {key::kCtrlEnter}},
      // Tab and Shift-Tab.
      {"\t", {key::kTab}},
      {"\x1b[Z", {key::kShiftTab}},
      {"\x1b[9;2u", {key::kShiftTab}},
      // Arrows, plain and modified.
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {key::kUp, key::kDown, key::kRight, key::kLeft}},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", {key::kUp, key::kDown, key::kRight, key::kLeft}},
      {"\x1b[1;5D\x1b[1;5C", {key::kCtrlLeft, key::kCtrlRight}},
      {"\x1b[1;2A\x1b[1;2B", {key::kUp, key::kDown}},
      {"\x1bOd\x1bOc", {key::kCtrlLeft, key::kCtrlRight}},  // rxvt
      // Home and End.
      {"\x1b[H\x1b[F", {key::kHome, key::kEnd}},
      {"\x1bOH\x1bOF", {key::kHome, key::kEnd}},
      {"\x1b[1~\x1b[4~", {key::kHome, key::kEnd}},
      {"\x1b[7~\x1b[8~", {key::kHome, key::kEnd}},
      {"\x1b[1;5H\x1b[1;5F", {key::kCtrlHome, key::kCtrlEnd}},
      {"\x1b[7^\x1b[8^", {key::kCtrlHome, key::kCtrlEnd}},
      // Ins, Del, PgUp, PgDn and the Ctrl forms.
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {key::kIns, key::kDel, key::kPgUp, key::kPgDn}},
      {"\x1b[5;5~\x1b[6;5~", {key::kCtrlPgUp, key::kCtrlPgDn}},
      {"\x1b[5^\x1b[6^", {key::kCtrlPgUp, key::kCtrlPgDn}},
      // F1..F10.
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", {key::F(1), key::F(2), key::F(3), key::F(4)}},
      {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {key::F(1), key::F(2), key::F(3), key::F(4)}},
      {"\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E",
       {key::F(1), key::F(2), key::F(3), key::F(4), key::F(5)}},
      {"\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
       {key::F(5), key::F(6), key::F(7), key::F(8), key::F(9), key::F(10)}},
      {"\x1b[1;5P\x1b[1;2S", {key::F(1), key::F(4)}},
      {"\x1b[P", {key::F(1)}},
      // Backspace.
      {"\x7f\x08\x1b[127u", {key::kBackspace, key::kBackspace, key::kBackspace}},
      // The keypad's + - * and Enter, distinct from the main keyboard's.
      {"\x1bOk\x1bOm\x1bOj", {key::kKeypadPlus, key::kKeypadMinus, key::kKeypadStar}},
      {"\x1b[57413u\x1b[57412u\x1b[57411u",
       {key::kKeypadPlus, key::kKeypadMinus, key::kKeypadStar}},
      {"+-*", {key::Char('+'), key::Char('-'), key::Char('*')}},
      {"\x1bOM\x1b[57414u", {key::kEnter, key::kEnter}},
      {"\x1b[57400u\x1bOq", {key::Char('1'), key::Char('1')}},
      // Alt-letter.
      {"\x1bx", {key::Alt('x')}},
      {"\x1b[120;3u", {key::Alt('x')}},
      {"\x1b[27;3;120~", {key::Alt('x')}},
      // Alt with Enter, Ctrl-Enter, Tab, Backspace and Esc: the ESC prefix
      // ("Alt sends ESC") gives the same key as the CSI u and
      // modifyOtherKeys forms, never Esc and then the plain key.
      {"\x1b\r", {key::Modified(key::kEnter, key::kModAlt)}},
      {"\x1b[13;3u", {key::Modified(key::kEnter, key::kModAlt)}},
      {"\x1b\n", {key::Modified(key::kEnter, key::kModCtrl | key::kModAlt)}},
      {"\x1b[13;7u", {key::Modified(key::kEnter, key::kModCtrl | key::kModAlt)}},
      {"\x1b[106;7u", {key::Modified(key::kEnter, key::kModCtrl | key::kModAlt)}},
      {"\x1b[27;7;106~", {key::Modified(key::kEnter, key::kModCtrl | key::kModAlt)}},
      {"\x1b\t", {key::Modified(key::kTab, key::kModAlt)}},
      {"\x1b[9;3u", {key::Modified(key::kTab, key::kModAlt)}},
      {"\x1b\x7f", {key::Modified(key::kBackspace, key::kModAlt)}},
      {"\x1b\x08", {key::Modified(key::kBackspace, key::kModAlt)}},
      {"\x1b[127;3u", {key::Modified(key::kBackspace, key::kModAlt)}},
      {"\x1b\x1b", {key::Modified(key::kEsc, key::kModAlt)}},
      {"\x1b[27;3u", {key::Modified(key::kEsc, key::kModAlt)}},
      {"\x1b\x1b\x1b\x1b",
       {key::Modified(key::kEsc, key::kModAlt), key::Modified(key::kEsc, key::kModAlt)}},
      {"\x1b\x1b\x1b", {key::Modified(key::kEsc, key::kModAlt), key::kEsc}},
      {"\x1b\x1bx", {key::Modified(key::kEsc, key::kModAlt), key::Char('x')}},
      {"\x1b\r\r", {key::Modified(key::kEnter, key::kModAlt), key::kEnter}},
      // ESC before a sequence: Alt with its key (rxvt's Alt forms).
      {"\x1b\x1b[A\x1b\x1b[6~\x1b\x1bOc",
       {key::Modified(key::kUp, key::kModAlt), key::Modified(key::kPgDn, key::kModAlt),
        key::Modified(key::kRight, key::kModCtrl | key::kModAlt)}},
      {"\x1b\x1b[11~\x1b\x1b[[A\x1b\x1bOp", {key::F(1), key::F(1), key::Alt('0')}},
      // Alt with the other control bytes: Alt-Ctrl-letter; with Ctrl-C
      // still the break key, and with Ctrl-Q (Ctrl-Esc) Alt-Ctrl-Esc.
      {"\x1b\x18\x1b[120;7u\x1b[27;7;120~",
       {key::AltCtrl('X'), key::AltCtrl('X'), key::AltCtrl('X')}},
      {"\x1b\x1a\x1b\x1c", {key::AltCtrl('Z'), key::AltCtrl('\\')}},
      {"\x1b\x03", {key::kCtrlBreak}},
      {"\x1b\x11\x1b[27;7u",
       {key::Modified(key::kEsc, key::kModCtrl | key::kModAlt),
        key::Modified(key::kEsc, key::kModCtrl | key::kModAlt)}},
      // Ctrl-Break.
      {"\x03", {key::kCtrlBreak}},
      {"\x1b[99;5u", {key::kCtrlBreak}},
      {"\x1b[27;5;99~", {key::kCtrlBreak}},
      // Other Ctrl-letters, in all three forms; Ctrl-\.
      {"\x18\x1b[120;5u\x1b[27;5;120~", {key::Ctrl('X'), key::Ctrl('X'), key::Ctrl('X')}},
      {"\x1c\x1b[92;5u", {key::kCtrlBackslash, key::kCtrlBackslash}},
      {"\x1b[49;5u", {key::Ctrl('1')}},
      // Shift-Space and text through kitty's forms.
      {"\x1b[32;2u\x1b[97u\x1b[97;2u", {key::kShiftSpace, key::Char('a'), key::Char('A')}},
      // Kitty sub-parameters, lock bits and key releases.
      {"\x1b[13;5:1u\x1b[13;69u\x1b[13;5:3u", {key::kCtrlEnter, key::kCtrlEnter}},
      // The named keys with modifiers the Parts give no name: keys of their
      // own, never the plain key; Shift alone is the plain key.
      {"\x1b[1;5A\x1b[1;3A\x1b[1;5B\x1b[1;3B",
       {key::Modified(key::kUp, key::kModCtrl), key::Modified(key::kUp, key::kModAlt),
        key::Modified(key::kDown, key::kModCtrl), key::Modified(key::kDown, key::kModAlt)}},
      {"\x1b[2;5~\x1b[3;5~\x1b[2;3~\x1b[3;2~",
       {key::Modified(key::kIns, key::kModCtrl), key::Modified(key::kDel, key::kModCtrl),
        key::Modified(key::kIns, key::kModAlt), key::kDel}},
      {"\x1b[1;3H\x1b[1;3F\x1b[6;3~\x1b[5;7~",
       {key::Modified(key::kHome, key::kModAlt), key::Modified(key::kEnd, key::kModAlt),
        key::Modified(key::kPgDn, key::kModAlt),
        key::Modified(key::kPgUp, key::kModCtrl | key::kModAlt)}},
      {"\x1b[1;3D\x1b[1;7C\x1bOa\x1bOb\x1b[2^",
       {key::Modified(key::kLeft, key::kModAlt),
        key::Modified(key::kRight, key::kModCtrl | key::kModAlt),
        key::Modified(key::kUp, key::kModCtrl), key::Modified(key::kDown, key::kModCtrl),
        key::Modified(key::kIns, key::kModCtrl)}},
      {"\x1b[13;3u\x1b[27;3;13~\x1b[9;5u\x1b[27;3u\x1b[127;5u\x1b[57425;5u",
       {key::Modified(key::kEnter, key::kModAlt), key::Modified(key::kEnter, key::kModAlt),
        key::Modified(key::kTab, key::kModCtrl), key::Modified(key::kEsc, key::kModAlt),
        key::Modified(key::kBackspace, key::kModCtrl), key::Modified(key::kIns, key::kModCtrl)}},
      {"\x1b[1;2H\x1b[5;2~\x1b[13;2u\x1b[1;6D",
       {key::kHome, key::kPgUp, key::kEnter, key::kCtrlLeft}},
      // Text.
      {"aZ 9~", {key::Char('a'), key::Char('Z'), key::Char(' '), key::Char('9'), key::Char('~')}},
  };
  // Each row gets a decoder of its own from Decode, so a bad row cannot disturb the next one.
  // Within a row, several sequences in a run also check that no modifier or prefix leaks from one
  // key into the next.
  for (const Case& c : cases) {
    EXPECT_EQ(Names(Decode(c.bytes)), Names(c.keys)) << "input: " << Printable(c.bytes);
  }
}

TEST(KeyDecoderTest, DropsUnknownAndMalformedSequencesWithoutLosingSync) {
  // Most rows put a plain letter after the bad sequence: only that letter may come out, which
  // shows both that nothing leaked and that decoding resumed at the right byte. In the rows where
  // ESC or a control byte breaks a sequence off, the breaking byte itself must still count, as the
  // start of the arrow sequence or as Enter.
  const std::vector<Case> cases = {
      {"\x1b[99~a", {key::Char('a')}},             // unknown number
      {"\x1b[?1;2ca", {key::Char('a')}},           // a device report
      {"\x1b[1;2;3;4;5;6;7Xa", {key::Char('a')}},  // unknown final
      {"\x1b[57441ua", {key::Char('a')}},          // a kitty modifier key alone
      {"\x1b[1;5\x1b[A", {key::kUp}},              // broken by a new ESC
      {"\x1b[12\r", {key::kEnter}},                // broken by a control byte
      {"\x1b\x1b[12\r", {key::kEnter}},            // the Alt prefix goes with it
      {"\x1b\x1b[99~a", {key::Char('a')}},         // and with an unknown key
      {"\x1b[[Za", {key::Char('a')}},              // unknown console key
      {"\x1bO5Zb", {key::Char('b')}},              // unknown SS3 key
      {"\x1b[201~c", {key::Char('c')}},            // paste end outside a paste
      {"\x1b[ qd", {key::Char('d')}},              // an intermediate byte
      {"\x1b[97;9ue", {key::Char('e')}},           // a letter with Super held
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(Decode(c.bytes)), Names(c.keys)) << "input: " << Printable(c.bytes);
  }
  // No integer type holds a number of 200 digits, and the sequence is longer than any real one.
  // The digits must still be swallowed up to the '~', so that only the x behind it is left.
  std::string long_seq = "\x1b[" + std::string(200, '1') + "~x";
  EXPECT_EQ(Names(Decode(long_seq)), "'x'") << "an over-long sequence leaks no digits";
}

// Feeds each input in two pieces, cut at every inner position. The six bytes of "\x1b[5;5~", for
// example, are cut in five ways, among them right after the ESC, where the decoder must not yet
// settle on Esc.
TEST(KeyDecoderTest, JoinsASequenceSplitAcrossTwoReadsAtEveryPoint) {
  const std::vector<Case> cases = {
      {"\x1b[5;5~", {key::kCtrlPgUp}},
      {"\x1b[27;5;13~", {key::kCtrlEnter}},
      {"\x1b[[C", {key::F(3)}},
      {"\x1bOk", {key::kKeypadPlus}},
      {"\xc3\xa9", {key::Char(0x82)}},
      {"\xe2\x96\x91", {key::Char(0xB0)}},
      {"\x1b[200~ab\x1b[201~", {key::Char('a'), key::Char('b')}},
      {"\x1b\r", {key::Modified(key::kEnter, key::kModAlt)}},
      {"\x1b\x1b[A", {key::Modified(key::kUp, key::kModAlt)}},
  };
  for (const Case& c : cases) {
    std::string bytes = c.bytes;
    // Runs from 1 to size - 1, so neither piece is empty.
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
      KeyDecoder d;
      d.Feed(bytes.substr(0, cut), 0);
      // Ten milliseconds is within the default Esc delay, so even a cut right behind the ESC has
      // to be joined.
      d.Feed(bytes.substr(cut), 10);
      // There is no Tick before this Drain: the last byte alone must complete the key, without the
      // help of a timeout.
      EXPECT_EQ(Names(Drain(d)), Names(c.keys))
          << "input: " << Printable(bytes) << " cut at " << cut;
    }
  }
}

TEST(KeyDecoderTest, LoneEscBecomesEscOnlyWhenItsDeadlinePasses) {
  KeyDecoder d(50);
  d.Feed("\x1b", 1, 1000);
  ASSERT_TRUE(d.Deadline().has_value());
  // 1000 + 50: the deadline is an absolute time on the clock given to Feed, not a remaining
  // duration.
  EXPECT_EQ(*d.Deadline(), 1050);
  d.Tick(1049);
  EXPECT_FALSE(d.HasKey());
  // The deadline is inclusive: at 1049 nothing has happened, at 1050 the Esc is there.
  d.Tick(1050);
  EXPECT_EQ(Names(Drain(d)), "Esc");
  // With the Esc delivered nothing is pending, so no deadline may remain for a caller to wake up
  // for.
  EXPECT_FALSE(d.Deadline().has_value());
}

TEST(KeyDecoderTest, EscFollowedByBracketWithinTheDeadlineStartsASequence) {
  KeyDecoder d(50);
  d.Feed("\x1b", 1, 0);
  d.Feed("[", 1, 30);
  // At 60 this is past the 50 ms counted from the ESC, yet it still completes the arrow. Once '['
  // has followed in time, the lone-Esc deadline no longer decides.
  d.Feed("A", 1, 60);
  EXPECT_EQ(Names(Drain(d)), "Up");
}

TEST(KeyDecoderTest, EscFollowedByBracketAfterTheDeadlineIsEscThenText) {
  KeyDecoder d(50);
  d.Feed("\x1b", 1, 0);
  // No Tick comes between the two reads, so Feed has to compare the new time with the old deadline
  // before it looks at the new bytes. Taken the other way round, the three bytes would join into
  // Up.
  d.Feed("[A", 2, 80);
  EXPECT_EQ(Names(Drain(d)), "Esc '[' 'A'");
}

TEST(KeyDecoderTest, EscDelayCanBeSetLonger) {
  KeyDecoder d(500);
  d.Feed("\x1b", 1, 0);
  d.Tick(400);
  EXPECT_FALSE(d.HasKey());
  // 450 is still inside the 500 ms given to the constructor, so the bracket joins the ESC.
  d.Feed("[B", 2, 450);
  EXPECT_EQ(Names(Drain(d)), "Down");
}

// ESC and then a key within the Esc delay is the terminal's Alt prefix; the
// same two keys typed apart, the ESC's delay passed before the second one
// came, are Esc and then that key.
TEST(KeyDecoderTest, EscAndAKeyAreAltWithinTheDelayAndTwoKeysTypedApart) {
  // The column alt is expected for gaps of 0 and 49 ms between the ESC and the second byte, apart
  // for a gap of 50 ms.
  const struct {
    const char* second;
    const char* alt;
    const char* apart;
  } cases[] = {
      {"\r", "Alt-Enter", "Esc Enter"},
      {"\n", "Ctrl-Alt-Enter", "Esc Ctrl-Enter"},
      {"\t", "Alt-Tab", "Esc Tab"},
      {"\x7f", "Alt-Backspace", "Esc Backspace"},
      {"\x08", "Alt-Backspace", "Esc Backspace"},
      {"\x1b", "Alt-Esc", "Esc Esc"},
      {"x", "Alt-X", "Esc 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Printable(c.second));
    KeyDecoder same_read(50);
    same_read.Feed(std::string("\x1b") + c.second, 1000);
    // Needed for the row whose second byte is ESC: ESC ESC could still be the start of an
    // Alt-arrow, so it gives no key until its own delay is over.
    same_read.Tick(5000);
    EXPECT_EQ(Names(Drain(same_read)), c.alt);

    KeyDecoder next_read(50);
    next_read.Feed("\x1b", 1000);
    // One millisecond before the deadline of 1000 + 50, the last moment at which the prefix still
    // counts.
    next_read.Feed(c.second, 1049);
    next_read.Tick(5000);
    EXPECT_EQ(Names(Drain(next_read)), c.alt) << "a later read within the delay";

    KeyDecoder apart(50);
    apart.Feed("\x1b", 1000);
    // Exactly at the deadline: the first ESC must be turned into Esc before this byte is taken in.
    apart.Feed(c.second, 1050);
    apart.Tick(5000);
    EXPECT_EQ(Names(Drain(apart)), c.apart);
  }
}

TEST(KeyDecoderTest, AltEscWaitsForTheDelayAfterTheSecondEsc) {
  KeyDecoder d(50);
  d.Feed("\x1b\x1b", 1000);
  EXPECT_EQ(*d.Deadline(), 1050);
  d.Tick(1049);
  EXPECT_FALSE(d.HasKey()) << "ESC ESC [ A may still come";
  d.Tick(1050);
  EXPECT_EQ(Names(Drain(d)), "Alt-Esc");
  EXPECT_FALSE(d.Deadline().has_value());
  // A plain arrow, well after the Alt-Esc. Had the first ESC stayed behind as a prefix, this would
  // read as Alt with Up.
  d.Feed("\x1b[A", 2000);
  EXPECT_EQ(Names(Drain(d)), "Up") << "the prefix is gone with its key";
}

TEST(KeyDecoderTest, MapsUtf8CharactersToCp437) {
  // A well-formed character without a CP437 form counts once, however many bytes it has: the three
  // bytes of the euro sign give one kNoCp437Form. Malformed input counts per rejected byte, so the
  // three-byte surrogate gives three. Two literals are split before the a because a hex escape
  // takes in every hex digit that follows, and "\x80a" would be one escape.
  const std::vector<Case> cases = {
      {"\xc3\xa9", {key::Char(0x82)}},       // é
      {"\xe2\x96\x91", {key::Char(0xB0)}},   // ░
      {"\xe2\x95\x94", {key::Char(0xC9)}},   // ╔
      {"\xe2\x82\xac", {kNoCp437Form}},      // € has no CP437 form
      {"\xf0\x9f\x98\x80", {kNoCp437Form}},  // an emoji neither
      {"\x80"
       "a",
       {kNoCp437Form, key::Char('a')}},  // a stray continuation byte
      {"\xc3"
       "a",
       {kNoCp437Form, key::Char('a')}},                              // a broken character
      {"\xc0\xaf", {kNoCp437Form, kNoCp437Form}},                    // an overlong form
      {"\xed\xa0\x80", {kNoCp437Form, kNoCp437Form, kNoCp437Form}},  // a surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(Decode(c.bytes)), Names(c.keys)) << "input: " << Printable(c.bytes);
  }
}

TEST(KeyDecoderTest, BracketedPasteIsOnlyEverText) {
  // Inside the paste ESC, CR, LF, Ctrl-C, Ctrl-Q and Tab give nothing, and the printable rest of
  // the escape sequence arrives as text. The one Enter comes from the CR behind the end marker,
  // which shows that normal decoding is back.
  EXPECT_EQ(Names(Decode("\x1b[200~a\x1b[2Jb\r\n\x03\x11\t\x1b[201~\r")),
            "'a' '[' '2' 'J' 'b' Enter");
  // "\x1b[20x" starts like the end marker and then departs from it. The characters held back while
  // matching must come out as text in order, without the ESC, and the real marker after them must
  // still be recognised.
  EXPECT_EQ(Names(Decode("\x1b[200~\xc3\xa9\x1b[20x\x1b[201~")), "Char(0x82) '[' '2' '0' 'x'");
}

TEST(KeyDecoderTest, PasteThatNeverEndsIsGivenUpAfterSilence) {
  KeyDecoder d;
  d.Feed("\x1b[200~ab", 0);
  EXPECT_TRUE(d.in_paste());
  // Exactly kStaleMs after the last byte is already enough to end the paste; the two letters
  // received before stay queued.
  d.Tick(KeyDecoder::kStaleMs);
  EXPECT_FALSE(d.in_paste());
  // Tells the two states apart: a CR inside a paste is dropped, so Enter appears only if the paste
  // is really over.
  d.Feed("\r", KeyDecoder::kStaleMs + 1);
  EXPECT_EQ(Names(Drain(d)), "'a' 'b' Enter");
}

TEST(KeyDecoderTest, TakeBreakRemovesOnlyTheBreakAndKeepsOtherKeys) {
  KeyDecoder d;
  // The literal is split because "\x03b" would be read as the single escape 0x3B, losing both the
  // break and the letter.
  d.Feed(
      "a\x03"
      "b",
      0);
  EXPECT_TRUE(d.TakeBreak());
  // The input held one break and the first call used it up. The keys queued before and after it
  // keep their order.
  EXPECT_FALSE(d.TakeBreak());
  EXPECT_EQ(Names(Drain(d)), "'a' 'b'");
}

TEST(KeyDecoderTest, RandomBytesSplitAnywhereNeverLeaveItStuck) {
  // All rounds draw from one generator, so a later round depends on those before it; the failure
  // messages therefore print the whole input.
  std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
  // Mostly bytes that sequences, UTF-8 characters and paste markers are made of, so the random
  // input often gets deep into a sequence before it breaks.
  const std::string alphabet = "\x1b[O;~u123579ABCDHPZkm\x7f\r\n\x03\xc3\xa9\xe2\x96\x91 0^$@[?";
  for (int round = 0; round < 200; ++round) {
    KeyDecoder d;
    int64_t now = 0;
    std::string flood;
    int n = std::uniform_int_distribution<int>(1, 400)(rng);
    // About a quarter of the bytes are drawn from the full range, zero included.
    for (int i = 0; i < n; ++i) {
      flood +=
          (rng() % 4 == 0) ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
    }
    for (size_t pos = 0; pos < flood.size();) {
      // One to sixteen bytes, cut to what is left; the length is never zero, so the loop always
      // advances.
      size_t len = std::min<size_t>(flood.size() - pos, 1 + rng() % 16);
      // Passes pointer and length, so zero bytes in the flood reach the decoder too.
      d.Feed(flood.data() + pos, len, now);
      now += rng() % 80;
      pos += len;
      // Ticks follow only about a third of the reads; the other expired deadlines have to be
      // noticed by Feed itself.
      if (rng() % 3 == 0) d.Tick(now);
    }
    // Which keys came out does not matter here, only the state the decoder ends in.
    Drain(d);
    // After a quiet second the decoder is back in its ground state.
    now += int64_t{KeyDecoder::kStaleMs} * 2;
    d.Tick(now);
    Drain(d);
    ASSERT_FALSE(d.Deadline().has_value()) << "round " << round << ": " << Printable(flood);
    // A known sequence and a letter expose leftover state: an open paste would turn the arrow into
    // '[' and 'A', and a pending ESC would make it Alt with Up.
    d.Feed("\x1b[A", now);
    d.Feed("x", now);
    ASSERT_EQ(Names(Drain(d)), "Up 'x'") << "round " << round << ": " << Printable(flood);
  }
}

}  // namespace
}  // namespace kostep::terminal
