// The BBS record fields and the Program that the procedures share.
#include "app/bbs.h"

#include <algorithm>

#include "screen/stop_box.h"

namespace kostep::app {

// Returns a copy, which stays as it is when a later read refills the record buffer.
std::string BbsRecord::Text(BbsField f) const {
  const auto* data = reinterpret_cast<const char*>(file_.record().data()) + f.offset;
  return std::string(data, static_cast<size_t>(f.width));
}

// Blanks the field first so that a shorter text leaves no old tail. For that reason text must not
// point into the same field.
void BbsRecord::Assign(BbsField f, std::string_view text) {
  std::span<char> field = Field(f);
  std::fill(field.begin(), field.end(), ' ');
  std::copy_n(text.begin(), std::min(text.size(), field.size()), field.begin());
}

Program::Program(storage::KeyedFile& bbs_file, screen::Grid& grid, screen::KeySource& keys,
                 screen::KeySource& raw_keys, const platform::Clock& clock)
    : bbs(bbs_file), record(bbs_file), screen(grid), keys(keys), raw_keys(raw_keys), clock(clock) {}

// Cuts, then pads: a text of 35 characters loses its last 5, one of 2 gains 28 blanks.
void Program::SetMessage(std::string_view text) {
  MESSAGE.assign(text.substr(0, kMessageWidth));
  MESSAGE.resize(kMessageWidth, ' ');
}

void Program::Stop(std::string_view message) {
  screen::StopBox box(grid(), raw_keys, version);
  box.Stop(message);
}

}  // namespace kostep::app
