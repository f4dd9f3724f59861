// What the machine allows for the same work: the simplest program that reads
// and writes the same bytes (sequential reads, memory copies of the slots,
// the CSV parse alone, write + flush, an in-memory sort of 20-byte items).
#include "compare_limits.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "compare_harness.h"

namespace kostep::bench {
namespace {

// Measures a floor for the benchmark's work by doing the raw byte work with plain system calls,
// memory copies and a sort, and returning elapsed seconds. KeyOrderGather and KeyOrderCsv read the
// key file with SequentialRead, then pull slots from MappedSlots through FetchRecord and, for the
// export, CsvLine; PageLookups fetches slots the same way after a binary search. The caller
// supplies the record numbers in key order, counted from 1. Loops that just read or compute feed
// g_sink, whose volatile access keeps the compiler from dropping their work as unused.
volatile uint64_t g_sink = 0;

int OpenOrThrow(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

struct Item {
  uint8_t bytes[20];  // record number (little-endian), then the 16-byte key
};
static_assert(sizeof(Item) == 20);

// Swapping a little-endian load makes the first byte the most significant, so comparing the
// numbers orders keys as memcmp would: bytes 01 00 00 00 00 00 00 00 give 2^56, not 1.
inline uint64_t Be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

double SequentialRead(const std::string& path) {
  const int fd = OpenOrThrow(path, O_RDONLY);
  std::vector<uint8_t> buf(1 << 20);
  const auto t0 = Clock::now();
  uint64_t off = 0;
  uint64_t sum = 0;
  for (;;) {
    const ssize_t r = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (r <= 0) break;
    sum += buf[0];
    off += static_cast<uint64_t>(r);
  }
  const double t = SecondsSince(t0);
  ::close(fd);
  g_sink = g_sink + (sum);
  return t;
}

double Unscramble(uint64_t n) {
  std::vector<uint8_t> buf(n * 90);
  // Filling the buffer also faults its pages in before the clock starts.
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 31);
  const auto t0 = Clock::now();
  const uint16_t key = 0x5A3C;
  for (uint64_t s = 0; s < n; ++s) {
    uint8_t* p = &buf[s * 90 + 5];
    // The last pass has i = 82 and changes bytes 82 and 83, so byte 84, the odd one out, keeps its
    // value. p is at an odd offset, hence the memcpy.
    for (int i = 0; i + 1 < 85; i += 2) {
      uint16_t w;
      std::memcpy(&w, p + i, 2);
      w ^= key;
      std::memcpy(p + i, &w, 2);
    }
  }
  const double t = SecondsSince(t0);
  g_sink = g_sink + (buf[buf.size() / 2]);
  return t;
}

double SortItems(uint64_t n, uint64_t seed) {
  std::vector<Item> items(n);
  Rng rng{seed};
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t rec = static_cast<uint32_t>(i + 1);
    std::memcpy(items[i].bytes, &rec, 4);
    const uint64_t a = rng.Next();
    const uint64_t b = rng.Next();
    std::memcpy(items[i].bytes + 4, &a, 8);
    std::memcpy(items[i].bytes + 12, &b, 8);
  }
  const auto t0 = Clock::now();
  // Orders by the key's two halves, then by record number. The numbers are distinct, so equal keys
  // still have one fixed order though std::sort is not stable.
  std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
    const uint64_t xa = Be64(x.bytes + 4), ya = Be64(y.bytes + 4);
    if (xa != ya) return xa < ya;
    const uint64_t xb = Be64(x.bytes + 12), yb = Be64(y.bytes + 12);
    if (xb != yb) return xb < yb;
    return Le32(x.bytes) < Le32(y.bytes);
  });
  const double t = SecondsSince(t0);
  g_sink = g_sink + (items[n / 2].bytes[5]);
  return t;
}

