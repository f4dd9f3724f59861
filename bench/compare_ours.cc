// Our side of the benchmark: loading, BUILD, changes and reads in key order.
#include "compare_ours.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/keyed_file.h"

namespace kostep::bench {
namespace {

// Drives the storage layer on one data file and its key file for timed runs. Load and Build work
// through short-lived objects of their own and leave file_ empty, so Open must run before the
// calls that change or read records, which use file_ without a null check. Records pass in and out
// through the single record buffer of file_, and failures are read from error_code() after a call.
// g_sink takes sums of bytes read, and being volatile it keeps the compiler from dropping them.
volatile size_t g_sink = 0;

}  // namespace

OursSide::OursSide(std::string directory) : directory_(std::move(directory)) {}
OursSide::~OursSide() { Close(); }

std::string OursSide::data_path() const { return directory_ + "/BBS.DAT"; }
std::string OursSide::key_path() const { return directory_ + "/BBS.K01"; }

void OursSide::Fail(const char* op) {
  throw std::runtime_error(std::string("ours: ") + op + " failed: " +
                           std::to_string(file_->error_code()) + " " + std::string(file_->error()));
}

void OursSide::Load(const RecordSource& src, uint64_t n, bool with_keys) {
  Close();
  platform::FileSystem& fs = platform::RealFileSystem();
  fs.Remove(data_path());
  fs.Remove(key_path());
  const storage::FileDecl& decl = storage::BbsDeclaration();
  if (storage::DataFile::CreateEmpty(fs, data_path(), decl, kBenchOwner, platform::SystemClock())
          .code() != 0) {
    throw std::runtime_error("ours: cannot create " + data_path());
  }
  {
    // Opened exclusively, so the scope closes and destroys it before Build opens the same file.
    storage::DataFile data(decl, data_path(), kBenchOwner, fs, platform::SystemClock());
    if (data.Open(platform::OpenMode::kReadWriteExclusive).code() != 0) {
      throw std::runtime_error("ours: cannot open " + data_path());
    }
    data.FinishOpen();
    for (uint64_t i = 0; i < n; ++i) {
      const RecordBytes r = src.Record(i);
      data.AppendManyBuffered(r);
    }
    data.FinishAppend();
    data.Close();
  }
  if (with_keys) Build();
}

double OursSide::Build(size_t budget_bytes) {
  Close();
  platform::RealFileSystem().Remove(key_path());
  storage::KeyedFile file(storage::BbsDeclaration(), directory_, kBenchOwner);
  const auto t0 = Clock::now();
  file.Build(budget_bytes);
  const double t = SecondsSince(t0);
  // Fail reads its text from file_, which is null here, so the error comes from the local object.
  if (file.error_code() != 0) {
    throw std::runtime_error("ours: BUILD failed: " + std::to_string(file.error_code()));
  }
  file.Close();
  return t;
}

void OursSide::Open() {
  Close();
  file_ = std::make_unique<storage::KeyedFile>(storage::BbsDeclaration(), directory_, kBenchOwner);
  file_->Open();
  if (file_->error_code() != 0) Fail("OPEN");
}

void OursSide::Close() {
  if (file_) file_->Close();
  file_.reset();
}

uint32_t OursSide::Add(const RecordBytes& r) {
  std::memcpy(file_->record().data(), r.data(), r.size());
  file_->Add();
  if (file_->error_code() != 0) Fail("ADD");
  return file_->Pointer();
}

void OursSide::Put(uint32_t recno, const RecordBytes& r) {
  file_->Get(recno);
  if (file_->error_code() != 0) Fail("GET");
  // The copy must follow Get, which fills the same buffer with the stored record and would
  // overwrite the new bytes.
  std::memcpy(file_->record().data(), r.data(), r.size());
  file_->Put();
  if (file_->error_code() != 0) Fail("PUT");
}

void OursSide::Delete(uint32_t recno) {
  file_->Get(recno);
  if (file_->error_code() != 0) Fail("GET");
  file_->Delete();
  if (file_->error_code() != 0) Fail("DELETE");
}

uint64_t OursSide::Page(const std::array<uint8_t, 16>& key, bool forward) {
  // Only the first 16 bytes of the buffer are set; SetByValue takes its position from them.
  std::memcpy(file_->record().data(), key.data(), key.size());
  file_->SetByValue(0);
  uint64_t sum = 0;
  size_t bytes = 0;
  for (int i = 0; i < 20; ++i) {
    if (forward) {
      file_->Next();
    } else {
      file_->Previous();
    }
    // Near either end of the list the loop stops early, so the sum may cover fewer than 20
    // records.
    if (file_->error_code() != 0) break;
    sum += file_->Pointer();
    bytes += file_->record()[0] + file_->record()[84];
  }
  g_sink = g_sink + (bytes);
  return sum;
}

uint64_t OursSide::ScanAll() {
  file_->Set(0);
  uint64_t count = 0;
  size_t bytes = 0;
  for (;;) {
    file_->Next();
    if (file_->error_code() != 0) break;
    bytes += file_->record()[0];
    ++count;
  }
  g_sink = g_sink + (bytes);
  return count;
}

void OursSide::KeyOrder(std::vector<uint32_t>* order, std::vector<std::array<uint8_t, 16>>* keys) {
  order->clear();
  keys->clear();
  file_->Set(0);
  // The key is taken before the next step refills the buffer, and order[i] and keys[i] describe
  // the same record.
  for (file_->Next(); file_->error_code() == 0; file_->Next()) {
    order->push_back(file_->Pointer());
    keys->push_back(KeyValue(file_->record().data()));
  }
}

uint64_t OursSide::data_offset() const { return file_->data_header().data_offset; }
uint32_t OursSide::record_length() const {
  // A slot is 5 bytes longer than the declared record: a record_size of 95 would give 100, and
  // slot 3 would start 200 bytes after data_offset().
  return static_cast<uint32_t>(file_->decl().record_size + 5);
}

}  // namespace kostep::bench
