// The one integrity checker of a data file and its key files: the data
// header's counters against the slots and the free chain, every key file's
// tree invariants (key_file.h, I1-I7), and each key file against the data
// file in both directions. Only reads; never changes a file, never throws
// for damage (it reports it), never loops on looping links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/data_file.h"
#include "storage/key_file.h"

namespace kostep::storage {

struct Problem {
  std::string where;  // "BBS.K01 node 7 entry 3", "BBS.DAT slot 12", "BBS.K01 header"
  std::string what;
};

struct CheckReport {
  std::vector<Problem> problems;  // at most max_problems
  bool truncated = false;         // more problems were found than kept
  bool data_ok = true;
  bool keys_ok = true;
  uint64_t live_records = 0;
  uint64_t deleted_slots = 0;
  uint64_t key_entries = 0;  // leaf entries reached, summed over the key files
  uint64_t nodes_reached = 0;
  uint64_t abandoned_nodes = 0;  // zeroed nodes nothing reaches
  // Key entries whose record is not live or holds another key value,
  // summed over the key files, counted past the most problems listed: the
  // entries a read in key order passes over.
  uint64_t stale_entries = 0;
  // Bytes of the data file past the last slot its header counts. Not a
  // problem by itself: beside a program appending (an import under way)
  // they are its slots before its header names them; with no program
  // changing the file they are a dead tail (see DataFile::dead_tail).
  uint64_t dead_tail = 0;

  bool ok() const { return problems.empty() && !truncated; }
  // One problem per line: "where: what".
  std::string Text() const;
};

// The data file: slot area against the file length, every slot readable,
// status bits, deleted count, first/last live record, and the free chain
// (visits exactly the deleted slots, no cycle); fs is used to read the slot
// links, which DataFile does not hand out. Each key file: header fields
// against the declaration and the file length, the walk from the root (each
// node reached once, counts, zeros after the last entry, parents, links per
// level, upper keys equal to the child's last key, leaf entries strictly in
// key order), header counts, first/last entry record and last leaf; nodes
// not reached must be zeros. And each open key file against the data file:
// exactly the live records with non-blank key values (all live records with
// flag 0x40) have an entry, each with its record's encoded key value. Key
// files that are null or not open are skipped (the caller reports a missing
// key file); a data file that is not open is skipped with the checks
// against it. Memory: a few bits and an 8-byte digest of the key value
// (what the entries are held to) per slot and key, a bit per node; no key
// value nor entry is kept (the slots of the problems listed are read again
// for theirs).
CheckReport CheckFiles(DataFile& data, const std::vector<KeyFile*>& key_files,
                       platform::FileSystem& fs, size_t max_problems = 100);

}  // namespace kostep::storage
