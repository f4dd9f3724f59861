// Setting a data file's header counters right from its slots. A stop
// between a slot write and the header write of the same change leaves the
// counters one step behind the slots; a power loss can even land a header
// whose slot count names a slot the file does not hold, which OPEN refuses.
// No committed record is lost in either case: the slots are the truth, and
// the header can be recomputed from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "storage/declaration.h"
#include "storage/errors.h"
#include "storage/format.h"

namespace kostep::storage {

enum class RepairMode {
  kWrite,   // change the file (opened for exclusive use)
  kDryRun,  // only say what would change (opened read-only, no lock)
};

struct HeaderRepair {
  // 0, or the code that kept the file from being opened at all (2, 5 ...)
  // or 27 for a file marked refused. Nothing was read or written then.
  int code = kOk;
  DataHeader before;             // as the file held it (unscrambled)
  DataHeader after;              // as written, or as it would be written
  uint64_t size_before = 0;      // file length in bytes
  uint64_t size_after = 0;       // shorter when a partial slot was cut off
  uint32_t links_rewritten = 0;  // free chain links of deleted slots rewritten
  // One line per change, e.g. "slot count 12 -> 11 (the file holds 11
  // whole slots)".
  std::vector<std::string> changes;

  bool changed() const { return !changes.empty(); }
};

// Recomputes the header counters of the data file at path from its slots:
//   - the slot count is lowered only when it names slots the file does not
//     hold, and a trailing partial slot is cut off;
//   - it is never raised: bytes beyond the slots it counts belong to a
//     change whose header never landed, a dead tail, and are cut off;
//   - deleted count, first and last live record from the status bytes;
//   - the free chain is kept from its head for as long as it is sound (each
//     link names a deleted slot not yet visited); a deleted slot off the
//     chain whose link names the chain's head, when it is the only one, is
//     put in front (a DELETE whose header never landed), and so on; the
//     remaining deleted slots follow in descending record number order.
// Live slots are never touched; only the links of deleted slots may be
// rewritten. In kWrite mode, when anything changes, the links are written,
// then the header once (stamped, checksummed, scrambled), then one commit.
//
// Refuses what no recount can set right, throwing FatalError as OPEN does:
// 36 for a short header, a wrong signature or a checksum mismatch (also a
// wrong owner string), or a data offset inside the descriptors or past the
// end; 47, 38 and 42 for a file that does not match the declaration. A
// failed write or flush throws FatalError with the system's errno.
HeaderRepair RepairDataHeader(const std::string& path, const FileDecl& decl,
                              const std::string& owner, platform::FileSystem& fs,
                              const platform::Clock& clock, RepairMode mode = RepairMode::kWrite);

// True for the fatal errors of OPEN that come from header counters that do
// not fit the file (36 with the fault kSlotCountPastEnd, kHeaderCounts or
// kSlotsCutShort): the ones RepairDataHeader can set right.
bool HeaderRepairMayHelp(const FatalError& error);

}  // namespace kostep::storage
