// What the machine allows for the same work: sequential read, write + flush,
// one flushed small write, an in-memory sort of 20-byte items.
#include "compare_limits.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "compare_harness.h"

namespace kostep::bench {
namespace {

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
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 31);
  const auto t0 = Clock::now();
  const uint16_t key = 0x5A3C;
  for (uint64_t s = 0; s < n; ++s) {
    uint8_t* p = &buf[s * 90 + 5];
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

}  // namespace kostep::bench
