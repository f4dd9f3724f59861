// The checker of one file alone, for tests that damage one file: the data
// file or a key file run through CheckFiles by themselves.
#pragma once

#include <cstddef>

#include "platform/file.h"
#include "storage/check.h"
#include "storage/data_file.h"
#include "storage/key_file.h"

namespace kostep::storage::testing {

// The key file alone: its header against the declaration and the file
// length, and the walk of the tree from the root (CheckFiles with a data
// file that is not open).
CheckReport CheckKeyFile(KeyFile& key_file, size_t max_problems = 100);

// The data file alone: its slot area, slots, header counts and free chain
// (CheckFiles with no key file).
CheckReport CheckDataFile(DataFile& data, platform::FileSystem& fs, size_t max_problems = 100);

}  // namespace kostep::storage::testing
