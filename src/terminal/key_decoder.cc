// Byte-at-a-time key decoding: a small state machine over ESC sequences,
// UTF-8 and bracketed paste, robust against split reads and garbage.
#include "terminal/key_decoder.h"

#include <algorithm>
#include <vector>

#include "platform/cp437.h"

namespace kostep::terminal {
namespace {

namespace key = screen::key;
using screen::Key;

constexpr int kShift = 1;
constexpr int kAlt = 2;
constexpr int kCtrl = 4;
constexpr int kSuperHyperMeta = 8 | 16 | 32;
constexpr int kLocks = 64 | 128;  // caps lock and num lock, reported by kitty

constexpr char kPasteEnd[] = "\x1b[201~";
constexpr size_t kPasteEndSize = sizeof(kPasteEnd) - 1;

// Kitty's codes for the numeric keypad.
constexpr int kKpZero = 57399;
constexpr int kKpDecimal = 57409;
constexpr int kKpDivide = 57410;
constexpr int kKpMultiply = 57411;
constexpr int kKpSubtract = 57412;
constexpr int kKpAdd = 57413;
constexpr int kKpEnter = 57414;
constexpr int kKpEqual = 57415;
constexpr int kKpSeparator = 57416;
constexpr int kKpLeft = 57417;
constexpr int kKpDelete = 57426;
constexpr int kPrivateUseFirst = 57344;
constexpr int kPrivateUseLast = 63743;

bool IsFinal(uint8_t b) { return b >= 0x40 && b <= 0x7E; }
bool IsControl(uint8_t b) { return b < 0x20 || b == 0x7F; }
// A byte that cannot stand inside an escape sequence: it ends the sequence
// broken and is read again on its own.
bool BreaksSequence(uint8_t b) { return IsControl(b) || b >= 0x80; }

// The Ctrl form of a key that has one of its own name.
Key CtrlForm(Key k) {
  switch (k) {
    case key::kLeft:
      return key::kCtrlLeft;
    case key::kRight:
      return key::kCtrlRight;
    case key::kHome:
      return key::kCtrlHome;
    case key::kEnd:
      return key::kCtrlEnd;
    case key::kPgUp:
      return key::kCtrlPgUp;
    case key::kPgDn:
      return key::kCtrlPgDn;
    case key::kEsc:
      return key::kCtrlEsc;
    case key::kEnter:
      return key::kCtrlEnter;
    default:
      return key::kNone;
  }
}

// A named key with the modifiers the terminal reported: Shift alone leaves
// it as it is; Ctrl alone gives its Ctrl form where it has one (Ctrl-PgDn,
// Ctrl-Enter ...); any other combination is a modified key of its own,
// which no screen acts on, so that Ctrl-Ins or Alt-Up never act as Ins or Up.
Key WithMods(Key k, int mods) {
  mods &= kShift | kAlt | kCtrl;
  if ((mods & (kAlt | kCtrl)) == 0) return k;
  if (mods & kCtrl && !(mods & kAlt)) {
    const Key ctrl = CtrlForm(k);
    if (ctrl != key::kNone) return ctrl;
  }
  return key::Modified(k, mods);
}

// The function keys keep their number whatever the modifiers: none of them
// is acted on anywhere, so every form beeps alike.
Key WithModsUnlessFunctionKey(Key k, int mods) {
  if (k >= key::kF1 && k <= key::kF10) return k;
  return WithMods(k, mods);
}

// The key a control byte gives on its own (Ctrl-J is Ctrl-Enter, DEL is
// Backspace, Ctrl-Q is Ctrl-Esc ...).
Key C0Key(uint8_t b) {
  switch (b) {
    case 0x03:
      return key::kCtrlBreak;
    case 0x08:
    case 0x7F:
      return key::kBackspace;
    case 0x09:
      return key::kTab;
    case 0x0A:
      return key::kCtrlEnter;
    case 0x0D:
      return key::kEnter;
    case 0x11:
      return key::kCtrlEsc;
    case 0x1B:
      return key::kEsc;
    case 0x1C:
      return key::kCtrlBackslash;
    default:
      return key::Ctrl(0x40 + (b & 0x1F));  // Ctrl('@') .. Ctrl('_')
  }
}

// A key pressed with Alt as well, as the terminal's ESC prefix or an Alt
// modifier says: a key of its own, so that Alt-Enter, Alt-Tab or Alt-Esc
// never act as the plain key. Characters become Alt-characters and a Ctrl
// letter its Alt-Ctrl form; the function keys keep their number (as with
// any modifier); the break key stays the break key, whatever else is held.
Key WithAlt(Key k) {
  if (k == key::kNone || k == kNoCp437Form || k == key::kCtrlBreak) return k;
  if (k >= key::kF1 && k <= key::kF10) return k;
  if (key::IsAlt(k)) return k;
  if (key::IsChar(k)) return k < 0x7F ? key::Alt(k) : key::kNone;
  if (key::IsCtrl(k)) {
    const int code = k - key::Ctrl(0);
    return code >= '@' && code <= '_' ? key::AltCtrl(code) : key::kNone;
  }
  if (key::IsModified(k)) {
    return key::Modified(key::ModifiedBase(k), key::ModifiedMods(k) | key::kModAlt);
  }
  if (k == key::kCtrlBackslash) return key::AltCtrl('\\');
  for (Key base : {key::kLeft, key::kRight, key::kHome, key::kEnd, key::kPgUp, key::kPgDn,
                   key::kEsc, key::kEnter}) {
    if (CtrlForm(base) == k) return key::Modified(base, kCtrl | kAlt);
  }
  return key::Modified(k, kAlt);
}

// Parameters of a CSI sequence: the first sub-parameter of each field, and
// the second sub-parameter of the modifier field (kitty's event type).
struct Params {
  std::vector<int> values;  // -1 for an empty field
  int event_type = 1;
  bool Has(size_t i) const { return i < values.size() && values[i] >= 0; }
  int Get(size_t i, int fallback) const { return Has(i) ? values[i] : fallback; }
  // The modifier bits of xterm's ";<1 + mods>" field at index i.
  int Mods(size_t i) const { return std::max(Get(i, 1) - 1, 0) & ~kLocks; }
};

Params ParseParams(const std::string& s) {
  Params p;
  int field = 0, sub = 0, value = -1;
  auto finish = [&] {
    if (sub == 0) p.values.push_back(value);
    if (sub == 1 && field == 1 && value >= 0) p.event_type = value;
  };
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      value = std::min((value < 0 ? 0 : value) * 10 + (c - '0'), 10000000);
    } else if (c == ';') {
      finish();
      ++field;
      sub = 0;
      value = -1;
    } else if (c == ':') {
      finish();
      ++sub;
      value = -1;
    }
  }
  finish();
  return p;
}

