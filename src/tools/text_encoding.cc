// Reading imports in code page 437 or Latin-1, and naming the likely
// encoding of a text that is not UTF-8.
#include "tools/text_encoding.h"

#include "platform/cp437.h"
#include "tools/record_text.h"

namespace kostep::tools {

const std::vector<std::string>& EncodingNames() {
  static const std::vector<std::string> names = {"utf-8", "cp437", "latin1", "cp1252"};
  return names;
}

std::optional<Encoding> ParseEncoding(std::string_view name) {
  const std::string n = AsciiLower(name);
  if (n == "utf-8" || n == "utf8") return Encoding::kUtf8;
  if (n == "cp437" || n == "ibm437") return Encoding::kCp437;
  if (n == "latin1" || n == "latin-1" || n == "iso-8859-1" || n == "iso8859-1")
    return Encoding::kLatin1;
  if (n == "cp1252" || n == "windows-1252") return Encoding::kCp1252;
  return std::nullopt;
}

namespace {

// Windows-1252's characters for the bytes 0x80-0x9F; 0 where it has none
// (those bytes read as in Latin-1).
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char32_t Character(uint8_t b, Encoding from) {
  switch (from) {
    case Encoding::kCp437:
      return platform::Cp437ToUnicode(b);
    case Encoding::kCp1252:
      if (b >= 0x80 && b <= 0x9F && kCp1252High[b - 0x80] != 0) return kCp1252High[b - 0x80];
      return b;
    default:
      return b;
  }
}

}  // namespace

std::string ToUtf8(std::string_view text, Encoding from) {
  if (from == Encoding::kUtf8) return std::string(text);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 byte order mark
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (const char ch : text) {
    const uint8_t b = static_cast<uint8_t>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      platform::AppendUtf8(out, Character(b, from));
    }
  }
  return out;
}

std::optional<size_t> FirstNonUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = platform::DecodeUtf8(text, i, &cp);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

std::string Printable(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  const auto escape = [&](std::string_view bytes) {
    for (const char ch : bytes) {
      const auto c = static_cast<uint8_t>(ch);
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0xF];
    }
  };
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escape(text.substr(i, 1));
      } else {
        shown += text[i];
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = platform::DecodeUtf8(text, i, &cp);
    if (len == 0) {
      escape(text.substr(i, 1));
      ++i;
    } else {
      if (cp >= 0x80 && cp <= 0x9F) {
        escape(text.substr(i, len));
      } else {
        shown += text.substr(i, len);
      }
      i += len;
    }
  }
  return shown;
}

void EncodingTally::Add(std::string_view bytes) {
  if (head_.size() < 4) head_.append(bytes.substr(0, 4 - head_.size()));
  size_ += bytes.size();
  for (const char c : bytes) {
    const uint8_t b = static_cast<uint8_t>(c);
    zeros_ += b == 0;
    if (b >= 0x80 && b <= 0x9F) {
      ++cp437_;
      ++c1_;
      outside_1252_ =
          outside_1252_ || b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
      // Quotes, dashes, the ellipsis and the euro sign.
      punctuation_ += (b >= 0x91 && b <= 0x97) || b == 0x85 || b == 0x80;
    }
    if (b >= 0xB3 && b <= 0xBF) ++cp437_;
    if (b >= 0xE0) ++latin1_;
  }
  if (utf8_) {
    // A sequence the piece's end cuts is looked at with the next piece.
    carry_.append(bytes);
    size_t keep = 0;
    if (const std::optional<size_t> bad = FirstNonUtf8(carry_)) {
      keep = carry_.size() - *bad;
      utf8_ = keep < 4 && (static_cast<uint8_t>(carry_[*bad]) & 0xC0) == 0xC0;
    }
    carry_.erase(0, carry_.size() - (utf8_ ? keep : 0));
  }
}

std::string EncodingTally::Hint() const {
  const std::string_view text = head_;
  const auto starts = [&](std::string_view bom) { return text.substr(0, bom.size()) == bom; };
  const std::string convert = "; convert it to UTF-8 first (e.g. iconv -f UTF-16 -t UTF-8)";
  if (starts("\xFF\xFE"))
    return "it starts with a UTF-16 byte order mark (little-endian)" + convert;
  if (starts("\xFE\xFF")) return "it starts with a UTF-16 byte order mark (big-endian)" + convert;
  // UTF-16 without a mark: ASCII text has a zero byte beside every letter.
  if (size_ >= 4 && zeros_ * 3 >= size_)
    return "it looks like UTF-16 (every other byte is 0)" + convert;
  if (utf8_ && carry_.empty()) return "";

  // Bytes 0x80-0x9F are letters in code page 437 (Ç ü é â ä ...) and
  // punctuation in Windows-1252 (€ … ‘ ’ “ ” – —), but control codes in
  // Latin-1, which text never holds; bytes 0xE0-0xFF are the small accented
  // letters of Latin-1 and Windows-1252 (à á â ... ü ý) but Greek letters
  // and signs in code page 437. Box-drawing bytes 0xB3-0xDA are the lines of
  // code page 437. Five bytes (0x81 0x8D 0x8F 0x90 0x9D) are no character of
  // Windows-1252.
  if (c1_ > 0 && !outside_1252_ && latin1_ + punctuation_ > cp437_ - punctuation_) {
    return "its bytes read as Windows-1252 (what a spreadsheet on Windows saves as CSV); if "
           "so, import it with --encoding cp1252";
  }
  if (cp437_ > latin1_) {
    return "its bytes read as code page 437 (DOS); if so, import it with --encoding cp437";
  }
  if (latin1_ > cp437_) {
    return "its bytes read as Latin-1 (ISO 8859-1); if so, import it with --encoding latin1";
  }
  return "its bytes read as Latin-1 or code page 437; import it with --encoding latin1 or "
         "--encoding cp437";
}

std::string EncodingHint(std::string_view text) {
  EncodingTally tally;
  tally.Add(text);
  return tally.Hint();
}

}  // namespace kostep::tools
