// File declarations: the record's fields, the keys with their components
// and flags, and the file's attributes. A declaration drives every
// operation of the file layer (key values: key_codec.h); BbsDeclaration()
// is the program's one file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kostep::storage {

enum class FieldType : uint8_t {
  kText,     // fixed-width, blank padded
  kByte,     // unsigned byte
  kShort,    // 16-bit signed, little-endian in the record
  kLong,     // 32-bit signed, little-endian in the record
  kReal,     // 8-byte IEEE double, little-endian in the record
  kDecimal,  // packed decimal, width bytes as stored
};

struct FieldDecl {
  std::string name;
  FieldType type = FieldType::kText;
  uint16_t offset = 0;
  uint16_t width = 0;
};

// Key flag bits; stored on disk in the key file header and the data file's
// key descriptor.
inline constexpr uint8_t kKeyIsIndex = 0x01;
inline constexpr uint8_t kKeyDuplicates = 0x10;
inline constexpr uint8_t kKeyUpperCase = 0x20;
inline constexpr uint8_t kKeyBlanksIndexed = 0x40;

struct KeyDecl {
  std::string name;
  std::vector<int> components;  // indexes into FileDecl::fields, in order
  uint8_t flags = 0;
};

// Data file attribute bits; stored on disk in the header's attribute word.
inline constexpr uint16_t kAttrLocked = 0x0001;
inline constexpr uint16_t kAttrOwned = 0x0002;
inline constexpr uint16_t kAttrEnciphered = 0x0004;
inline constexpr uint16_t kAttrMemo = 0x0008;
inline constexpr uint16_t kAttrRefused = 0x0010;
inline constexpr uint16_t kAttrReclaim = 0x0020;
inline constexpr uint16_t kAttr40 = 0x0040;
inline constexpr uint16_t kAttr80 = 0x0080;

struct FileDecl {
  std::string data_name;     // "BBS.DAT"
  std::string prefix;        // "BBS" (3 chars, header offset 61)
  std::string record_label;  // "RECORD" (12 chars, header offset 37)
  uint16_t attributes = 0;   // 0x0066 for BBS
  uint16_t record_size = 0;  // record bytes without the 5-byte slot prefix
  std::vector<FieldDecl> fields;
  std::vector<KeyDecl> keys;

  // Sum of the component widths of key k.
  int KeyLength(int k) const;
  // "BBS.K01" for key 0 (ordinal 1, two base-36 digits).
  std::string KeyFileName(int k) const;
};

// A path with its extension replaced, or added when it has none
// ("BBS.DAT" -> "BBS.LOG", "BBS.K01" -> "BBS.KTP").
std::string WithExtension(const std::string& path, const std::string& ext);
// The last component of a path ("dir/BBS.K01" -> "BBS.K01").
std::string BaseName(const std::string& path);

// Where the data file and key file k of decl live in directory ("" for the
// current directory): the one place the program's file paths are made.
std::string DataFilePath(const FileDecl& decl, const std::string& directory);
std::string KeyFilePath(const FileDecl& decl, const std::string& directory, int k);

// The BBS record, field by field: name, offset and width in the record
// (every field text, blank padded). The one place the record's layout is
// written: the declaration, the program's record and page, the browse's
// list cells and bbsfile's options derive from it.
struct RecordField {
  std::string_view name;
  uint16_t offset;
  uint16_t width;
};
inline constexpr std::array<RecordField, 7> kBbsFields = {{
    {"PHONE", 0, 13},
    {"STATE", 13, 3},
    {"CITY", 16, 13},
    {"SYSOP", 29, 16},
    {"FIELD5", 45, 9},
    {"FIELD6", 54, 3},
    {"NAME", 57, 28},
}};
// Positions in kBbsFields, which are the field numbers of the declaration.
enum BbsFieldNumber : int {
  kBbsPhone,
  kBbsState,
  kBbsCity,
  kBbsSysop,
  kBbsField5,
  kBbsField6,
  kBbsName,
};
inline constexpr uint16_t kBbsRecordSize = kBbsFields.back().offset + kBbsFields.back().width;

// True when each field starts where the one before it ends.
constexpr bool FieldsFollowEachOther(std::span<const RecordField> fields) {
  for (size_t i = 1; i < fields.size(); ++i)
    if (fields[i].offset != fields[i - 1].offset + fields[i - 1].width) return false;
  return fields.empty() || fields.front().offset == 0;
}
static_assert(FieldsFollowEachOther(kBbsFields));
static_assert(kBbsRecordSize == 85, "the BBS record is 85 bytes on disk");

// The BBS file: the fields of kBbsFields (85 bytes); one key PHONE+STATE,
// duplicates, upper-cased.
const FileDecl& BbsDeclaration();

}  // namespace kostep::storage
