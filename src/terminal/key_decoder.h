// Turns the bytes a terminal sends into keys; pure, with the clock passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "screen/key.h"

namespace kostep::terminal {

// Comes out of the decoder for a typed or pasted character that has no
// code-page-437 form (or malformed UTF-8): the caller beeps and skips it.
inline constexpr screen::Key kNoCp437Form = -2;

// Decodes every encoding in use at once (legacy xterm/VT CSI and SS3 with
// modifiers, Linux console, rxvt, kitty CSI u, xterm modifyOtherKeys),
// whatever the terminal announced. Unknown or malformed sequences are
// consumed whole and dropped; their bytes never come out as text.
class KeyDecoder {
 public:
  static constexpr int kDefaultEscDelayMs = 50;
  // An incomplete sequence, UTF-8 character or paste that sees no byte for
  // this long is given up, so the decoder always returns to its ground state.
  static constexpr int kStaleMs = 1000;
  // Longest sequence kept; a longer one is skipped up to its final byte.
  static constexpr size_t kMaxSequence = 32;

  explicit KeyDecoder(int esc_delay_ms = kDefaultEscDelayMs);

  // Decodes bytes that arrived at now_ms (a monotonic clock).
  void Feed(const char* data, size_t size, int64_t now_ms);
  void Feed(const std::string& bytes, int64_t now_ms) { Feed(bytes.data(), bytes.size(), now_ms); }
  // Lets time pass: a lone ESC whose deadline is reached becomes Esc.
  void Tick(int64_t now_ms);
  // When Tick must be called next to settle pending input; none when idle.
  std::optional<int64_t> Deadline() const;

  bool HasKey() const { return !keys_.empty(); }
  std::optional<screen::Key> Peek() const;
  std::optional<screen::Key> Pop();
  // Removes the first Ctrl-Break from the queue; true when there was one.
  bool TakeBreak();
  const std::deque<screen::Key>& keys() const { return keys_; }

  bool in_paste() const { return paste_; }
  int esc_delay_ms() const { return esc_delay_ms_; }

 private:
  enum class State { kGround, kEsc, kCsi, kCsiBracket, kSs3, kSkip };

  void Step(uint8_t b, int64_t now_ms);
  // One byte in each state of an escape sequence.
  void StepEsc(uint8_t b, int64_t now_ms);
  void StepCsi(uint8_t b, int64_t now_ms);
  void StepCsiBracket(uint8_t b, int64_t now_ms);
  void StepSs3(uint8_t b, int64_t now_ms);
  void StepSkip(uint8_t b, int64_t now_ms);
  // Drops the sequence in progress and reads b again on its own.
  void AbortToGround(uint8_t b, int64_t now_ms);
  // A parameter byte; an overlong sequence is skipped to its end.
  void Collect(uint8_t b);
  void StepPaste(uint8_t b);
  void Ground(uint8_t b, int64_t now_ms);
  // UTF-8: true when b continued the character in progress; a byte that
  // cannot continue it reports the broken character and returns false.
  bool ContinueUtf8(uint8_t b);
  void StartText(uint8_t b);  // printable ASCII or a UTF-8 lead byte
  void FlushUtf8();
  // Runs a sequence's dispatch; after an ESC prefix (ESC ESC [ ...) the
  // keys it gives are their Alt forms.
  void DispatchSequence(void (KeyDecoder::*dispatch)(uint8_t), uint8_t final_byte);
  void DispatchCsi(uint8_t final_byte);
  void DispatchSs3(uint8_t final_byte);
  void DispatchC0(uint8_t b);
  // A kitty CSI u or modifyOtherKeys code with its modifiers.
  void DispatchCode(int code, int mods);
  void DispatchCharacterCode(int code, int mods);
  void Emit(screen::Key k) { keys_.push_back(k); }
  void EmitCodePoint(char32_t cp);

  int esc_delay_ms_;
  std::deque<screen::Key> keys_;

  State state_ = State::kGround;
  int64_t esc_ms_ = 0;   // when the ESC of the pending sequence came
  int64_t last_ms_ = 0;  // when the last byte came
  std::string seq_;      // bytes after the sequence's introducer
  // The pending ESC, or the sequence in progress, came after another ESC:
  // the key it gives is pressed with Alt.
  bool alt_prefix_ = false;

  // UTF-8 in progress.
  char32_t utf8_cp_ = 0;
  int utf8_need_ = 0;
  uint8_t utf8_lo_ = 0x80, utf8_hi_ = 0xBF;  // bounds of the next byte

  bool paste_ = false;
  std::string paste_end_;  // the part of ESC [ 2 0 1 ~ matched so far
};

}  // namespace kostep::terminal
