// Field entry: running a screen's input stops and the text field editor.
#include "screen/field_entry.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace kostep::screen {
namespace {

// Runs a screen's input stops, numbered from 1, and edits their text fields. The caller adds
// stops, rewinds with Open and calls Enter repeatedly: each call runs the current stop, follows
// backward moves itself, and returns once a stop completes forward. Every stop here gets its keys
// through WaitKey, which turns terminating keys into Enter and supplies Enter by itself during
// auto-completion. A text field is edited in a FieldEditor's copy, and the caller's storage
// changes only when the field is left forward. The typing mode and the terminating keys live in
// the FieldEntryState passed in, so they carry over between fields.
constexpr char kBlank = ' ';

// The character a key types into a field, if it types one.
std::optional<char> TypedChar(Key k) {
  if (key::IsChar(k) && k != 0) return static_cast<char>(static_cast<uint8_t>(k));
  switch (k) {
    case key::kShiftSpace:
      return kBlank;
    case key::kKeypadPlus:
      return '+';
    case key::kKeypadMinus:
      return '-';
    default:
      return std::nullopt;
  }
}

// Just after the last non-blank character; 0 for a blank text.
int EndOfText(const std::string& text) {
  size_t last = text.find_last_not_of(kBlank);
  return last == std::string::npos ? 0 : static_cast<int>(last) + 1;
}

// Keeps the length: "  AB " becomes "AB   ", the blanks cut in front coming back at the end.
void LeftJustify(std::string& text) {
  size_t first = text.find_first_not_of(kBlank);
  if (first == std::string::npos || first == 0) return;
  text.erase(0, first);
  text.append(first, kBlank);
}

// Removes the character at p, the rest moving left, a blank coming in last.
void RemoveAt(std::string& text, int p) {
  text.erase(static_cast<size_t>(p), 1);
  text.push_back(kBlank);
}

// The text field editor's state for one visit.
class FieldEditor {
 public:
  FieldEditor(std::string text, InputStops& stops)
      : entry_(text), text_(std::move(text)), stops_(stops) {}

  enum class Outcome { kGoOn, kForward, kBackward };

  // Acts on one key (never a terminating one: those arrive as Enter).
  Outcome Handle(Key k) {
    // Characters are tried first, so the switch below sees only keys that type nothing.
    if (std::optional<char> c = TypedChar(k)) {
      TypeChar(*c);
      return Outcome::kGoOn;
    }
    switch (k) {
      case key::kEnter:
      case key::kDown:
        return Outcome::kForward;
      case key::kUp:
        text_ = entry_;
        return Outcome::kBackward;
      case key::kEsc:
        return Escape();
      default:
        // MoveCursor and Edit beep for their own failures and still return true; this beep is for
        // keys neither of them knows.
        if (!MoveCursor(k) && !Edit(k)) Beep();
        return Outcome::kGoOn;
    }
  }

  const std::string& text() const { return text_; }
  int p() const { return p_; }

 private:
  // Constant for the whole visit: every edit keeps the text's length, which RunTextField relies on
  // when it copies the text back into the field's storage.
  int width() const { return static_cast<int>(text_.size()); }
  bool insert() const { return stops_.state().typing_mode == TypingMode::kInsert; }
  void Beep() { stops_.Beep(); }

  // Esc takes back what this visit changed; with nothing changed it leaves
  // the field backward.
  Outcome Escape() {
    // So after a change it takes two presses to leave: the first restores the text, the second
    // goes backward.
    if (!changed_) return Outcome::kBackward;
    text_ = entry_;
    changed_ = false;
    p_ = 0;
    return Outcome::kGoOn;
  }

  // The keys that move the cursor; false for any other key.
  bool MoveCursor(Key k) {
    const int w = width();
    switch (k) {
      case key::kRight:
        if (p_ < w)
          ++p_;
        else
          Beep();
        return true;
      case key::kLeft:
        if (p_ > 0)
          --p_;
        else
          Beep();
        return true;
      case key::kHome:
        p_ = 0;
        return true;
      case key::kEnd: {
        // Toggles between the last character and just after the text when
        // the text runs to the end of the field.
        int e = EndOfText(text_);
        // With "ABCDE" (w 5, e 5) End goes to 4, then 5, then 4 again; with "AB   " it goes to 2
        // each time. The max keeps a field of no width at 0.
        p_ = (p_ == w - 1 || e < w - 1) ? e : std::max(w - 1, 0);
        return true;
      }
      case key::kCtrlLeft:
        WordLeft();
        return true;
      case key::kCtrlRight:
        WordRight();
        return true;
      default:
        return false;
    }
  }