double WriteAndFlush(const std::string& path, uint64_t bytes) {
  std::vector<uint8_t> buf(1 << 20, 0x5A);
  // The clock runs from before the file is created until after the flush; without fdatasync the
  // time could cover little more than copies into the page cache.
  const auto t0 = Clock::now();
  const int fd = OpenOrThrow(path, O_WRONLY | O_CREAT | O_TRUNC);
  uint64_t off = 0;
  while (off < bytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - off));
    if (::pwrite(fd, buf.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) {
      throw std::runtime_error("write failed: " + path);
    }
    off += n;
  }
  if (::fdatasync(fd) != 0) throw std::runtime_error("fdatasync failed: " + path);
  ::close(fd);
  const double t = SecondsSince(t0);
  ::unlink(path.c_str());
  return t;
}

std::vector<double> FlushedSmallWrites(const std::string& path, int count, uint64_t slots) {
  const int fd = OpenOrThrow(path, O_RDWR | O_CREAT | O_TRUNC);
  const uint64_t size = 85 + 600 + slots * 90;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("ftruncate");
  // ftruncate alone may leave a hole. Writing zeros over the whole size and flushing them gets the
  // blocks allocated first, so the timed writes overwrite existing space.
  std::vector<uint8_t> zero(1 << 20, 0);
  for (uint64_t off = 0; off < size; off += zero.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(zero.size(), size - off));
    if (::pwrite(fd, zero.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) {
      throw std::runtime_error("write failed: " + path);
    }
  }
  ::fdatasync(fd);
  Rng rng{slots};
  std::vector<double> out;
  uint8_t slot[90];
  uint8_t header[85];
  std::memset(slot, 'x', sizeof slot);
  std::memset(header, 'h', sizeof header);
  for (int i = 0; i < count; ++i) {
    // 685 is the 85 + 600 bytes ahead of the slots in size above, and the two must change
    // together. slots must not be 0, since Below divides by it. Slot index 2 starts at 685 + 2 *
    // 90 = 865.
    const uint64_t at = 685 + rng.Below(slots) * 90;
    const auto t0 = Clock::now();
    bool ok = ::pwrite(fd, slot, sizeof slot, static_cast<off_t>(at)) == sizeof slot;
    ok = ok && ::pwrite(fd, header, sizeof header, 0) == sizeof header;
    ok = ok && ::fdatasync(fd) == 0;
    out.push_back(SecondsSince(t0));
    if (!ok) throw std::runtime_error("small write failed: " + path);
  }
  ::close(fd);
  ::unlink(path.c_str());
  return out;
}

MappedSlots::MappedSlots(const std::string& data_path, uint64_t data_offset, uint32_t record_length)
    : data_offset_(data_offset), record_length_(record_length) {
  const int fd = OpenOrThrow(data_path, O_RDONLY);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  // MAP_POPULATE brings the pages in now, so the timed loops do not pay for it. The mapping
  // outlives the descriptor, which can be closed at once. An empty file ends in the throw below,
  // because mmap refuses length 0.
  void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + data_path);
  base_ = static_cast<const uint8_t*>(p);
  size_ = static_cast<size_t>(size);
}

MappedSlots::~MappedSlots() {
  if (base_ != nullptr) ::munmap(const_cast<uint8_t*>(base_), size_);
}

