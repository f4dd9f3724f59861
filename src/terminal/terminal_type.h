// Whether the terminal named by TERM can run a full-screen program: it must
// be able to move the cursor to any cell. Read from the terminfo database
// where the type has an entry there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kostep::terminal {

enum class CursorAddressing { kYes, kNo, kUnknown };

// From the bytes of a compiled terminfo entry: kNo when it has no
// cursor_address string or is a hardcopy terminal, kUnknown when the bytes
// are not an entry.
CursorAddressing CursorAddressingOf(std::string_view entry);

// The folders searched for terminfo entries, in order: $TERMINFO,
// ~/.terminfo, $TERMINFO_DIRS (an empty part meaning the system folders),
// then /etc/terminfo, /lib/terminfo, /usr/share/terminfo, /usr/lib/terminfo.
std::vector<std::string> TerminfoDirs();

// What stands in the way of a full screen on a terminal of type term (null
// when TERM is unset), as one line for standard error; empty when nothing
// does. A type without an entry in dirs is taken to be able to.
std::string TerminalTypeProblem(const char* term, const std::vector<std::string>& dirs);

}  // namespace kostep::terminal