  // The keys that change the text or the typing mode; false for any other
  // key.
  bool Edit(Key k) {
    switch (k) {
      case key::kBackspace:
        Backspace();
        return true;
      case key::kDel:
        DeleteAtCursor();
        return true;
      // The mode is shared state and not part of the text, so changed_ stays as it is and Esc does
      // not undo the switch.
      case key::kIns: {
        TypingMode& mode = stops_.state().typing_mode;
        mode = insert() ? TypingMode::kOverwrite : TypingMode::kInsert;
        return true;
      }
      case key::kCtrlHome:
        p_ = 0;
        BlankFrom(0);
        return true;
      case key::kCtrlEnd:
        BlankFrom(p_);
        return true;
      default:
        return false;
    }
  }

  void Backspace() {
    if (p_ == 0) return;
    // Insert mode closes the gap, overwrite mode leaves a blank: with the cursor at 2, "ABC"
    // becomes "AC " or "A C".
    if (insert()) {
      RemoveAt(text_, p_ - 1);
    } else {
      text_[p_ - 1] = kBlank;
    }
    --p_;
    changed_ = true;
  }

  // Closes the gap in both typing modes, unlike Backspace.
  void DeleteAtCursor() {
    if (p_ == width()) {
      Beep();
      return;
    }
    RemoveAt(text_, p_);
    changed_ = true;
  }

  void TypeChar(char c) {
    const int w = width();
    // Also catches a field of no width, so back() below has a character to look at.
    if (p_ == w) {
      Beep();
      return;
    }
    if (insert()) {
      // A full field refuses the character rather than pushing its last one out.
      if (text_.back() != kBlank) {
        Beep();
        return;
      }
      // Dropping the last blank first keeps the length: B typed at 1 turns "AC  " into "ABC ". The
      // cursor is below w here, so the insert position still exists afterwards.
      text_.pop_back();
      text_.insert(text_.begin() + p_, c);
    } else {
      text_[p_] = c;
    }
    changed_ = true;
    ++p_;
  }

  // To the start of the next word, or just after the text when no word
  // follows; beeps when the cursor cannot move.
  void WordRight() {
    const int w = width();
    int q = p_;
    while (q < w && text_[q] != kBlank) ++q;
    while (q < w && text_[q] == kBlank) ++q;
    // No further word: in "AB CD " the cursor goes from 3 to 5. The max stops a cursor already
    // among the trailing blanks from jumping back.
    if (q == w) q = std::max(p_, EndOfText(text_));
    if (q == p_)
      Beep();
    else
      p_ = q;
  }

  // To the start of the word before the cursor (or of the one it is in).
  void WordLeft() {
    if (p_ == 0) {
      Beep();
      return;
    }
    while (p_ > 0 && text_[p_ - 1] == kBlank) --p_;
    while (p_ > 0 && text_[p_ - 1] != kBlank) --p_;
  }

  void BlankFrom(int from) {
    for (int i = from; i < width(); ++i) {
      // Only a real loss counts as a change, so blanking what is already blank leaves Esc free to
      // go backward.
      if (text_[i] != kBlank) {
        text_[i] = kBlank;
        changed_ = true;
      }
    }
  }

  // Must stay declared before text_: members are initialised in this order, and text_ moves from
  // the parameter that this one copies.
  const std::string entry_;
  std::string text_;
  // From 0 to width() inclusive; at width(), just after the last cell, typing and Del beep.
  int p_ = 0;
  bool changed_ = false;
  InputStops& stops_;
};

}  // namespace

// Takes the first free entry, marked by kNone. With no entry free the key is dropped without
// notice.
void TerminatingKeys::Add(Key k) {
  for (Key& entry : entries_) {
    if (entry == key::kNone) {
      entry = k;
      return;
    }
  }
}