namespace {

// The 2-byte key of Unscramble four times over, so one 8-byte XOR does the work of four.
constexpr uint64_t kWideKey = 0x5A3C5A3C5A3C5A3Cull;

// Copies a slot's 85 data bytes out and unscrambles them in 8-byte words
// (the last odd byte stays as it is, as the format has it).
inline void FetchRecord(const uint8_t* slot, uint8_t* out85) {
  const uint8_t* d = slot + 5;
  // Ten 8-byte words cover bytes 0 to 79, the 4-byte word below covers 80 to 83, and byte 84 is
  // copied unchanged.
  for (int i = 0; i < 80; i += 8) {
    uint64_t w;
    std::memcpy(&w, d + i, 8);
    w ^= kWideKey;
    std::memcpy(out85 + i, &w, 8);
  }
  uint32_t w;
  std::memcpy(&w, d + 80, 4);
  w ^= static_cast<uint32_t>(kWideKey);
  std::memcpy(out85 + 80, &w, 4);
  out85[84] = d[84];
}

// The fields in the CSV files' column order.
constexpr std::array<FieldSpan, 7> kCsvFields = [] {
  // Built at compile time and shared by CsvLine and ParseCsv: column 4, the name, gets offset 57
  // and width 28.
  std::array<FieldSpan, 7> spans{};
  for (size_t f = 0; f < spans.size(); ++f) spans[f] = kFields[kCsvOrder[f]];
  return spans;
}();

// One record as a CSV line at out (at most 7 * (2 * 28 + 3) bytes); returns
// the bytes written.
inline size_t CsvLine(const uint8_t* r, char* out) {
  char* o = out;
  for (int f = 0; f < 7; ++f) {
    if (f) *o++ = ',';
    const uint8_t* v = r + kCsvFields[f].offset;
    size_t n = static_cast<size_t>(kCsvFields[f].width);
    while (n > 0 && v[n - 1] == ' ') --n;
    bool quote = false;
    // Looking first lets a field without commas or quotes go out in one memcpy; a blank field has
    // n = 0 and leaves nothing between its commas.
    for (size_t i = 0; i < n; ++i) quote |= v[i] == ',' || v[i] == '"';
    if (!quote) {
      std::memcpy(o, v, n);
      o += n;
      continue;
    }
    *o++ = '"';
    for (size_t i = 0; i < n; ++i) {
      if (v[i] == '"') *o++ = '"';
      *o++ = static_cast<char>(v[i]);
    }
    *o++ = '"';
  }
  *o++ = '\n';
  return static_cast<size_t>(o - out);
}

}  // namespace

double KeyOrderGather(const std::string& key_path, const MappedSlots& slots,
                      const std::vector<uint32_t>& order) {
  const auto t0 = Clock::now();
  const double read = SequentialRead(key_path);
  (void)read;
  uint8_t rec[85];
  uint64_t sum = 0;
  for (uint32_t recno : order) {
    // Slot does no range check: each number must lie between 1 and the number of slots in the
    // mapping.
    FetchRecord(slots.Slot(recno), rec);
    sum += rec[0] + rec[84];
  }
  const double t = SecondsSince(t0);
  g_sink = g_sink + sum;
  return t;
}

double KeyOrderCsv(const std::string& key_path, const MappedSlots& slots,
                   const std::vector<uint32_t>& order, const std::string& out_path) {
  const auto t0 = Clock::now();
  SequentialRead(key_path);
  const int fd = OpenOrThrow(out_path, O_WRONLY | O_CREAT | O_TRUNC);
  // A write comes as soon as used reaches 1 MiB, so a line starts at 1 MiB - 1 at the latest, and
  // its at most 413 bytes fit in the spare 1024.
  std::vector<char> buf((1 << 20) + 1024);
  size_t used = 0;
  static const char kHead[] = "phone,state,city,sysop,name,field5,field6\n";
  std::memcpy(buf.data(), kHead, sizeof kHead - 1);
  used = sizeof kHead - 1;
  uint8_t rec[85];
  bool ok = true;
  for (uint32_t recno : order) {
    FetchRecord(slots.Slot(recno), rec);
    used += CsvLine(rec, buf.data() + used);
    if (used >= (1u << 20)) {
      ok = ok && ::write(fd, buf.data(), used) == static_cast<ssize_t>(used);
      used = 0;
    }
  }
  ok = ok && ::write(fd, buf.data(), used) == static_cast<ssize_t>(used);
  ::close(fd);
  const double t = SecondsSince(t0);
  if (!ok) throw std::runtime_error("write failed: " + out_path);
  return t;
}