// The key of a "CSI <n> ~" style number (also rxvt's ^ $ @ finals).
Key NumberKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return key::kHome;
    case 4:
    case 8:
      return key::kEnd;
    case 2:
      return key::kIns;
    case 3:
      return key::kDel;
    case 5:
      return key::kPgUp;
    case 6:
      return key::kPgDn;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return key::F(n - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return key::F(n - 11);
    default:
      return key::kNone;
  }
}

// The key of a kitty or modifyOtherKeys code that is not a character of
// its own: Esc, Enter, Tab, Backspace, Space and the numeric keypad's
// keys; none for any other code.
std::optional<Key> FunctionalCodeKey(int code, int mods) {
  bool shift = mods & kShift, alt = mods & kAlt, ctrl = mods & kCtrl;
  switch (code) {
    case 27:
      return WithMods(key::kEsc, mods);
    case 13:
    case kKpEnter:
      return WithMods(key::kEnter, mods);
    case 9:
      return WithMods(shift ? key::kShiftTab : key::kTab, mods & ~kShift);
    case 8:
    case 127:
      return WithMods(key::kBackspace, mods);
    case kKpAdd:
      return key::kKeypadPlus;
    case kKpSubtract:
      return key::kKeypadMinus;
    case kKpMultiply:
      return key::kKeypadStar;
    case kKpDecimal:
      return key::Char('.');
    case kKpDivide:
      return key::Char('/');
    case kKpEqual:
      return key::Char('=');
    case kKpSeparator:
      return key::Char(',');
    case 32:
      if (ctrl) return alt ? WithAlt(C0Key(0)) : C0Key(0);
      if (alt) return key::Alt(' ');
      return shift ? key::kShiftSpace : key::Char(' ');
    default:
      break;
  }
  if (code >= kKpZero && code < kKpZero + 10) return key::Char('0' + (code - kKpZero));
  if (code >= kKpLeft && code <= kKpDelete) {
    static constexpr Key kNav[] = {key::kLeft, key::kRight, key::kUp,  key::kDown, key::kPgUp,
                                   key::kPgDn, key::kHome,  key::kEnd, key::kIns,  key::kDel};
    return WithMods(kNav[code - kKpLeft], mods);
  }
  return std::nullopt;
}

}  // namespace

