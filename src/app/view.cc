// VIEW: the browse's start, key loop, list step and page steps.
#include "app/view.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/browse_screen.h"
#include "app/procedures.h"
#include "screen/field_entry.h"
#include "screen/key.h"
#include "screen/list_stop.h"
#include "storage/errors.h"

namespace kostep::app {
namespace {

using screen::Key;
namespace key = screen::key;

static_assert(PAGE_ROWS == kListRows);
static_assert(PAGE_ROWS == screen::ListStop::kListRows);

// The input stops of the browse screen, by number.
enum BrowseStop : int { kExitStop = 1, kSearchStop = 2, kListStop = 3 };

// The size factor for caching the key before the first page.
constexpr double kKeyCacheFactor = 0.25;

template <size_t N>
std::string_view Text(const std::array<char, N>& a) {
  return {a.data(), N};
}

template <size_t N>
void CopyField(std::array<char, N>& to, std::span<const char> from) {
  std::copy_n(from.begin(), std::min(N, from.size()), to.begin());
}

// A character key that goes into the search text (Shift-Space types a
// blank like Space).
bool IsSearchCharacter(Key k) {
  const int c = key::TypedCharacter(k);
  return c >= 32 && c <= 254;
}
// A key that edits the search text.
bool IsTypingKey(Key k) { return IsSearchCharacter(k) || k == key::kBackspace; }

class Browse {
 public:
  explicit Browse(Program& program)
      : p_(program),
        v_(ViewLocals(program)),
        file_(program.bbs),
        grid_(program.grid()),
        stops_(grid_, program.keys, program.field_entry) {}

  void Run();

 private:
  // --- file operations ---
  // A failure the browse does not handle ends the program.
  void CheckFile(const char* operation) {
    if (!file_.status().ok()) Fatal(operation);
  }
  // Reading past an end reads nothing and is no error for the browse.
  // Returns true when the read read a record.
  bool CheckRead(const char* operation) {
    const int code = file_.status().code();
    if (code == storage::kOk) return true;
    if (code != storage::kRecordNotAvailable) Fatal(operation);
    return false;
  }
  [[noreturn]] void Fatal(const char* operation) {
    throw storage::FatalError(file_.status().code(), std::string("ERROR IN ") + operation,
                              file_.data_path());
  }
  const platform::Clock& clock() const {
    return v_.clock != nullptr ? *v_.clock : platform::SystemClock();
  }
  void CallUpdateForm() {
    if (v_.update_form) {
      v_.update_form(p_);
    } else {
      Call(p_, "U_VIEW");
    }
  }

  // --- the key loop ---
  // Returns false when the browse ends.
  bool Pass();
  // The list completed with k: the search text, the search, then ListKey.
  void ListStep(Key k);
  // The search text changed by k (typed, erased or emptied), shown, and
  // put into PHONE of the record buffer.
  void EditSearchText(Key k);
  // What k does after the search: add, change, delete, scroll or page.
  void ListKey(Key k);
  void OfferAdd();
  void Search();
  void PlaceSearchCursor() { p_.screen.PlaceCursor(kSearchRow, kSearchCol + v_.SEARCH_LENGTH); }
  void ClearSearchText() {
    v_.SEARCH_TEXT.fill(' ');
    v_.SEARCH_LENGTH = 0;
    WriteSearchText(grid_, Text(v_.SEARCH_TEXT));
  }

  // --- the page ---
  PageEntry EntryFromBuffer() {
    PageEntry e;
    CopyField(e.PHONE, p_.record.PHONE());
    CopyField(e.STATE, p_.record.STATE());
    CopyField(e.CITY, p_.record.CITY());
    CopyField(e.SYSOP, p_.record.SYSOP());
    CopyField(e.NAME, p_.record.NAME());
    e.RECORD_POINTER = file_.Pointer();
    return e;
  }
  void WriteEntry(int n, const PageEntry& e) {
    WriteListRow(grid_, n, Text(e.PHONE), Text(e.STATE), Text(e.CITY), Text(e.SYSOP), Text(e.NAME));
  }
  // Copies an entry's key fields into the record buffer and positions the
  // file on its record.
  void SetOnEntry(const PageEntry& e) {
    p_.record.Assign(kPhone, Text(e.PHONE));
    p_.record.Assign(kState, Text(e.STATE));
    file_.SetByValueAndRecord(kBbsKey, e.RECORD_POINTER);
    CheckFile("SET");
  }

