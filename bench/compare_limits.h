// What the machine allows for the benchmark's work, measured in the same run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kostep::bench {

// Seconds to read the whole file in 1 MiB reads (from the page cache when
// it is there, as it is for both sides).
double SequentialRead(const std::string& path);
// Seconds to unscramble n 85-byte record parts in memory (XOR by words).
double Unscramble(uint64_t n);
// Seconds to sort n 20-byte items (record number + 16-byte key) in memory.
double SortItems(uint64_t n, uint64_t seed);
// Seconds to write a new file of the given size in 1 MiB writes and flush it.
double WriteAndFlush(const std::string& path, uint64_t bytes);
// Latencies of count (90-byte slot write + 85-byte header write + flush)
// on a file of the given number of slots.
std::vector<double> FlushedSmallWrites(const std::string& path, int count, uint64_t slots);

// The data file mapped read-only and faulted in, for the limits that fetch
// slots in key order: the slots' bytes as they lie in the page cache.
class MappedSlots {
 public:
  MappedSlots(const std::string& data_path, uint64_t data_offset, uint32_t record_length);
  ~MappedSlots();
  MappedSlots(const MappedSlots&) = delete;
  MappedSlots& operator=(const MappedSlots&) = delete;
  const uint8_t* Slot(uint32_t recno) const {
    return base_ + data_offset_ + uint64_t(recno - 1) * record_length_;
  }
  uint32_t record_length() const { return record_length_; }

 private:
  const uint8_t* base_ = nullptr;
  size_t size_ = 0;
  uint64_t data_offset_;
  uint32_t record_length_;
};

// Seconds to read the key file in 1 MiB reads and copy every slot's data
// (given in key order) out of the mapped data file, unscrambling it in
// 8-byte words: the bytes a walk of the whole file in key order must touch.
double KeyOrderGather(const std::string& key_path, const MappedSlots& slots,
                      const std::vector<uint32_t>& order);
// The same gather, each record then written as one CSV line (fields without
// trailing blanks, quoted only when they hold a comma or a quote) into
// 1 MiB pieces written to out_path: the bytes of an export in key order.
double KeyOrderCsv(const std::string& key_path, const MappedSlots& slots,
                   const std::vector<uint32_t>& order, const std::string& out_path);
// Seconds per page: a binary search for each probe in the sorted keys (16
// bytes, key order), then 20 slots copied and unscrambled from there on.
double PageLookups(const MappedSlots& slots, const std::vector<std::array<uint8_t, 16>>& keys,
                   const std::vector<uint32_t>& order,
                   const std::vector<std::array<uint8_t, 16>>& probes);
// Seconds to read a CSV file (header row, then phone,state,city,sysop,name,
// field5,field6) and parse it into blank-padded 85-byte records with the
// key of each (no validation beyond the field count). *rows gets the count.
double ParseCsv(const std::string& csv_path, uint64_t* rows);
// Seconds to write bytes to a new file in 1 MiB writes (no flush) and read
// them back: a spilled sort run going out and coming in once.
double WriteThenRead(const std::string& path, uint64_t bytes);

}  // namespace kostep::bench