KeyDecoder::KeyDecoder(int esc_delay_ms) : esc_delay_ms_(std::max(esc_delay_ms, 0)) {}

std::optional<screen::Key> KeyDecoder::Peek() const {
  if (keys_.empty()) return std::nullopt;
  return keys_.front();
}

std::optional<screen::Key> KeyDecoder::Pop() {
  if (keys_.empty()) return std::nullopt;
  Key k = keys_.front();
  keys_.pop_front();
  return k;
}

bool KeyDecoder::TakeBreak() {
  auto it = std::find(keys_.begin(), keys_.end(), key::kCtrlBreak);
  if (it == keys_.end()) return false;
  keys_.erase(it);
  return true;
}

void KeyDecoder::Feed(const char* data, size_t size, int64_t now_ms) {
  Tick(now_ms);
  if (size == 0) return;
  for (size_t i = 0; i < size; ++i) Step(static_cast<uint8_t>(data[i]), now_ms);
  last_ms_ = now_ms;
}

std::optional<int64_t> KeyDecoder::Deadline() const {
  std::optional<int64_t> d;
  auto take = [&](int64_t t) { d = d ? std::min(*d, t) : t; };
  if (paste_) {
    take(last_ms_ + (paste_end_.empty() ? kStaleMs : esc_delay_ms_));
  } else if (state_ == State::kEsc) {
    take(esc_ms_ + esc_delay_ms_);
  } else if ((state_ == State::kCsi || state_ == State::kSs3) && seq_.empty()) {
    take(last_ms_ + esc_delay_ms_);
  } else if (state_ != State::kGround) {
    take(last_ms_ + kStaleMs);
  }
  if (utf8_need_ > 0) take(last_ms_ + kStaleMs);
  return d;
}

void KeyDecoder::Tick(int64_t now_ms) {
  if (paste_) {
    if (!paste_end_.empty() && now_ms - last_ms_ >= esc_delay_ms_) {
      // Not the end of the paste after all: the ESC is dropped, the rest is text.
      std::string rest = paste_end_.substr(1);
      paste_end_.clear();
      for (char c : rest) StepPaste(static_cast<uint8_t>(c));
    }
    if (now_ms - last_ms_ >= kStaleMs) {
      paste_ = false;
      paste_end_.clear();
    }
  }
  bool esc_due = now_ms - esc_ms_ >= esc_delay_ms_;
  bool stale = now_ms - last_ms_ >= kStaleMs;
  switch (state_) {
    case State::kGround:
      break;
    case State::kEsc:
      if (esc_due) {
        Emit(alt_prefix_ ? WithAlt(key::kEsc) : key::kEsc);
        state_ = State::kGround;
      }
      break;
    case State::kCsi:
    case State::kSs3:
      if (seq_.empty() && now_ms - last_ms_ >= esc_delay_ms_) {
        // ESC [ or ESC O with nothing after it: Alt with that character.
        Emit(key::Alt(state_ == State::kCsi ? '[' : 'O'));
        state_ = State::kGround;
      } else if (!seq_.empty() && stale) {
        state_ = State::kGround;
      }
      break;
    case State::kCsiBracket:
    case State::kSkip:
      if (stale) state_ = State::kGround;
      break;
  }
  if (state_ == State::kGround) alt_prefix_ = false;
  if (utf8_need_ > 0 && stale) FlushUtf8();
}

void KeyDecoder::FlushUtf8() {
  utf8_need_ = 0;
  Emit(kNoCp437Form);
}

bool KeyDecoder::ContinueUtf8(uint8_t b) {
  if (utf8_need_ == 0) return false;
  if (b < utf8_lo_ || b > utf8_hi_) {
    FlushUtf8();
    return false;  // the byte starts something new
  }
  utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3F);
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (--utf8_need_ == 0) EmitCodePoint(utf8_cp_);
  return true;
}

