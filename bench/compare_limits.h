// What the machine allows for the benchmark's work, measured in the same run.
#pragma once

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

}  // namespace kostep::bench
