// Helpers for storage tests (see storage_test_support.h).
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace kostep::storage::testing {

// The texts are matched to the declared fields by index, so the pointer array must keep the
// declaration's order, and the declaration may not have more fields than the array has pointers.
std::vector<uint8_t> MakeBbsRecord(const BbsFields& f) {
  const FileDecl& d = BbsDeclaration();
  // Filling with blanks first is what pads short texts, because the loop below writes just the
  // characters a text has.
  std::vector<uint8_t> r(d.record_size, ' ');
  const std::string* texts[] = {&f.phone,  &f.state,  &f.city, &f.sysop,
                                &f.field5, &f.field6, &f.name};
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const FieldDecl& fd = d.fields[i];
    for (size_t j = 0; j < fd.width && j < texts[i]->size(); ++j)
      r[fd.offset + j] = static_cast<uint8_t>((*texts[i])[j]);
  }
  return r;
}

std::vector<uint8_t> MakeBbsRecord(const std::string& phone, const std::string& state,
                                   const std::string& city, const std::string& sysop,
                                   const std::string& name) {
  // The two fields without a parameter get empty texts and so stay blank.
  return MakeBbsRecord(BbsFields{phone, state, city, sysop, "", "", name});
}

std::string FieldText(std::span<const uint8_t> record, int field) {
  // A field number outside the declaration throws here, but the record's length is not checked: it
  // must reach offset + width.
  const FieldDecl& fd = BbsDeclaration().fields.at(field);
  std::string s(reinterpret_cast<const char*>(record.data()) + fd.offset, fd.width);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

platform::DateTime TestTime() { return {2024, 5, 17, 10, 20, 30, 40}; }

const platform::FixedClock& TestClock() {
  // Built on the first call and kept until the program ends, so the returned reference outlives
  // the files tests make with it.
  static const platform::FixedClock clock(TestTime());
  return clock;
}

// Opening and walking have separate try blocks, so a caller can tell a start that failed (opened
// stays false) from a walk that did (walk_fatal). A FatalError ends up in the result and does not
// escape to the test.
NextStart StartAsTheProgram(platform::MemoryFileSystem& fs) {
  NextStart s;
  KeyedFile file = BbsKeyedFile(fs);
  try {
    file.Open();
    if (file.error_code() == kKeyFileMustBeRebuilt) {
      s.rebuilt = true;
      file.Build();
    }
    // This one check covers both an Open that failed for another reason and a Build that left an
    // error.
    if (file.error_code() != 0) {
      s.why = "the start ends with " + std::to_string(file.error_code());
      return s;
    }
  } catch (const FatalError& e) {
    s.why = std::string("the start ends in the fatal report: ") + e.what();
    return s;
  }
  s.opened = true;
  try {
    file.Set(0);
    // Next runs before the first test of the code, so a file with no records leaves walked empty.
    // Any non-zero code ends the loop normally; walk_fatal is set by a FatalError alone.
    for (file.Next(); file.error_code() == 0 && s.walked.size() < 1000000; file.Next())
      s.walked.insert(file.Pointer());
    file.Close();
  } catch (const FatalError& e) {
    s.walk_fatal = true;
    s.why = std::string("the walk ends in the fatal report: ") + e.what();
  }
  return s;
}

KeyedFile BbsKeyedFile(platform::MemoryFileSystem& fs) {
  return KeyedFile(BbsDeclaration(), "", kTestOwner, fs, TestClock());
}

void MakeEmptyBbsFile(platform::MemoryFileSystem& fs, const std::string& path,
                      const std::string& owner) {
  platform::FixedClock clock(TestTime());
  const int r = DataFile::CreateEmpty(fs, path, BbsDeclaration(), owner, clock).code();
  // Throwing stops the test at the setup step, where a later failure to open the file would hide
  // the cause.
  if (r != 0) throw std::runtime_error("CreateEmpty failed: " + std::to_string(r));
}

void MakeEmptyBbsFile(const std::string& path, const std::string& owner) {
  platform::FixedClock clock(TestTime());
  const int r =
      DataFile::CreateEmpty(platform::RealFileSystem(), path, BbsDeclaration(), owner, clock)
          .code();
  if (r != 0) throw std::runtime_error("CreateEmpty failed: " + std::to_string(r));
}

std::vector<uint8_t> PlainHeader(const std::vector<uint8_t>& image, const std::string& owner) {
  std::vector<uint8_t> h(image.begin(), image.begin() + std::min<size_t>(image.size(), 85));
  h.resize(85, 0);
  // Scramble undoes itself: the same call with the same key hides the header in StorePlainHeader.
  // It covers bytes 4 to 84, and bytes 0 to 3 are plain in the file too.
  Scramble(std::span<uint8_t>(h).subspan(4, 81), ScrambleKey(owner));
  return h;
}

// The plain bytes come by value, so padding and scrambling leave the caller's vector as it was and
// it can be changed and stored again.
void StorePlainHeader(std::vector<uint8_t>* image, std::vector<uint8_t> plain, bool fix_checksum,
                      const std::string& owner) {
  plain.resize(85, 0);
  if (fix_checksum) {
    // The sum is taken over plain bytes, so this must come before Scramble. It is stored low byte
    // first: 0x1234 puts 0x34 in byte 83 and 0x12 in byte 84.
    const uint16_t sum = DataHeaderChecksum(plain);
    plain[83] = static_cast<uint8_t>(sum);
    plain[84] = static_cast<uint8_t>(sum >> 8);
  }
  Scramble(std::span<uint8_t>(plain).subspan(4, 81), ScrambleKey(owner));
  // A short image grows to hold the header, while bytes past the first 85 of a longer one are
  // kept.
  if (image->size() < 85) image->resize(85, 0);
  std::copy(plain.begin(), plain.end(), image->begin());
}

void PatchBytes(platform::MemoryFileSystem& fs, const std::string& path, size_t offset,
                const std::vector<uint8_t>& bytes) {
  // A file that cannot be read counts as empty, so a patch can also create one.
  std::vector<uint8_t> b = fs.Read(path).value_or(std::vector<uint8_t>{});
  // A gap is filled with zeros: one byte put at offset 10 of a 4-byte file gives 11 bytes, with 4
  // to 9 zero.
  if (b.size() < offset + bytes.size()) b.resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
  fs.Write(path, std::move(b));
}

void TruncateFile(platform::MemoryFileSystem& fs, const std::string& path, size_t size) {
  std::vector<uint8_t> b = fs.Read(path).value_or(std::vector<uint8_t>{});
  // A size above the present one lengthens the file with zeros.
  b.resize(size, 0);
  fs.Write(path, std::move(b));
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t o) {
  // Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more does not run
  // into the sign bit of an int. Reading past the end throws from at().
  return uint32_t{b.at(o)} | uint32_t{b.at(o + 1)} << 8 | uint32_t{b.at(o + 2)} << 16 |
         uint32_t{b.at(o + 3)} << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t o) {
  return static_cast<uint16_t>(b.at(o) | b.at(o + 1) << 8);
}

std::vector<uint8_t> ReadRealFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteRealFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const auto base = std::filesystem::temp_directory_path();
  // The counter gives each object in this process its own seed. Another process may arrive at the
  // same names, which the loop below deals with.
  std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()) ^
                   (counter++ * 2654435761u));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto p = base / ("kostep-test-" + std::to_string(rng()));
    std::error_code ec;
    // create_directory returns false for a directory that already exists, so one made by somebody
    // else is not adopted, and later deleted, as ours.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  // The error_code form keeps remove_all from throwing out of the destructor; a failed removal is
  // ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kostep::storage::testing
