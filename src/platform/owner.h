// The owner-string setting: KOSTEP_OWNER, else $XDG_CONFIG_HOME/kostep/owner
// (default ~/.config/kostep/owner). Six lower-case letters. Never printed.
#pragma once

#include <optional>
#include <string>

namespace kostep::platform {

struct OwnerSetting {
  std::optional<std::string> owner;  // set when found and well-formed
  std::string problem;               // otherwise: why, naming both places
};

OwnerSetting ReadOwnerSetting();

// True for exactly six lower-case letters a..z.
bool IsValidOwner(const std::string& s);

}  // namespace kostep::platform
