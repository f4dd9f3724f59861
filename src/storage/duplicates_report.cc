// The duplicates report of a BUILD (the ".BLD" file).
#include "storage/duplicates_report.h"

#include "storage/declaration.h"
#include "storage/layout_writer.h"

namespace kostep::storage {

// Gathers report lines in memory and writes them at a running offset to a file that the first
// BeginGroup creates. BeginGroup therefore has to come before Add. A caller that needs to know of
// a failed write must call Close itself, since the destructor swallows the exception.
DuplicatesReport::DuplicatesReport(platform::FileSystem& fs) : fs_(fs) {}

DuplicatesReport::~DuplicatesReport() {
  try {
    Close();
  } catch (...) {
  }
}

void DuplicatesReport::Append(const std::string& line) {
  buffer_ += line;
  buffer_ += "\r\n";
  if (buffer_.size() >= (64u << 10)) Flush();
}

void DuplicatesReport::Flush() {
  if (!file_ || buffer_.empty()) return;
  BuildWriteAll(*file_, offset_, reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size(),
                path_);
  offset_ += buffer_.size();
  buffer_.clear();
}

void DuplicatesReport::Close() {
  if (!file_) return;
  Flush();
  int e = file_->Sync();
  // Released before the sync error is raised, so the destructor's Close finds no file and returns.
  file_.reset();
  if (e != 0) BuildRefused(e, path_);
}

void DuplicatesReport::BeginGroup(const std::string& key_path, uint32_t first) {
  if (!started_) {
    path_ = WithExtension(key_path, ".BLD");
    int error = 0;
    file_ = fs_.Create(path_, true, &error);
    if (!file_) BuildRefused(error, path_);
  }
  // The heading is written only when the key changes, so one key's groups should arrive together.
  // started_ is set after this test, which keeps a blank line off the top of the report.
  if (current_key_ != key_path) {
    Append(std::string(started_ ? "\r\n" : "") +
           "The Following record numbers are duplicates for:");
    Append(BaseName(key_path));
    current_key_ = key_path;
  }
  started_ = true;
  Append("");
  Add(first);
}

void DuplicatesReport::Add(uint32_t recno) { Append("RECORD NUMBER: " + std::to_string(recno)); }

}  // namespace kostep::storage
