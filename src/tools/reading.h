// The pair as the reading commands (list, export, check, info) see it: a
// copy taken between two changes of whatever program may be changing it,
// so that what they show is the list as it stood at one moment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tools/commands.h"

namespace kostep::tools {

// Runs fn with a context whose file system holds a copy of BBS.DAT and
// BBS.K01 taken under the header lock (see storage/pair_snapshot.h); the
// files' names are those of ctx. When no whole copy can be had (a system
// without locks, and a pair that kept moving), says that the list is being
// changed and returns kExitFailed. heads_only: only what opening the pair
// reads (info), which keeps the copy to a few blocks.
int WithPairSnapshot(const ToolContext& ctx, const std::function<int(const ToolContext&)>& fn,
                     bool heads_only = false);

// Pairs up to this size (both files) are read from a copy (WithPairSnapshot):
// one moment, for a copy that costs the writer a few milliseconds at most.
inline constexpr uint64_t kCopyLimitBytes = uint64_t{32} << 20;

// The reading commands that walk the list (list, export, find): fn runs on
// a copy of the pair when it is small (kCopyLimitBytes), so it shows the
// list as it stood at one moment; a larger pair is read where it lies, in
// short steps under the header lock (record_walk.h), in memory that does
// not grow with the list and holding a writer back for one step at most.
int WithPairReader(const ToolContext& ctx, const std::function<int(const ToolContext&)>& fn);

// The size of the two files together (a file that cannot be opened counts 0).
uint64_t PairBytes(const ToolContext& ctx);

// The data file's header as it stands between two changes (read under the
// header lock, waited for 2 s at most): every change rewrites it with a
// change stamp of its own, so two equal readings say that no change was
// made between them. Empty where there is no lock, or none in time.
std::optional<std::vector<uint8_t>> DataHeadBetweenChanges(const ToolContext& ctx);

}  // namespace kostep::tools