void KeyDecoder::StartText(uint8_t b) {
  if (b < 0x80) {
    Emit(key::Char(b));
    return;
  }
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    utf8_need_ = 1;
    utf8_cp_ = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_need_ = 2;
    utf8_cp_ = b & 0x0F;
    if (b == 0xE0) utf8_lo_ = 0xA0;  // no overlong forms
    if (b == 0xED) utf8_hi_ = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_need_ = 3;
    utf8_cp_ = b & 0x07;
    if (b == 0xF0) utf8_lo_ = 0x90;
    if (b == 0xF4) utf8_hi_ = 0x8F;  // nothing above U+10FFFF
  } else {
    Emit(kNoCp437Form);  // a stray continuation byte or an invalid lead byte
  }
}

void KeyDecoder::EmitCodePoint(char32_t cp) {
  auto c = platform::UnicodeToCp437(cp);
  Emit(c ? key::Char(*c) : kNoCp437Form);
}

void KeyDecoder::Step(uint8_t b, int64_t now_ms) {
  if (paste_) {
    StepPaste(b);
    return;
  }
  switch (state_) {
    case State::kGround:
      Ground(b, now_ms);
      return;
    case State::kEsc:
      StepEsc(b, now_ms);
      return;
    case State::kCsi:
      StepCsi(b, now_ms);
      return;
    case State::kCsiBracket:
      StepCsiBracket(b, now_ms);
      return;
    case State::kSs3:
      StepSs3(b, now_ms);
      return;
    case State::kSkip:
      StepSkip(b, now_ms);
      return;
  }
}

void KeyDecoder::AbortToGround(uint8_t b, int64_t now_ms) {
  state_ = State::kGround;
  alt_prefix_ = false;
  Ground(b, now_ms);
}

void KeyDecoder::Collect(uint8_t b) {
  seq_.push_back(static_cast<char>(b));
  if (seq_.size() > kMaxSequence) state_ = State::kSkip;
}

void KeyDecoder::StepEsc(uint8_t b, int64_t now_ms) {
  // An ESC that something follows before its delay is the terminal's
  // Alt prefix: ESC + a key is Alt with that key (Alt-x, Alt-Enter,
  // Alt-Tab, Alt-Backspace ...), and ESC ESC is Alt-Esc, or Alt with the
  // sequence the second ESC starts (rxvt's Alt-Up is ESC ESC [ A).
  if (b == '[' || b == 'O') {
    state_ = b == '[' ? State::kCsi : State::kSs3;
    seq_.clear();
  } else if (alt_prefix_) {
    alt_prefix_ = false;
    Emit(WithAlt(key::kEsc));
    if (b == 0x1B) {
      esc_ms_ = now_ms;  // the start of the next key
    } else {
      AbortToGround(b, now_ms);
    }
  } else if (b == 0x1B) {
    alt_prefix_ = true;
    esc_ms_ = now_ms;
  } else if (IsControl(b)) {
    Emit(WithAlt(C0Key(b)));
    state_ = State::kGround;
  } else if (b < 0x7F) {
    Emit(key::Alt(b));
    state_ = State::kGround;
  } else {
    Emit(key::kEsc);
    AbortToGround(b, now_ms);
  }
}

void KeyDecoder::StepCsi(uint8_t b, int64_t now_ms) {
  if (BreaksSequence(b)) {
    AbortToGround(b, now_ms);  // the broken sequence is dropped
  } else if (seq_.empty() && b == '[') {
    state_ = State::kCsiBracket;
  } else if (IsFinal(b) || (b == '$' && !seq_.empty() &&
                            seq_.find_first_not_of("0123456789;") == std::string::npos)) {
    state_ = State::kGround;
    DispatchSequence(&KeyDecoder::DispatchCsi, b);
  } else {
    Collect(b);
  }
}

void KeyDecoder::StepCsiBracket(uint8_t b, int64_t now_ms) {
  if (BreaksSequence(b)) {
    AbortToGround(b, now_ms);
  } else {
    state_ = State::kGround;
    alt_prefix_ = false;  // the function keys keep their number with Alt
    if (b >= 'A' && b <= 'E') Emit(key::F(b - 'A' + 1));  // Linux console F1..F5
  }
}

