// The BBS file's record fields, the globals ACTION and MESSAGE, and the
// Program: everything the procedures share for the whole run.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "screen/field_entry.h"
#include "screen/grid.h"
#include "screen/key_source.h"
#include "screen/screen.h"
#include "storage/keyed_file.h"

namespace kostep::app {

// The program's version text (stop box title, --version).
inline constexpr std::string_view kVersion = "1.0";

// A text field of the BBS record: its offset and width in the 85-byte buffer.
struct BbsField {
  int offset;
  int width;
};

// Field f of the record, from the storage layer's field table.
constexpr BbsField FieldOf(storage::BbsFieldNumber f) {
  return {storage::kBbsFields[f].offset, storage::kBbsFields[f].width};
}
inline constexpr BbsField kPhone = FieldOf(storage::kBbsPhone);
inline constexpr BbsField kState = FieldOf(storage::kBbsState);
inline constexpr BbsField kCity = FieldOf(storage::kBbsCity);
inline constexpr BbsField kSysop = FieldOf(storage::kBbsSysop);
inline constexpr BbsField kField5 = FieldOf(storage::kBbsField5);
inline constexpr BbsField kField6 = FieldOf(storage::kBbsField6);
inline constexpr BbsField kName = FieldOf(storage::kBbsName);
inline constexpr int kRecordSize = storage::kBbsRecordSize;

// The key of BBS (PHONE then STATE): key number 0 of the file.
inline constexpr int kBbsKey = 0;
// Width of MESSAGE.
inline constexpr int kMessageWidth = 30;

// The requests ACTION carries from the browse to the update form.
enum Action : int16_t { kNoAction = 0, kAdd = 1, kChange = 2, kDelete = 3 };

// The one record buffer of BBS seen field by field. The spans point into
// the file's buffer, so a text field may edit them directly.
class BbsRecord {
 public:
  explicit BbsRecord(storage::KeyedFile& file) : file_(file) {}

  std::span<char> Field(BbsField f) {
    return {reinterpret_cast<char*>(file_.record().data()) + f.offset,
            static_cast<size_t>(f.width)};
  }
  std::span<char> PHONE() { return Field(kPhone); }
  std::span<char> STATE() { return Field(kState); }
  std::span<char> CITY() { return Field(kCity); }
  std::span<char> SYSOP() { return Field(kSysop); }
  std::span<char> FIELD5() { return Field(kField5); }
  std::span<char> FIELD6() { return Field(kField6); }
  std::span<char> NAME() { return Field(kName); }

  // The field's characters as they stand (width characters, blanks kept).
  std::string Text(BbsField f) const;
  // Stores text in the field, padded with blanks or cut to its width.
  void Assign(BbsField f, std::string_view text);
  // Every field blank.
  void Clear() { file_.ClearRecord(); }

 private:
  storage::KeyedFile& file_;
};

// What the procedures share: the BBS file with its record buffer, the
// screen with the colour setting, the keys, the globals, and the settings
// of the run. Procedures take it as their one argument.
struct Program {
  // keys: the source the procedures read (with Ctrl-Break checking);
  // raw_keys: the plain source under it, which the stop box reads. Tests
  // give the same ScriptedKeys for both.
  // clock: today's date for the screens and the fatal report.
  Program(storage::KeyedFile& bbs_file, screen::Grid& grid, screen::KeySource& keys,
          screen::KeySource& raw_keys, const platform::Clock& clock = platform::SystemClock());
  Program(storage::KeyedFile& bbs_file, screen::Grid& grid, screen::KeySource& keys)
      : Program(bbs_file, grid, keys, keys) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  storage::KeyedFile& bbs;  // the BBS file (ERRORCODE: bbs.error_code())
  BbsRecord record;         // its one record buffer, by field
  screen::Screen screen;    // the colour setting over the grid
  screen::KeySource& keys;
  screen::KeySource& raw_keys;
  const platform::Clock& clock;
  std::string version{kVersion};
  // Where the fatal error report is appended (empty: nowhere).
  std::filesystem::path dump_path;

  // ACTION: 1 add, 2 change, 3 delete, 0 none pending or carried out
  // (the values of Action).
  int16_t ACTION = kNoAction;
  // MESSAGE: always kMessageWidth characters, blank padded.
  std::string MESSAGE = std::string(kMessageWidth, ' ');
  void SetMessage(std::string_view text);

  // The typing mode and the terminating keys: program-wide, as last set.
  screen::FieldEntryState field_entry;

  screen::Grid& grid() { return screen.grid(); }

  // Stop with a message: the stop box quoting message. Returns when the
  // user continues; throws screen::ProgramExit{0} when the user quits.
  void Stop(std::string_view message);

  // A procedure's own variables, allocated once for the run and kept from
  // one call to the next: Locals<ViewVars>("VIEW") gives the same object
  // every time (value-initialised on first use).
  template <class T>
  T& Locals(const std::string& procedure) {
    std::any& slot = locals_[procedure];
    if (!slot.has_value()) slot.emplace<T>();
    return std::any_cast<T&>(slot);
  }

 private:
  std::map<std::string, std::any> locals_;
};

}  // namespace kostep::app
