// Fuzz target: OPEN of arbitrary key-file bytes beside a valid data file,
// a full walk in key order both ways, and positioning by key value.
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
  fs.Write(file.data_path(), pair.data);
  fs.Write(file.key_path(0), std::vector<uint8_t>(data, data + size));
  const size_t limit = kostep::fuzz::WalkLimit(size);
  try {
    file.Open();
    if (file.error_code() != 0) {
      if (file.is_open()) kostep::fuzz::Fail("open failed but left the file open");
      return 0;
    }
    kostep::fuzz::WalkKeyOrder(file, limit);
    // Positioning by key value and record number, then short steps.
    const std::vector<uint8_t> probe = kostep::fuzz::MakeRecord("123-555-0000", "TX");
    std::copy(probe.begin(), probe.end(), file.record().begin());
    file.SetByValue(0);
    file.Next();
    std::copy(probe.begin(), probe.end(), file.record().begin());
    file.SetByValueAndRecord(0, 10);
    file.Previous();
    std::copy(probe.begin(), probe.end(), file.record().begin());
    file.GetByKey(0);
    file.Set(0);
    file.Skip(5);
    file.Skip(-3);
    file.Next();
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
