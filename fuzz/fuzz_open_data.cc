// Fuzz target: OPEN of arbitrary data-file bytes beside a valid key file,
// then reads in record order, by record number and in key order.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

using kostep::fuzz::ValidPair;
using kostep::storage::FatalError;
using kostep::storage::KeyedFile;

namespace {

int RunOnce(const uint8_t* data, size_t size, bool views) {
  const auto& pair = ValidPair();
  kostep::platform::MemoryFileSystem fs;
  fs.set_views(views);
  KeyedFile file = kostep::fuzz::BbsKeyedFile(fs);
  fs.Write(file.data_path(), std::vector<uint8_t>(data, data + size));
  fs.Write(file.key_path(0), pair.key);
  try {
    file.Open();
    if (file.error_code() != 0 && file.error_code() != 67) {
      if (file.is_open()) kostep::fuzz::Fail("open failed but left the file open");
      return 0;
    }
    // Record order: bounded by the slots the file can hold.
    const size_t slot_limit = size / 5 + 2;
    size_t steps = 0;
    file.SetRecordOrder();
    for (file.Next(); file.error_code() == 0; file.Next()) {
      if (++steps > slot_limit) kostep::fuzz::Fail("walk in record order does not end");
    }
    for (uint32_t recno : {0u, 1u, 2u, 7u, 60u, 61u, 0xFFFFFFFFu}) file.Get(recno);
    kostep::fuzz::WalkKeyOrder(file, kostep::fuzz::WalkLimit(pair.key.size()));
  } catch (const FatalError&) {
    // The fatal report: an accepted end for a damaged file.
  }
  return 0;
}

}  // namespace

// Each input runs twice: reads through memory views, then through ReadAt.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunOnce(data, size, true);
  return RunOnce(data, size, false);
}