  void READ_ONE_AFTER();
  void READ_ONE_BEFORE();
  void POSITION_AFTER_PAGE();
  void POSITION_BEFORE_PAGE();
  void LOAD_TOP_PAGE();
  void LOAD_BOTTOM_PAGE();
  void LOAD_PAGE_FORWARD();
  void LOAD_PAGE_BACKWARD();
  void SHOW_PAGE();
  void LOCATE_RECORD();
  void RELOAD_PAGE();
  bool FETCH_SELECTED();

  Program& p_;
  ViewVariables& v_;
  storage::KeyedFile& file_;
  screen::Grid& grid_;
  screen::InputStops stops_;
};

void Browse::Run() {
  OpenBrowseScreen(grid_);
  v_.SEARCH_TEXT.fill(' ');
  v_.SEARCH_LENGTH = 0;
  WriteSearchText(grid_, Text(v_.SEARCH_TEXT));
  stops_.AddZeroWidth(kStopRow, kStopCol);  // exit stop
  stops_.AddZeroWidth(kStopRow, kStopCol);  // search stop
  screen::AddListStop(stops_, v_.CURRENT_ROW);
  stops_.Open();

  v_.CURRENT_ROW = 1;
  v_.HAS_ENTRIES = true;
  v_.TARGET_POINTER = 0;
  v_.READ_OK = false;
  file_.Cache(kBbsKey, kKeyCacheFactor);
  CheckFile("CACHE");
  LOAD_TOP_PAGE();

  while (Pass()) {
  }
  v_.PAGE_TABLE.clear();
}

bool Browse::Pass() {
  WriteBrowseDate(grid_, clock().Now());
  screen::TerminatingKeys& terminating = p_.field_entry.terminating_keys;
  terminating.Clear();
  terminating.Add(key::kCtrlEsc);
  terminating.Add(key::kCtrlEnter);

  stops_.Enter();
  const Key k = stops_.last_key();
  if (k == key::kCtrlEsc) return false;

  switch (stops_.current_stop_number()) {
    case kExitStop:
      // The search stop is current next.
      return k != key::kEsc && v_.HAS_ENTRIES;
    case kSearchStop:
      if (k == key::kEsc) {
        stops_.Select(kExitStop);
        ClearSearchText();
        p_.screen.HideCursor();
      } else {
        // The list is current next; the old text stays on the screen until
        // the next character replaces it.
        v_.SEARCH_LENGTH = 0;
        PlaceSearchCursor();
      }
      return true;
    case kListStop:
      ListStep(k);
      return true;
    default:
      return true;
  }
}

void Browse::ListStep(Key k) {
  if (v_.PAGE_TABLE.empty()) {
    OfferAdd();
    return;
  }

  EditSearchText(k);

  // Fast typing: more typing keys waiting cost one search, not one each.
  // Only a typing key waits for the next one; any other key acts now, so a
  // quick Del, Enter or PgDn before typing is never lost.
  if (IsTypingKey(k)) {
    if (std::optional<Key> waiting = p_.keys.PeekKey(); waiting && IsTypingKey(*waiting)) return;
  }

  if (v_.SEARCH_LENGTH > 0) Search();
  ListKey(k);
}

void Browse::EditSearchText(Key k) {
  if (IsSearchCharacter(k)) {
    if (v_.SEARCH_LENGTH < kSearchWidth) {
      std::fill(v_.SEARCH_TEXT.begin() + v_.SEARCH_LENGTH, v_.SEARCH_TEXT.end(), ' ');
      v_.SEARCH_TEXT[v_.SEARCH_LENGTH] = static_cast<char>(key::TypedCharacter(k));
      ++v_.SEARCH_LENGTH;
    }
  } else if (k == key::kBackspace) {
    if (v_.SEARCH_LENGTH > 0) {
      --v_.SEARCH_LENGTH;
      std::fill(v_.SEARCH_TEXT.begin() + v_.SEARCH_LENGTH, v_.SEARCH_TEXT.end(), ' ');
    }
  } else {
    v_.SEARCH_TEXT.fill(' ');
    v_.SEARCH_LENGTH = 0;
  }
  WriteSearchText(grid_, Text(v_.SEARCH_TEXT));
  PlaceSearchCursor();
  p_.record.Assign(kPhone, Text(v_.SEARCH_TEXT));
}

void Browse::ListKey(Key k) {
  switch (k) {
    case key::kIns:
      p_.record.Clear();
      p_.ACTION = kAdd;
      file_.Get(0);  // no current record for the add
      CallUpdateForm();
      if (p_.ACTION == kNoAction) {
        v_.TARGET_POINTER = file_.Pointer();
        LOCATE_RECORD();
      }
      break;
    case key::kEnter:
    case key::kCtrlEnter:
      if (!FETCH_SELECTED()) {
        v_.TARGET_POINTER = file_.Pointer();
        LOCATE_RECORD();
        break;
      }
      p_.ACTION = kChange;
      CallUpdateForm();
      if (p_.ACTION == kNoAction) {
        v_.TARGET_POINTER = file_.Pointer();
        LOCATE_RECORD();
      }
      break;
    case key::kDel:
      if (!FETCH_SELECTED()) break;
      p_.ACTION = kDelete;
      CallUpdateForm();
      if (p_.ACTION == kNoAction) {
        const int row = v_.CURRENT_ROW;
        RELOAD_PAGE();
        v_.CURRENT_ROW = row;
      }
      break;
    case key::kDown:
      POSITION_AFTER_PAGE();
      READ_ONE_AFTER();
      if (v_.READ_OK) {
        ScrollListUp(grid_);
        WriteEntry(v_.CURRENT_ROW, v_.PAGE_TABLE.back());
      }
      break;
    case key::kUp:
      POSITION_BEFORE_PAGE();
      READ_ONE_BEFORE();
      if (v_.READ_OK) {
        ScrollListDown(grid_);
        WriteEntry(v_.CURRENT_ROW, v_.PAGE_TABLE.front());
      }
      break;
    case key::kPgDn:
      POSITION_AFTER_PAGE();
      LOAD_PAGE_FORWARD();
      break;
    case key::kPgUp:
      POSITION_BEFORE_PAGE();
      LOAD_PAGE_BACKWARD();
      break;
    case key::kCtrlPgDn:
      LOAD_BOTTOM_PAGE();
      v_.CURRENT_ROW = static_cast<int>(v_.PAGE_TABLE.size());
      break;
    case key::kCtrlPgUp:
      LOAD_TOP_PAGE();
      v_.CURRENT_ROW = 1;
      break;
    default:
      break;
  }
}

// The page is empty: the add form is offered; if the file stays empty the
// browse ends through the exit stop.
void Browse::OfferAdd() {
  p_.record.Clear();
  p_.ACTION = kAdd;
  file_.Get(0);
  CallUpdateForm();
  v_.TARGET_POINTER = file_.Pointer();
  LOAD_TOP_PAGE();
  if (v_.PAGE_TABLE.empty()) {
    v_.HAS_ENTRIES = false;
    stops_.Select(kExitStop);
  }
}

// The first record at or after the typed text (with the buffer's STATE),
// or the last record when none is; the page starts with it.
void Browse::Search() {
  p_.record.Assign(kPhone, Text(v_.SEARCH_TEXT));
  file_.SetByValue(kBbsKey);
  CheckFile("SET");
  file_.Next();
  bool found = CheckRead("NEXT");
  if (!found) {
    file_.Set(kBbsKey);
    CheckFile("SET");
    file_.Previous();
    found = CheckRead("PREVIOUS");
  }
  v_.TARGET_POINTER = found ? file_.Pointer() : 0;
  if (found) {
    file_.Skip(-1);
    CheckRead("SKIP");
  }
  v_.PAGE_TABLE.clear();
  LOAD_PAGE_FORWARD();
}

void Browse::READ_ONE_AFTER() {
  v_.READ_OK = false;
  if (file_.Eof()) return;
  file_.Next();
  // A NEXT that finds nothing reads nothing, EOF flag or not: the buffer
  // then holds no record to make an entry of.
  if (!CheckRead("NEXT")) return;
  v_.READ_OK = true;
  v_.PAGE_TABLE.push_back(EntryFromBuffer());
  if (v_.PAGE_TABLE.size() > PAGE_ROWS) v_.PAGE_TABLE.erase(v_.PAGE_TABLE.begin());
}

void Browse::READ_ONE_BEFORE() {
  v_.READ_OK = false;
  if (file_.Bof()) return;
  file_.Previous();
  if (!CheckRead("PREVIOUS")) return;
  v_.READ_OK = true;
  v_.PAGE_TABLE.insert(v_.PAGE_TABLE.begin(), EntryFromBuffer());
  if (v_.PAGE_TABLE.size() > PAGE_ROWS) v_.PAGE_TABLE.pop_back();
}

// Rereads the page's last record, so that the next NEXT reads the one after.
void Browse::POSITION_AFTER_PAGE() {
  if (v_.PAGE_TABLE.empty()) return;
  SetOnEntry(v_.PAGE_TABLE.back());
  file_.Next();
  CheckRead("NEXT");
}

void Browse::POSITION_BEFORE_PAGE() {
  if (v_.PAGE_TABLE.empty()) return;
  SetOnEntry(v_.PAGE_TABLE.front());
  file_.Previous();
  CheckRead("PREVIOUS");
}

void Browse::LOAD_TOP_PAGE() {
  BlankListArea(grid_);
  v_.PAGE_TABLE.clear();
  file_.Set(kBbsKey);
  CheckFile("SET");
  for (int i = 0; i < PAGE_ROWS; ++i) {
    READ_ONE_AFTER();
    if (!v_.READ_OK) break;
  }
  v_.CURRENT_ROW = 1;
  SHOW_PAGE();
}

void Browse::LOAD_BOTTOM_PAGE() {
  const int row = v_.CURRENT_ROW;
  BlankListArea(grid_);
  v_.PAGE_TABLE.clear();
  file_.Set(kBbsKey);
  CheckFile("SET");
  for (int i = 0; i < PAGE_ROWS; ++i) {
    READ_ONE_BEFORE();
    if (!v_.READ_OK) break;
  }
  v_.CURRENT_ROW = row;
  SHOW_PAGE();
}

void Browse::LOAD_PAGE_FORWARD() {
  const bool started_empty = v_.PAGE_TABLE.empty();
  for (int i = 0; i < PAGE_ROWS; ++i) {
    READ_ONE_AFTER();
    if (v_.READ_OK) continue;
    if (started_empty) {
      LOAD_BOTTOM_PAGE();
      return;
    }
    break;
  }
  SHOW_PAGE();
}

void Browse::LOAD_PAGE_BACKWARD() {
  for (int i = 0; i < PAGE_ROWS; ++i) {
    READ_ONE_BEFORE();
    if (!v_.READ_OK) break;
  }
  SHOW_PAGE();
}

void Browse::SHOW_PAGE() {
  int row = v_.CURRENT_ROW;
  for (int n = 1; n <= static_cast<int>(v_.PAGE_TABLE.size()); ++n) {
    const PageEntry& e = v_.PAGE_TABLE[n - 1];
    WriteEntry(n, e);
    if (e.RECORD_POINTER == v_.TARGET_POINTER) row = n;
  }
  v_.CURRENT_ROW = row;
  v_.TARGET_POINTER = 0;
  p_.record.Clear();
}

// The page starting with the record TARGET_POINTER (or, with 0, the first
// at or after the buffer's key value), the bar on it.
void Browse::LOCATE_RECORD() {
  file_.SetByValueAndRecord(kBbsKey, v_.TARGET_POINTER);
  CheckFile("SET");
  if (v_.TARGET_POINTER == 0) {
    file_.Next();
    if (CheckRead("NEXT")) {
      v_.TARGET_POINTER = file_.Pointer();
      file_.Skip(-1);
      CheckRead("SKIP");
    }
  }
  v_.PAGE_TABLE.clear();
  LOAD_PAGE_FORWARD();
}

// The page read again from its first record, after a delete.
void Browse::RELOAD_PAGE() {
  if (v_.PAGE_TABLE.empty()) {
    LOAD_TOP_PAGE();
    return;
  }
  SetOnEntry(v_.PAGE_TABLE.front());
  v_.PAGE_TABLE.clear();
  LOAD_PAGE_FORWARD();
}

// Reads the record under the bar into the buffer; false when it cannot be
// read. A row without an entry reads as record 0, which never exists.
bool Browse::FETCH_SELECTED() {
  const int n = v_.CURRENT_ROW;
  const bool on_entry = n >= 1 && n <= static_cast<int>(v_.PAGE_TABLE.size());
  file_.Get(on_entry ? v_.PAGE_TABLE[n - 1].RECORD_POINTER : 0);
  return file_.status().ok();
}

}  // namespace

ViewVariables& ViewLocals(Program& program) { return program.Locals<ViewVariables>("VIEW"); }

void VIEW(Program& program) {
  Browse browse(program);
  browse.Run();
}

}  // namespace kostep::app