void KeyDecoder::StepSs3(uint8_t b, int64_t now_ms) {
  if (BreaksSequence(b)) {
    AbortToGround(b, now_ms);
  } else if (IsFinal(b)) {
    state_ = State::kGround;
    DispatchSequence(&KeyDecoder::DispatchSs3, b);
  } else if ((b >= '0' && b <= '9') || b == ';') {
    Collect(b);
  } else {
    state_ = State::kSkip;
  }
}

void KeyDecoder::StepSkip(uint8_t b, int64_t now_ms) {
  if (BreaksSequence(b)) {
    AbortToGround(b, now_ms);
  } else if (IsFinal(b)) {
    state_ = State::kGround;
    alt_prefix_ = false;
  }
}

void KeyDecoder::Ground(uint8_t b, int64_t now_ms) {
  if (ContinueUtf8(b)) return;
  if (b == 0x1B) {
    state_ = State::kEsc;
    esc_ms_ = now_ms;
  } else if (IsControl(b)) {
    DispatchC0(b);
  } else {
    StartText(b);
  }
}

void KeyDecoder::StepPaste(uint8_t b) {
  if (paste_end_.size() < kPasteEndSize &&
      b == static_cast<uint8_t>(kPasteEnd[paste_end_.size()])) {
    paste_end_.push_back(static_cast<char>(b));
    if (paste_end_.size() == kPasteEndSize) {
      paste_ = false;
      paste_end_.clear();
      if (utf8_need_ > 0) FlushUtf8();
    }
    return;
  }
  if (!paste_end_.empty()) {
    // Not the end marker: the ESC is dropped and what followed it is text.
    std::string rest = paste_end_.substr(1);
    paste_end_.clear();
    for (char c : rest) StepPaste(static_cast<uint8_t>(c));
    StepPaste(b);
    return;
  }
  if (ContinueUtf8(b)) return;
  if (IsControl(b)) return;  // pasted control bytes never become keys
  StartText(b);
}

void KeyDecoder::DispatchC0(uint8_t b) { Emit(C0Key(b)); }

void KeyDecoder::DispatchSequence(void (KeyDecoder::*dispatch)(uint8_t), uint8_t final_byte) {
  const size_t first = keys_.size();
  (this->*dispatch)(final_byte);
  if (!alt_prefix_) return;
  alt_prefix_ = false;
  for (size_t i = first; i < keys_.size(); ++i) keys_[i] = WithAlt(keys_[i]);
  keys_.erase(
      std::remove(keys_.begin() + static_cast<std::ptrdiff_t>(first), keys_.end(), key::kNone),
      keys_.end());
}

void KeyDecoder::DispatchCsi(uint8_t final_byte) {
  if (!seq_.empty() && std::string_view("<=>?").find(seq_[0]) != std::string_view::npos) {
    return;  // a private sequence: a report the program never asked for
  }
  if (seq_.find_first_of(" !\"#$%&'()*+,-./") != std::string::npos) return;
  Params p = ParseParams(seq_);
  if (p.event_type == 3) return;  // kitty key release
  int mods = p.Mods(1);
  Key k = key::kNone;
  switch (final_byte) {
    case 'A':
      k = WithMods(key::kUp, mods);
      break;
    case 'B':
      k = WithMods(key::kDown, mods);
      break;
    case 'C':
      k = WithMods(key::kRight, mods);
      break;
    case 'D':
      k = WithMods(key::kLeft, mods);
      break;
    case 'a':  // rxvt Shift-arrows
      k = key::kUp;
      break;
    case 'b':
      k = key::kDown;
      break;
    case 'c':
      k = key::kRight;
      break;
    case 'd':
      k = key::kLeft;
      break;
    case 'H':
      k = WithMods(key::kHome, mods);
      break;
    case 'F':
      k = WithMods(key::kEnd, mods);
      break;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      k = key::F(final_byte - 'P' + 1);
      break;
    case 'Z':
      k = WithMods(key::kShiftTab, mods & ~kShift);
      break;
    case '~':
      if (p.Get(0, 0) == 27) {  // xterm modifyOtherKeys: CSI 27 ; mods ; code ~
        if (p.Has(2)) DispatchCode(p.Get(2, 0), p.Mods(1));
        return;
      }
      if (p.Get(0, 0) == 200) {
        paste_ = true;
        paste_end_.clear();
        return;
      }
      k = WithModsUnlessFunctionKey(NumberKey(p.Get(0, 0)), mods);
      break;
    case '^':  // rxvt Ctrl forms
    case '@':  // rxvt Ctrl-Shift forms
      k = WithModsUnlessFunctionKey(NumberKey(p.Get(0, 0)), kCtrl);
      break;
    case '$':  // rxvt Shift forms
      k = NumberKey(p.Get(0, 0));
      break;
    case 'u':
      if (p.Has(0)) DispatchCode(p.Get(0, 0), mods);
      return;
    default:
      return;
  }
  if (k != key::kNone) Emit(k);
}

