// Fuzz target: the integrity checker behind `bbsfile check` (and its
// --repair) on an arbitrary data file and key file.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "fuzz_support.h"
#include "tools/commands.h"

namespace {

int RunOnce(const uint8_t* data, size_t size, bool views) {
  kostep::fuzz::Splitter in(data, size);
  const uint8_t flags = in.Byte();
  std::vector<uint8_t> data_bytes = in.Piece();
  std::vector<uint8_t> key_bytes = in.Rest();

  kostep::platform::MemoryFileSystem fs;
  fs.set_views(views);
  kostep::storage::KeyedFile paths(kostep::storage::BbsDeclaration(), "", kostep::fuzz::kOwner, fs,
                                   kostep::fuzz::FuzzClock());
  fs.Write(paths.data_path(), std::move(data_bytes));
  if ((flags & 2) == 0) fs.Write(paths.key_path(0), std::move(key_bytes));

  std::ostringstream out, err;
  kostep::tools::ToolContext ctx;
  ctx.owner = kostep::fuzz::kOwner;
  ctx.out = &out;
  ctx.err = &err;
  ctx.fs = &fs;
  ctx.clock = &kostep::fuzz::FuzzClock();
  const bool repair = (flags & 1) != 0;
  if ((flags & 4) != 0) ctx.format = kostep::tools::Format::kJson;
  // Good, problems found, or the pair cannot be opened or repaired.
  const int code = kostep::tools::CheckCommand(ctx, repair);
  if (code != kostep::tools::kExitOk && code != kostep::tools::kExitProblems &&
      code != kostep::tools::kExitFailed) {
    kostep::fuzz::Fail("check returned an exit code it does not give");
  }
  // A pair that check --repair calls good must check good again.
  if (repair && code == kostep::tools::kExitOk &&
      kostep::tools::CheckCommand(ctx, false) != kostep::tools::kExitOk) {
    kostep::fuzz::Fail("a repaired pair fails the next check");
  }
  return 0;
}

}  // namespace

// Each input runs twice: reads through memory views, then through ReadAt.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunOnce(data, size, true);
  return RunOnce(data, size, false);
}
