// The checker of one file alone (see check_support.h).
#include "check_support.h"

#include <vector>

#include "platform/memory_file_system.h"
#include "storage_test_support.h"

namespace kostep::storage::testing {

CheckReport CheckKeyFile(KeyFile& key_file, size_t max_problems) {
  // Never opened: CheckFiles passes over the data file and the check of
  // the key file against it.
  platform::MemoryFileSystem fs;
  DataFile no_data(key_file.decl(), "", kTestOwner, fs, TestClock());
  return CheckFiles(no_data, {&key_file}, fs, max_problems);
}

CheckReport CheckDataFile(DataFile& data, platform::FileSystem& fs, size_t max_problems) {
  return CheckFiles(data, {}, fs, max_problems);
}

}  // namespace kostep::storage::testing