// kNone marks free entries, so it has to be ruled out or it would match one of them.
bool TerminatingKeys::Contains(Key k) const {
  return k != key::kNone && std::find(entries_.begin(), entries_.end(), k) != entries_.end();
}

InputStops::InputStops(Grid& grid, KeySource& keys, FieldEntryState& state, int origin_row,
                       int origin_col)
    : grid_(grid), keys_(keys), state_(state), origin_row_(origin_row), origin_col_(origin_col) {}

// The count after adding is the new stop's own number, as for the other Add methods.
int InputStops::AddZeroWidth(int row, int col) {
  AddStop(Kind::kZeroWidth, row, col);
  return count();
}

// The span is not owned: the caller's storage must outlive the stops, and the entered text is
// written into it. A negative normal_attr means the colour is taken from the screen when the field
// is first shown.
int InputStops::AddTextField(int row, int col, std::span<char> value, int normal_attr) {
  Stop& s = AddStop(Kind::kTextField, row, col);
  s.value = value;
  s.normal_attr = normal_attr;
  return count();
}

int InputStops::AddPause(int row, int col) {
  AddStop(Kind::kPause, row, col);
  return count();
}

// Has no position of its own; run is handed this object when the stop is reached, and its result
// steers Enter.
int InputStops::AddCustom(CustomStop run) {
  AddStop(Kind::kCustom, 0, 0).custom = std::move(run);
  return count();
}

InputStops::Stop& InputStops::AddStop(Kind kind, int row, int col) {
  Stop& s = stops_.emplace_back();
  s.kind = kind;
  s.row = row;
  s.col = col;
  return s;
}

void InputStops::Open() {
  for (Stop& s : stops_) s.visited = false;
  current_ = 1;
  // 0 means no stop has run yet; Enter's clearing of jumped-over stops then begins at stop 1.
  current_number_ = 0;
  selection_pending_ = false;
  last_key_ = key::kNone;
  auto_completion_ = false;
}

void InputStops::ShowAll() {
  for (Stop& s : stops_) {
    if (s.kind != Kind::kTextField) continue;
    ShowField(s, std::string_view(s.value.data(), s.value.size()), false);
  }
}

// Goes from the screen to the fields, the opposite way to ShowAll.
void InputStops::CopyAllFields() {
  for (Stop& s : stops_) {
    if (s.kind != Kind::kTextField) continue;
    for (size_t i = 0; i < s.value.size(); ++i) {
      int col = ScreenCol(s) + static_cast<int>(i);
      // The part of a field beyond the right edge is not on the grid and keeps its old characters.
      if (col > kCols) break;
      s.value[i] = static_cast<char>(grid_.at(ScreenRow(s), col).ch);
    }
  }
}

void InputStops::Select(int n) {
  // The inner max gives clamp a valid range when there are no stops.
  n = std::clamp(n, 1, std::max(count(), 1));
  // Choosing the stop that ran last means the user is wanted there, so its waits must read real
  // keys again.
  if (n == current_number_) auto_completion_ = false;
  current_ = n;
  selection_pending_ = true;
}

void InputStops::StartAutoCompletion() {
  auto_completion_ = true;
  // Made-up Enters do not touch last_key_, so it stays kNone until a real key is read.
  last_key_ = key::kNone;
}

KeyWait InputStops::WaitKey() {
  if (auto_completion_) return KeyWait{key::kEnter, false};
  Key k = keys_.ReadKey();
  // The keypad's Enter is Enter to every stop.
  if (k == key::kKeypadEnter) k = key::kEnter;
  // Keeps the key really pressed, since a terminating key is passed on as Enter and could not be
  // told apart otherwise.
  last_key_ = k;
  if (state_.terminating_keys.Contains(k)) return KeyWait{key::kEnter, true};
  return KeyWait{k, false};
}

