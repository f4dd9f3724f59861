// Shared pieces of the side-by-side benchmark: records, timing, figures.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kostep::bench {

// One BBS record as stored in the data file's slot (85 bytes, blank padded,
// fields in declaration order).
inline constexpr size_t kRecordSize = 85;
using RecordBytes = std::array<uint8_t, kRecordSize>;

struct FieldSpan {
  int offset;
  int width;
};
// PHONE, STATE, CITY, SYSOP, FIELD5, FIELD6, NAME.
inline constexpr std::array<FieldSpan, 7> kFields = {
    {{0, 13}, {13, 3}, {16, 13}, {29, 16}, {45, 9}, {54, 3}, {57, 28}}};
inline constexpr std::array<const char*, 7> kColumnNames = {"phone",  "state",  "city", "sysop",
                                                            "field5", "field6", "name"};
// The CSV files' columns (phone,state,city,sysop,name,field5,field6) as
// indexes into kFields.
inline constexpr std::array<int, 7> kCsvOrder = {0, 1, 2, 3, 6, 4, 5};

// The key value of a record (PHONE + STATE, its first 16 bytes, upper-cased).
inline std::array<uint8_t, 16> KeyValue(const uint8_t* record) {
  std::array<uint8_t, 16> key;
  for (int j = 0; j < 16; ++j) {
    const uint8_t c = record[j];
    key[j] = (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
  }
  return key;
}

// Seeded, realistic records: record i (0-based) depends only on the seed and
// i, so both sides and every size see the same rows without storing them.
class RecordSource {
 public:
  explicit RecordSource(uint64_t seed) : seed_(seed) {}
  RecordBytes Record(uint64_t i) const;
  // A record for the i-th change (PUT with a new key, ADD): a different
  // stream from the initial rows.
  RecordBytes Fresh(uint64_t i) const;
  // A random search key (PHONE + STATE, 16 bytes, upper case) for the i-th
  // page read; usually falls between existing keys.
  std::array<uint8_t, 16> SearchKey(uint64_t i) const;

 private:
  RecordBytes Make(uint64_t state) const;
  uint64_t seed_;
};

// Field f of a record without its trailing blanks.
std::string FieldText(const RecordBytes& r, int f);

// Writes N records as CSV with the header row phone,state,city,sysop,name,
// field5,field6 (trailing blanks dropped; quoting where needed).
void WriteCsv(const RecordSource& src, uint64_t n, const std::string& path);

// Small deterministic generator (splitmix64).
struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

using Clock = std::chrono::steady_clock;
inline double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}
inline double TimeIt(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return SecondsSince(t0);
}

// Values of one figure over the repetitions (seconds, or bytes for memory).
struct Samples {
  std::vector<double> v;
  void Add(double x) { v.push_back(x); }
  bool empty() const { return v.empty(); }
  double Median() const;
  double Min() const;
  double Max() const;
};
// The q-quantile (0..1) of a set of values (nearest rank).
double Quantile(std::vector<double> v, double q);

enum class Unit { kSeconds, kBytes };

// One line of the table.
struct Row {
  std::string workload;
  uint64_t n = 0;
  Unit unit = Unit::kSeconds;
  Samples ours;
  Samples sqlite;
  double limit = -1;       // the machine's limit for the same work, < 0: none
  std::string goal;        // e.g. "<= 0.2"
  double goal_ratio = -1;  // goal on ours/SQLite, < 0: none
  double goal_limit = -1;  // goal on ours/limit, < 0: none
  std::string note;        // how the limit was made up, printed under the table
};

// Prints the table (plain text, aligned) and returns it as well.
std::string FormatTable(const std::vector<Row>& rows);

// Removes a directory tree (bench scratch space only).
void RemoveTree(const std::string& path);
void MakeDirs(const std::string& path);

}  // namespace kostep::bench
