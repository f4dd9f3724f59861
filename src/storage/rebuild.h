// Writing one key file anew from the data file: scan, sort (spilling sorted
// runs to the ".KTP" file beyond a memory budget), the duplicates report,
// and the dense layout. Reads the data file only; never changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/duplicates_report.h"

namespace kostep::storage {

struct RebuildResult {
  uint64_t entries = 0;     // items written to the key file
  uint32_t node_count = 0;  // nodes of the dense layout
  uint16_t depth = 0;
  uint64_t duplicates = 0;  // items reported (keys that forbid duplicates)
  uint64_t runs = 0;        // sorted runs spilled to ".KTP" (0: sorted in memory)
};

// The threads the sort of a BUILD may use. 1: the calling thread alone; 0
// (the start value): KOSTEP_THREADS when set, else the machine's cores, at
// most 8. A sort of fewer than 65,536 items stays on one thread. The order
// is the same whatever the count.
void SetSortThreads(int threads);

// Rebuilds key k of the open data file into key_path: reads every slot once
// in file order, leaves out deleted slots and blank key values (unless the
// key indexes blanks), sorts (key value, record number), reports equal key
// values to report when the key forbids duplicates, and writes the dense
// tree: levels numbered from the top, every node full but the last of its
// level, nodes first and block 0 last, then one flush.
//
// The caller closes the KeyFile of key_path before and opens it again after
// (KeyedFile::Build does), and refuses shared use and a ".LOG" file first.
// sort_budget_bytes bounds the items held in memory; beyond it sorted runs
// go to the ".KTP" file, merged and then removed.
//
// Fatal: creating or writing the key file, ".KTP" or the report, or memory
// for the sort failing -> FatalError with the system's code and the context
// "ERROR IN BUILD"; a data file read error passes through as DataFile
// throws it.
//
// *replaced (when given) tells, also after a failure, whether the new key
// file took the key file's name: only the flush of the directory after it
// can fail then.
RebuildResult RebuildKey(DataFile& data, int k, const std::string& key_path,
                         platform::FileSystem& fs, DuplicatesReport* report,
                         size_t sort_budget_bytes = 256u << 20, bool* replaced = nullptr);

}  // namespace kostep::storage