void InputStops::Enter() {
  if (stops_.empty()) return;
  // After the last stop current_ is one past the end, so a further call runs the last stop again.
  if (current_ > count()) current_ = count();
  if (selection_pending_) {
    // The stops a selection jumped over no longer count as visited.
    int lo = std::min(current_, current_number_);
    int hi = std::max(current_, current_number_);
    // Going from 2 to 5, or from 5 to 2, clears 3 and 4; the two ends keep their marks.
    for (int i = lo + 1; i < hi; ++i) stops_[i - 1].visited = false;
    selection_pending_ = false;
  }
  for (;;) {
    current_number_ = current_;
    Completion done = Run(stops_[current_ - 1]);
    if (done == Completion::kForward) {
      ++current_;
      // Auto-completion ends with the last stop, so a later call waits for the user again.
      if (current_ > count()) auto_completion_ = false;
      return;
    }
    // One stop back whether visited or not; stop 1 runs again.
    if (done == Completion::kToPreviousStop) {
      current_ = std::max(current_number_ - 1, 1);
      continue;
    }
    int target = 0;
    // Backward looks for the nearest earlier visited stop. Zero-width stops are never marked, so
    // they are passed over.
    for (int i = current_number_ - 1; i >= 1 && target == 0; --i) {
      if (stops_[i - 1].visited) target = i;
    }
    // With nothing visited before it, the way back ends at stop 1. If that one is zero-width it
    // completes at once, and Enter returns with current_ at 2.
    if (target == 0) {
      target = 1;
      if (current_number_ == 1) Beep();
    }
    current_ = target;
  }
}

Completion InputStops::Run(Stop& stop) {
  switch (stop.kind) {
    case Kind::kZeroWidth:
      return Completion::kForward;
    case Kind::kTextField:
      stop.visited = true;
      return RunTextField(stop);
    case Kind::kPause:
      stop.visited = true;
      return RunPause();
    case Kind::kCustom:
      stop.visited = true;
      return stop.custom(*this);
  }
  return Completion::kForward;
}

// Any key but Esc and Up goes on, terminating keys included, and auto-completion passes straight
// through.
Completion InputStops::RunPause() {
  KeyWait wait = WaitKey();
  if (wait.key == key::kEsc || wait.key == key::kUp) return Completion::kBackward;
  return Completion::kForward;
}

void InputStops::ShowField(Stop& stop, std::string_view text, bool editing) {
  const int row = ScreenRow(stop);
  const int col = ScreenCol(stop);
  // Looked up once and kept. It has to happen before the first highlighted drawing, or the editing
  // colour would be read back as the normal one.
  if (stop.normal_attr < 0) stop.normal_attr = grid_.at(row, std::min(col, kCols)).attr;
  const auto normal = static_cast<uint8_t>(stop.normal_attr);
  grid_.Put(row, col, text, editing ? FieldEditingAttr(normal) : normal);
}

Completion InputStops::RunTextField(Stop& stop) {
  FieldEditor editor(std::string(stop.value.data(), stop.value.size()), *this);

  // Highlight and cursor only while the user types into the field.
  auto draw = [&] {
    if (auto_completion_) return;
    ShowField(stop, editor.text(), true);
    grid_.cursor_row = ScreenRow(stop);
    // After the last character of a field that ends at the right edge, the cursor stays on the
    // last column.
    grid_.cursor_col = std::min(ScreenCol(stop) + editor.p(), kCols);
    grid_.cursor_visible = true;
    grid_.cursor_shape =
        state_.typing_mode == TypingMode::kInsert ? CursorShape::kBlock : CursorShape::kUnderline;
  };

  draw();
  Completion done;
  for (;;) {
    KeyWait wait = WaitKey();
    FieldEditor::Outcome outcome = editor.Handle(wait.key);
    if (outcome == FieldEditor::Outcome::kForward) {
      std::string text = editor.text();
      std::copy(text.begin(), text.end(), stop.value.begin());
      // A terminating key keeps the text where it was typed, Enter moves it left: "  AB " is
      // stored as it is or as "AB   ".
      if (!wait.terminating) {
        LeftJustify(text);
        std::copy(text.begin(), text.end(), stop.value.begin());
      }
      done = Completion::kForward;
      break;
    }
    if (outcome == FieldEditor::Outcome::kBackward) {
      done = Completion::kBackward;
      break;
    }
    draw();
  }
  // Drawn from the storage, not the editor, so leaving backward shows the old value again.
  ShowField(stop, std::string_view(stop.value.data(), stop.value.size()), false);
  grid_.cursor_visible = false;
  return done;
}

}  // namespace kostep::screen
