// Fuzz target: ADD, PUT and DELETE driven by the input on a pair whose
// bytes come from the input too. A pair the checker passes must stay
// whole: no fatal error, the checker passes afterwards, and every record
// holds what the operations left in it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "fuzz_support.h"
#include "storage/check.h"
#include "storage/data_file.h"
#include "storage/key_file.h"

namespace {

using kostep::fuzz::Fail;
using kostep::storage::FatalError;
using kostep::storage::KeyedFile;

// Runs the checker over the pair in fs through a file opened only to look.
bool PairChecksOut(kostep::platform::MemoryFileSystem& fs, uint64_t* live) {
  KeyedFile file = kostep::fuzz::BbsKeyedFile(fs);
  try {
    file.Open(kostep::storage::OpenOptions{.read_only = true});
    if (file.error_code() != 0) return false;
    std::vector<kostep::storage::KeyFile*> keys = {file.key_file(0)};
    const kostep::storage::CheckReport report =
        kostep::storage::CheckFiles(*file.data_file(), keys, fs);
    if (live != nullptr) *live = report.live_records;
    return report.ok();
  } catch (const FatalError&) {
    return false;
  }
}

}  // namespace

namespace {

int RunOnce(const uint8_t* data, size_t size, bool views) {
  const auto& pair = kostep::fuzz::ValidPair();
  kostep::fuzz::Splitter in(data, size);
  std::vector<uint8_t> data_bytes = in.Piece();
  std::vector<uint8_t> key_bytes = in.Piece();
  if (data_bytes.empty()) data_bytes = pair.data;
  if (key_bytes.empty()) key_bytes = pair.key;

  kostep::platform::MemoryFileSystem fs;
  fs.set_views(views);
  KeyedFile file = kostep::fuzz::BbsKeyedFile(fs);
  fs.Write(file.data_path(), data_bytes);
  fs.Write(file.key_path(0), key_bytes);
  const bool whole = PairChecksOut(fs, nullptr);

  // What each record written here must hold afterwards (empty: deleted).
  std::map<uint32_t, std::vector<uint8_t>> model;
  try {
    file.Open();
    if (file.error_code() != 0) {
      if (whole) Fail("a pair the checker passes does not open");
      return 0;
    }
    const uint32_t slots = file.data_header().slot_count;
    for (int op = 0; op < 64 && !in.empty(); ++op) {
      const uint8_t b = in.Byte();
      const uint32_t recno = 1 + in.Byte() % (slots + 8);
      // A small alphabet of key values so that equal keys meet often.
      char phone[4] = {static_cast<char>('A' + (b >> 2) % 4), static_cast<char>('a' + (b >> 4) % 3),
                       static_cast<char>(' ' + (b >> 6) * 16), 0};
      const std::vector<uint8_t> rec = kostep::fuzz::MakeRecord(b % 37 == 0 ? "" : phone, "x");
      switch (b % 4) {
        case 0:
          std::copy(rec.begin(), rec.end(), file.record().begin());
          file.Add();
          if (file.error_code() == 0) model[file.Pointer()] = rec;
          break;
        case 1:
          file.Get(recno);
          if (file.error_code() != 0) break;
          std::copy(rec.begin(), rec.end(), file.record().begin());
          file.Put();
          if (file.error_code() == 0) model[recno] = rec;
          break;
        case 2:
          file.Get(recno);
          if (file.error_code() != 0) break;
          file.Delete();
          if (file.error_code() == 0) model[recno].clear();
          break;
        default:
          file.Set(0);
          file.Skip(b >> 2);
          file.Next();
          break;
      }
    }
    file.Close();
  } catch (const FatalError& e) {
    if (whole) Fail("an operation on a pair the checker passes ended in a fatal error");
    return 0;
  }
  if (!whole) return 0;
  if (!PairChecksOut(fs, nullptr)) Fail("operations on a whole pair left the checker unhappy");
  KeyedFile after = kostep::fuzz::BbsKeyedFile(fs);
  after.Open();
  for (const auto& [recno, rec] : model) {
    after.Get(recno);
    if (rec.empty() != (after.error_code() != 0)) Fail("a record is not where it was left");
    if (!rec.empty() && !std::equal(rec.begin(), rec.end(), after.record().begin())) {
      Fail("a record does not hold what was written");
    }
  }
  return 0;
}

}  // namespace

// Each input runs twice: reads through memory views, then through ReadAt.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunOnce(data, size, true);
  return RunOnce(data, size, false);
}
