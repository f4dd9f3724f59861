// The BBS declaration and the file paths of a declaration.
#include "storage/declaration.h"

namespace kostep::storage {

// Derives lengths, file names and paths from a declaration, and builds the BBS one. A key file's
// path runs from KeyFilePath through KeyFileName, which swaps the extension of data_name and adds
// two digits, to JoinPath, which puts the directory in front. Key numbers count from 0, and one
// outside the declared keys throws from at().
int FileDecl::KeyLength(int k) const {
  int n = 0;
  for (int c : keys.at(k).components) n += fields.at(c).width;
  return n;
}

std::string WithExtension(const std::string& path, const std::string& ext) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory, so "a.b/BBS" gains the extension instead
  // of being cut. The npos test matters because npos exceeds every dot position: without it
  // "BBS.DAT" would count as having no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
  return path.substr(0, dot) + ext;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FileDecl::KeyFileName(int k) const {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const int ordinal = k + 1;
  const bool index = (keys.at(k).flags & kKeyIsIndex) != 0;
  std::string base = WithExtension(data_name, index ? ".I" : ".K");
  // Key 35 has ordinal 36, giving "10".
  base += kDigits[(ordinal / 36) % 36];
  base += kDigits[ordinal % 36];
  return base;
}

namespace {

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::string DataFilePath(const FileDecl& decl, const std::string& directory) {
  return JoinPath(directory, decl.data_name);
}

std::string KeyFilePath(const FileDecl& decl, const std::string& directory, int k) {
  return JoinPath(directory, decl.KeyFileName(k));
}

const FileDecl& BbsDeclaration() {
  static const FileDecl decl = [] {
    FileDecl d;
    d.data_name = "BBS.DAT";
    d.prefix = "BBS";
    d.record_label = "RECORD      ";
    d.attributes = kAttrOwned | kAttrEnciphered | kAttrReclaim | kAttr40;  // 0x0066
    d.record_size = kBbsRecordSize;
    for (const RecordField& f : kBbsFields)
      d.fields.push_back({std::string(f.name), FieldType::kText, f.offset, f.width});
    // Components index d.fields, so the fields must be pushed in kBbsFields order. This key is 13
    // + 3 = 16 bytes long.
    d.keys = {{"PHONE_STATE",
               {kBbsPhone, kBbsState},
               static_cast<uint8_t>(kKeyDuplicates | kKeyUpperCase)}};
    return d;
  }();
  return decl;
}

}  // namespace kostep::storage
