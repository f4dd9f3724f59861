// The encodings an import reads, and what a text that is not UTF-8 most
// likely is, so the user can be told which --encoding to give.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kostep::tools {

enum class Encoding { kUtf8, kCp437, kLatin1, kCp1252 };

// The names --encoding shows: "utf-8", "cp437", "latin1", "cp1252".
const std::vector<std::string>& EncodingNames();
// Those names and "utf8", "iso-8859-1" (and "iso8859-1", "latin-1"),
// "windows-1252", in any case.
std::optional<Encoding> ParseEncoding(std::string_view name);

// The text as UTF-8. From code page 437, Latin-1 and Windows-1252 every
// byte converts: bytes below 0x80 stay ASCII (line ends and commas keep
// their meaning), the others become the character the code page gives them
// (the five bytes Windows-1252 leaves out read as in Latin-1). A UTF-8 byte
// order mark at the start is left out under any encoding. UTF-8 text is
// returned as it is.
std::string ToUtf8(std::string_view text, Encoding from);

// Offset of the first byte that is not well-formed UTF-8, or none.
std::optional<size_t> FirstNonUtf8(std::string_view text);

// A path, an argument or a cell as a message shows it: control bytes (C0,
// DEL and the C1 controls U+0080-U+009F) and bytes that are not part of
// well-formed UTF-8 as \xNN, so that what the user gave never sends the
// terminal an escape sequence. Other UTF-8 characters stay as they are.
std::string Printable(std::string_view text);

// For a text that is not UTF-8, a sentence saying what it most likely is
// and what to do ("its bytes read as Latin-1 ...; if so, import it with
// --encoding latin1"). UTF-16 is named by its byte order mark, or by the
// zero bytes beside its ASCII letters (which are valid UTF-8). "" for
// UTF-8 text.
std::string EncodingHint(std::string_view text);

// The same over a text given in pieces (a file read a piece at a time).
class EncodingTally {
 public:
  void Add(std::string_view bytes);
  std::string Hint() const;

 private:
  std::string head_;   // the first four bytes (a byte order mark)
  std::string carry_;  // bytes not yet known to be well-formed UTF-8
  size_t size_ = 0, zeros_ = 0, cp437_ = 0, latin1_ = 0, c1_ = 0, punctuation_ = 0;
  bool utf8_ = true;           // no byte so far that is not part of well-formed UTF-8
  bool outside_1252_ = false;  // a byte Windows-1252 has no character for
};

}  // namespace kostep::tools
