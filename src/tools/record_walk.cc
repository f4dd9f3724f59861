// Walking the live records of the BBS file: in key order through the file
// operations, or straight through the slots.
#include "tools/record_walk.h"

#include <string>

#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/keyed_file.h"
#include "tools/report.h"

namespace kostep::tools {

using storage::BbsDeclaration;
using storage::KeyedFile;

bool IsBlankKeyRecord(std::span<const uint8_t> record) {
  const storage::FileDecl& decl = BbsDeclaration();
  // Asked of every record after a walk in key order: the key value is made
  // on the stack by the key's encoder.
  static const storage::KeyEncoder encoder(decl, 0);
  uint8_t key[256];
  const auto length = static_cast<size_t>(encoder.length());
  if (length > sizeof key) return storage::IsBlankKey(decl, 0, storage::EncodeKey(decl, 0, record));
  encoder.Encode(record, key);
  return storage::IsBlankKey(decl, 0, std::span<const uint8_t>(key, length));
}

bool ForEachRecord(const ToolContext& ctx, Order order, const RecordFn& fn) {
  const storage::FileDecl& decl = BbsDeclaration();
  if (order == Order::kRecord) {
    const std::string data_path = storage::DataFilePath(decl, ctx.directory);
    // Record order needs no key file: read the slots straight through.
    storage::DataFile data(decl, data_path, ctx.owner, *ctx.fs, *ctx.clock);
    const int code = data.Open(platform::OpenMode::kReadOnlyShared).code();
    if (code != 0 && code != storage::kFileOpenedReadOnly) {
      ReportOpenFailure(ctx, code, Access::kRead);
      return false;
    }
    data.Scan([&](uint32_t recno, uint8_t status, std::span<const uint8_t> bytes) {
      if ((status & storage::kSlotDeleted) == 0) fn(recno, bytes, false);
    });
    data.Close();
    return true;
  }
  // Key order: the file operations' own walk (which passes over entries a
  // stale key file may hold); then the records the key leaves out.
  KeyedFile file(decl, ctx.directory, ctx.owner, *ctx.fs, *ctx.clock);
  file.Open(storage::OpenOptions{.read_only = true});
  const int code = file.status().code();
  if (code != 0 && code != storage::kFileOpenedReadOnly) {
    ReportOpenFailure(ctx, code, Access::kRead);
    return false;
  }
  // Reading past the last record ends the walk with "RECORD NOT AVAILABLE".
  for (file.Set(0), file.Next(); file.status().ok(); file.Next())
    fn(file.Pointer(), std::span<const uint8_t>(file.record()), true);
  file.data_file()->Scan([&](uint32_t recno, uint8_t status, std::span<const uint8_t> bytes) {
    if ((status & storage::kSlotDeleted) == 0 && IsBlankKeyRecord(bytes)) fn(recno, bytes, false);
  });
  file.Close();
  return true;
}

}  // namespace kostep::tools