double PageLookups(const MappedSlots& slots, const std::vector<std::array<uint8_t, 16>>& keys,
                   const std::vector<uint32_t>& order,
                   const std::vector<std::array<uint8_t, 16>>& probes) {
  uint8_t rec[85];
  uint64_t sum = 0;
  const auto t0 = Clock::now();
  for (const auto& probe : probes) {
    // keys and order run in parallel: keys[i] is the key of slot order[i]. lower_bound gives the
    // first key not below the probe, so of several equal keys the first, and it relies on keys
    // being in memcmp order.
    const size_t at = static_cast<size_t>(
        std::lower_bound(keys.begin(), keys.end(), probe,
                         [](const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b) {
                           return std::memcmp(a.data(), b.data(), 16) < 0;
                         }) -
        keys.begin());
    // A probe near the end gets fewer than 20 slots, and one above the last key gets none.
    for (size_t i = at; i < at + 20 && i < order.size(); ++i) {
      FetchRecord(slots.Slot(order[i]), rec);
      sum += rec[0];
    }
  }
  const double t = SecondsSince(t0);
  g_sink = g_sink + sum;
  return probes.empty() ? 0 : t / static_cast<double>(probes.size());
}

double ParseCsv(const std::string& csv_path, uint64_t* rows) {
  const auto t0 = Clock::now();
  const int fd = OpenOrThrow(csv_path, O_RDONLY);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t r = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  std::vector<uint8_t> records;
  records.reserve(text.size());
  std::vector<Item> keys;
  keys.reserve(text.size() / 40);
  const char* p = text.data();
  const char* end = p + got;
  p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  p = p ? p + 1 : end;
  uint64_t count = 0;
  while (p < end) {
    const size_t at = records.size();
    records.resize(at + 85, ' ');
    // Taken after the resize, which may move the buffer. The new 85 bytes are blanks, so a short
    // value comes out padded.
    uint8_t* r = records.data() + at;
    // Rows are told apart by counting seven fields: comma and newline are stepped over alike at
    // the end of each, so the input needs exactly seven per line.
    for (int f = 0; f < 7 && p < end; ++f) {
      uint8_t* dst = r + kCsvFields[f].offset;
      const size_t width = static_cast<size_t>(kCsvFields[f].width);
      size_t n = 0;
      if (*p == '"') {
        ++p;
        while (p < end) {
          if (*p == '"') {
            // A doubled quote inside quotes stands for one: "a""b" yields a"b. Characters past the
            // width are read but not stored.
            if (p + 1 < end && p[1] == '"') {
              if (n < width) dst[n++] = '"';
              p += 2;
              continue;
            }
            ++p;
            break;
          }
          if (n < width) dst[n++] = static_cast<uint8_t>(*p);
          ++p;
        }
      } else {
        const char* q = p;
        while (q < end && *q != ',' && *q != '\n') ++q;
        n = std::min(width, static_cast<size_t>(q - p));
        std::memcpy(dst, p, n);
        p = q;
      }
      if (p < end && (*p == ',' || *p == '\n')) ++p;
    }
    Item it;
    const uint32_t recno = static_cast<uint32_t>(++count);
    std::memcpy(it.bytes, &recno, 4);
    for (int j = 0; j < 16; ++j) {
      const uint8_t c = r[j];
      it.bytes[4 + j] = (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
    }
    keys.push_back(it);
  }
  const double t = SecondsSince(t0);
  *rows = count;
  g_sink = g_sink + records.size() + keys.size();
  return t;
}

double WriteThenRead(const std::string& path, uint64_t bytes) {
  std::vector<uint8_t> buf(1 << 20, 0x33);
  // There is no flush, so the second loop can be served from the page cache.
  const auto t0 = Clock::now();
  const int fd = OpenOrThrow(path, O_RDWR | O_CREAT | O_TRUNC);
  bool ok = true;
  for (uint64_t off = 0; off < bytes; off += buf.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - off));
    ok = ok && ::pwrite(fd, buf.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  }
  for (uint64_t off = 0; off < bytes; off += buf.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - off));
    ok = ok && ::pread(fd, buf.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  }
  ::close(fd);
  const double t = SecondsSince(t0);
  ::unlink(path.c_str());
  // Checked after close and unlink, so the spill file is gone before the throw.
  if (!ok) throw std::runtime_error("spill write/read failed: " + path);
  return t;
}

}  // namespace kostep::bench