void KeyDecoder::DispatchSs3(uint8_t final_byte) {
  int mods = 0;
  if (!seq_.empty()) {
    Params p = ParseParams(seq_);
    mods = p.Mods(p.values.size() - 1);
  }
  bool ctrl = (mods & kCtrl) != 0;
  switch (final_byte) {
    case 'A':
      Emit(WithMods(key::kUp, mods));
      return;
    case 'B':
      Emit(WithMods(key::kDown, mods));
      return;
    case 'C':
      Emit(WithMods(key::kRight, mods));
      return;
    case 'D':
      Emit(WithMods(key::kLeft, mods));
      return;
    case 'a':  // rxvt Ctrl-arrows
      Emit(WithMods(key::kUp, kCtrl));
      return;
    case 'b':
      Emit(WithMods(key::kDown, kCtrl));
      return;
    case 'c':
      Emit(key::kCtrlRight);
      return;
    case 'd':
      Emit(key::kCtrlLeft);
      return;
    case 'H':
      Emit(WithMods(key::kHome, mods));
      return;
    case 'F':
      Emit(WithMods(key::kEnd, mods));
      return;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      Emit(key::F(final_byte - 'P' + 1));
      return;
    case 'k':
      Emit(key::kKeypadPlus);
      return;
    case 'm':
      Emit(key::kKeypadMinus);
      return;
    case 'j':
      Emit(key::kKeypadStar);
      return;
    case 'M':
      Emit(ctrl ? key::kCtrlEnter : key::kEnter);
      return;
    case 'l':
      Emit(key::Char(','));
      return;
    case 'n':
      Emit(key::Char('.'));
      return;
    case 'o':
      Emit(key::Char('/'));
      return;
    case 'X':
      Emit(key::Char('='));
      return;
    default:
      if (final_byte >= 'p' && final_byte <= 'y') Emit(key::Char('0' + (final_byte - 'p')));
      return;
  }
}

void KeyDecoder::DispatchCode(int code, int mods) {
  if (mods & kSuperHyperMeta) return;
  if (const std::optional<Key> k = FunctionalCodeKey(code, mods)) {
    Emit(*k);
    return;
  }
  if (code >= kPrivateUseFirst && code <= kPrivateUseLast) return;  // other function keys
  DispatchCharacterCode(code, mods);
}

void KeyDecoder::DispatchCharacterCode(int code, int mods) {
  bool shift = mods & kShift, alt = mods & kAlt, ctrl = mods & kCtrl;
  if (code < 0x20 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return;
  if (shift && code >= 'a' && code <= 'z') code -= 'a' - 'A';
  if (ctrl) {
    // The same as the key's C0 byte: Ctrl-J is LF, Ctrl-Q is DC1, Ctrl-C ETX;
    // with Alt as well, the same as ESC and that byte.
    int upper = (code >= 'a' && code <= 'z') ? code - ('a' - 'A') : code;
    const Key k =
        upper >= '@' && upper <= '_' ? C0Key(static_cast<uint8_t>(upper & 0x1F)) : key::Ctrl(code);
    if (!alt) {
      Emit(k);
    } else if (const Key with_alt = WithAlt(k); with_alt != key::kNone) {
      Emit(with_alt);
    }
    return;
  }
  if (alt) {
    if (code < 0x7F) Emit(key::Alt(code));
    return;
  }
  EmitCodePoint(static_cast<char32_t>(code));
}

}  // namespace kostep::terminal
