// Seeded, realistic bulletin-board records and their CSV form for the benchmark.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "compare_harness.h"

namespace kostep::bench {
namespace {

// Turns a seed and a row number into one blank-padded board record, and writes runs of such
// records as CSV. Record, Fresh and SearchKey each mix seed and index into a starting state of
// their own and hand it to Make, which draws the field values from a generator local to the call.
// Nothing is kept between calls, so rows can be made in any order, or made again, with the same
// bytes. WriteCsv passes each row from Record through FieldText.
struct StateInfo {
  const char* state;
  std::array<int, 3> area_codes;
  std::array<const char*, 4> cities;
};

// A few states with real-looking area codes and cities; enough variety for
// realistic key prefixes and field lengths.
constexpr StateInfo kStates[] = {
    {"NY", {212, 718, 516}, {"New York", "Brooklyn", "Hempstead", "Yonkers"}},
    {"CA", {213, 415, 619}, {"Los Angeles", "San Francisco", "San Diego", "Oakland"}},
    {"TX", {214, 713, 512}, {"Dallas", "Houston", "Austin", "El Paso"}},
    {"IL", {312, 708, 217}, {"Chicago", "Evanston", "Springfield", "Peoria"}},
    {"FL", {305, 407, 813}, {"Miami", "Orlando", "Tampa", "Gainesville"}},
    {"WA", {206, 509, 360}, {"Seattle", "Spokane", "Tacoma", "Olympia"}},
    {"MA", {617, 508, 413}, {"Boston", "Worcester", "Springfield", "Cambridge"}},
    {"PA", {215, 412, 717}, {"Philadelphia", "Pittsburgh", "Harrisburg", "Erie"}},
    {"OH", {216, 614, 513}, {"Cleveland", "Columbus", "Cincinnati", "Dayton"}},
    {"GA", {404, 912, 706}, {"Atlanta", "Savannah", "Athens", "Macon"}},
    {"MI", {313, 616, 517}, {"Detroit", "Grand Rapids", "Lansing", "Flint"}},
    {"CO", {303, 719, 970}, {"Denver", "Boulder", "Pueblo", "Aurora"}},
    {"AZ", {602, 520, 928}, {"Phoenix", "Tucson", "Mesa", "Flagstaff"}},
    {"MN", {612, 218, 507}, {"Minneapolis", "St. Paul", "Duluth", "Rochester"}},
    {"VA", {703, 804, 540}, {"Arlington", "Richmond", "Roanoke", "Norfolk"}},
    {"NC", {919, 704, 910}, {"Raleigh", "Charlotte", "Durham", "Wilmington"}},
    {"OR", {503, 541, 971}, {"Portland", "Eugene", "Salem", "Bend"}},
    {"MO", {314, 816, 417}, {"St. Louis", "Kansas City", "Springfield", "Columbia"}},
    {"NJ", {201, 609, 908}, {"Newark", "Trenton", "Princeton", "Camden"}},
    {"MD", {301, 410, 443}, {"Baltimore", "Bethesda", "Annapolis", "Frederick"}},
    {"ON", {416, 613, 519}, {"Toronto", "Ottawa", "London", "Hamilton"}},
    {"BC", {604, 250, 778}, {"Vancouver", "Victoria", "Kelowna", "Burnaby"}},
};
constexpr const char* kFirst[] = {"John",  "Mike",  "Dave", "Steve", "Bob",   "Tom",
                                  "Chris", "Mark",  "Paul", "Gary",  "Linda", "Susan",
                                  "Karen", "Jim",   "Bill", "Rick",  "Kevin", "Doug",
                                  "Ed",    "Frank", "Greg", "Alan",  "Nancy", "Ken"};
constexpr const char* kLast[] = {"Smith",  "Jones", "Miller", "Davis",  "Wilson", "Moore",
                                 "Taylor", "Brown", "Clark",  "Lewis",  "Walker", "Hall",
                                 "Young",  "Allen", "King",   "Wright", "Scott",  "Green",
                                 "Baker",  "Adams", "Nelson", "Hill",   "Carter", "Turner"};
constexpr const char* kAdjective[] = {"Dark",   "Silver", "Lost",   "Electric", "Midnight",
                                      "Iron",   "Hidden", "Golden", "Crystal",  "Black",
                                      "Frozen", "Red",    "Lunar",  "Digital",  "Twilight"};
constexpr const char* kNoun[] = {"Tower",    "Castle", "Dragon", "Byte",    "Falcon",
                                 "Abyss",    "Forge",  "Harbor", "Matrix",  "Vault",
                                 "Frontier", "Realm",  "Nexus",  "Outpost", "Haven"};
constexpr const char* kSuffix[] = {"BBS", "Online", "Node", "RBBS", "Opus", "Wildcat"};
constexpr const char* kSpeed[] = {"2400", "9600", "14400", "16800", "19200", "28800", "33600"};
constexpr const char* kProto[] = {"HST", "V32", "V34", "MNP", "V42", "DS"};

// N is deduced from the array, and the remainder keeps any r in range: with 22 states, r = 45
// gives index 1, CA.
template <typename T, size_t N>
const T& Pick(const T (&a)[N], uint64_t r) {
  return a[r % N];
}

// Bytes past the value are left as they were, so the record must be blank beforehand. A longer
// value is cut: "The Electric Frontier Wildcat" has 29 characters and loses its last one in the
// 28-byte NAME.
void Put(RecordBytes& r, int f, const std::string& s) {
  const FieldSpan span = kFields[f];
  const size_t n = std::min<size_t>(s.size(), span.width);
  std::memcpy(&r[span.offset], s.data(), n);
}

}  // namespace

RecordBytes RecordSource::Make(uint64_t state) const {
  Rng rng{state};
  RecordBytes r;
  r.fill(' ');
  const StateInfo& st = Pick(kStates, rng.Next());
  char phone[16];
  (void)std::snprintf(phone, sizeof phone, "%03d-%03d-%04d", st.area_codes[rng.Below(3)],
                      static_cast<int>(200 + rng.Below(800)), static_cast<int>(rng.Below(10000)));
  // The phone fills 12 of its 13 bytes and the state 2 of 3, so the 16-byte key reads like
  // "212-555-0123 NY ", with blanks at bytes 12 and 15.
  Put(r, 0, phone);
  std::string state_text = st.state;
  // Some lists were typed in lower case: the key is upper-cased.
  if (rng.Below(20) == 0) {
    // Works for capitals alone, which is what the table's codes hold. KeyValue folds the case
    // back, so "ny" and "NY" differ in the stored field but not in the key.
    for (char& c : state_text) c = static_cast<char>(c - 'A' + 'a');
  }
  Put(r, 1, state_text);
  Put(r, 2, st.cities[rng.Below(4)]);
  Put(r, 3, std::string(Pick(kFirst, rng.Next())) + " " + Pick(kLast, rng.Next()));
  Put(r, 4, Pick(kSpeed, rng.Next()));
  Put(r, 5, Pick(kProto, rng.Next()));
  std::string name = std::string("The ") + Pick(kAdjective, rng.Next()) + " " +
                     Pick(kNoun, rng.Next()) + " " + Pick(kSuffix, rng.Next());
  if (rng.Below(3) == 0) {
    name += ' ';
    name += static_cast<char>('1' + rng.Below(8));
    name += 'n';
  }
  Put(r, 6, name);
  return r;
}

RecordBytes RecordSource::Record(uint64_t i) const {
  RecordBytes r = Make(seed_ * 0x100000001B3ull + i);
  // About one board in a hundred is listed twice (same phone and state).
  Rng rng{seed_ ^ (i * 0xD1B54A32D192ED03ull)};
  // The twin lies 1 to 10 rows back, so the test on i keeps the subtraction from going below row
  // 0: i = 11 reaches rows 10 down to 1.
  if (i > 10 && rng.Below(100) == 0) {
    // Make rather than Record builds the twin, so the lookup cannot chain through further twins.
    const RecordBytes twin = Make(seed_ * 0x100000001B3ull + i - 1 - rng.Below(10));
    // Copies PHONE and STATE with their case; the city and later fields stay this row's own.
    std::memcpy(&r[0], &twin[0], 16);
  }
  return r;
}

RecordBytes RecordSource::Fresh(uint64_t i) const {
  return Make(~seed_ * 0x9E3779B97F4A7C15ull + i);
}

std::array<uint8_t, 16> RecordSource::SearchKey(uint64_t i) const {
  // KeyValue returns a copy of the first 16 bytes, so nothing points into the temporary record
  // afterwards.
  return KeyValue(Make((seed_ + 77) * 0xC2B2AE3D27D4EB4Full + i).data());
}

std::string FieldText(const RecordBytes& r, int f) {
  const FieldSpan span = kFields[f];
  // Trims from the end, so inner blanks as in "St. Paul" survive and an all-blank field gives an
  // empty string.
  size_t n = span.width;
  while (n > 0 && r[span.offset + n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(&r[span.offset]), n);
}

void WriteCsv(const RecordSource& src, uint64_t n, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  bool ok = std::fputs("phone,state,city,sysop,name,field5,field6\n", f) >= 0;
  std::string line;
  for (uint64_t i = 0; i < n; ++i) {
    const RecordBytes r = src.Record(i);
    line.clear();
    for (int j = 0; j < 7; ++j) {
      if (j > 0) line += ',';
      const std::string v = FieldText(r, kCsvOrder[j]);
      // A value with a comma or a quote is wrapped in quotes and its own quotes are doubled: a"b,c
      // becomes "a""b,c".
      if (v.find_first_of(",\"") != std::string::npos) {
        line += '"';
        for (char c : v) {
          if (c == '"') line += '"';
          line += c;
        }
        line += '"';
      } else {
        line += v;
      }
    }
    line += '\n';
    ok = ok && std::fwrite(line.data(), 1, line.size(), f) == line.size();
  }
  // fclose stands first so that the file is closed even after a failed write. It also flushes the
  // last buffered bytes, so a full disk may show up here first.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

void RemoveTree(const std::string& path) {
  // With an error_code a failed removal is ignored instead of thrown; MakeDirs does throw.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

}  // namespace kostep::bench
