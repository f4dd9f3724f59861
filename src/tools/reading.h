// The pair as the reading commands (list, export, check, info) see it: a
// copy taken between two changes of whatever program may be changing it,
// so that what they show is the list as it stood at one moment.
#pragma once

#include <functional>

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

}  // namespace kostep::tools
