// The reading commands' copy of the pair (see reading.h).
#include "tools/reading.h"

#include <memory>
#include <ostream>

#include "storage/declaration.h"
#include "storage/format.h"
#include "storage/pair_snapshot.h"
#include "tools/report.h"

namespace kostep::tools {

// Decides how a reading command sees the data and key files. WithPairReader adds up their sizes
// through PairBytes, then either runs the command's function on the caller's own context or hands
// it to WithPairSnapshot, which puts a copy in place of the file system. When no copy can be
// taken, an error line is written and kExitFailed returned without running the function.
// DataHeadBetweenChanges stands apart and reads just the data file's header.
int WithPairSnapshot(const ToolContext& ctx, const std::function<int(const ToolContext&)>& fn,
                     bool heads_only) {
  const storage::FileDecl& decl = storage::BbsDeclaration();
  const std::string data_path = storage::DataFilePath(decl, ctx.directory);
  storage::PairSnapshot snapshot;
  const auto extent =
      heads_only ? storage::PairSnapshot::Extent::kHeads : storage::PairSnapshot::Extent::kWhole;
  const storage::PairSnapshot::Outcome taken = snapshot.Take(
      *ctx.fs, data_path, {storage::KeyFilePath(decl, ctx.directory, 0)}, *ctx.clock, extent);
  if (taken == storage::PairSnapshot::Outcome::kBeingChanged) {
    *ctx.err << "bbsfile: " << Shown(data_path)
             << ": the list is being changed by another program and cannot be read whole here "
                "(this file system has no locks); try again\n";
    return kExitFailed;
  }
  if (taken == storage::PairSnapshot::Outcome::kHeldTooLong) {
    *ctx.err << "bbsfile: " << Shown(data_path)
             << ": the list is being changed by another program; try again when it is done\n";
    return kExitFailed;
  }
  // The command keeps using the same paths, but they now lead into the copy. The snapshot lives in
  // this call, so fn must not keep the context.
  ToolContext reading = ctx;
  reading.origin_fs = &Origin(ctx);
  reading.fs = &snapshot;
  return fn(reading);
}

uint64_t PairBytes(const ToolContext& ctx) {
  const storage::FileDecl& decl = storage::BbsDeclaration();
  uint64_t size = 0;
  for (const std::string& path :
       {storage::DataFilePath(decl, ctx.directory), storage::KeyFilePath(decl, ctx.directory, 0)}) {
    int error = 0;
    if (const auto f = ctx.fs->Open(path, platform::OpenMode::kReadOnlyShared, &error)) {
      const int64_t n = f->Size();
      if (n > 0) size += static_cast<uint64_t>(n);
    }
  }
  return size;
}

int WithPairReader(const ToolContext& ctx, const std::function<int(const ToolContext&)>& fn) {
  // The limit itself still counts as small: 33,554,432 bytes are copied, one more is read in
  // place.
  if (PairBytes(ctx) <= kCopyLimitBytes) return WithPairSnapshot(ctx, fn);
  return fn(ctx);
}

std::optional<std::vector<uint8_t>> DataHeadBetweenChanges(const ToolContext& ctx) {
  int error = 0;
  const std::unique_ptr<platform::File> data =
      ctx.fs->Open(storage::DataFilePath(storage::BbsDeclaration(), ctx.directory),
                   platform::OpenMode::kReadOnlyShared, &error);
  if (!data || data->LockHeaderWithin(storage::PairSnapshot::kLockWaitMs) != 0) return std::nullopt;
  std::vector<uint8_t> head(storage::kDataHeaderSize);
  const platform::IoResult r = data->ReadAt(0, head.data(), head.size());
  // Released before the error test, so both ways out below leave the header unlocked.
  data->UnlockHeader();
  if (r.error != 0) return std::nullopt;
  // A short file gives a short vector, not one filled up with zeros.
  head.resize(r.bytes);
  return head;
}

}  // namespace kostep::tools
