// The key value of a key, made in one place: from a record, from a slot's
// data as stored (scrambled), as the sort words of a BUILD, and the test
// for a blank value. The fast paths (whole runs of text fields, eight bytes
// at a time) live here beside the plain component encodings (encode::) and
// make exactly what those make.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "storage/bytes.h"
#include "storage/declaration.h"
#include "storage/format.h"

namespace kostep::storage {

// Component encodings, each chosen so that comparing encoded bytes gives the
// component's natural order (each small and tested in one table).
namespace encode {
void Text(std::span<const uint8_t> field, bool upper, uint8_t* out);
void Byte(uint8_t v, uint8_t* out);
void Short(int16_t v, uint8_t* out);  // 2 bytes, big-endian, sign bit inverted
void Long(int32_t v, uint8_t* out);   // 4 bytes, big-endian, sign bit inverted
void Real(double v, uint8_t* out);    // 8 bytes, order-preserving
void Decimal(std::span<const uint8_t> packed, uint8_t* out);
}  // namespace encode

// Key k of a declaration worked out once: its components with their places
// in the record and in the value. When every component is a text field the
// value is the record's bytes copied in runs (fields that follow each other
// in both the record and the value make one run), upper-cased eight bytes
// at a time when the key says so; other keys, and records shorter than the
// runs need, go component by component through encode::. Holds a pointer
// to decl, which must outlive it.
class KeyCodec {
 public:
  KeyCodec(const FileDecl& decl, int k);

  const FileDecl& decl() const { return *decl_; }
  int key_number() const { return k_; }
  // Key length in bytes (the sum of the component widths).
  int length() const { return length_; }
  bool upper() const { return upper_; }
  bool blanks_indexed() const { return blanks_indexed_; }
  // True when every component is a text field.
  bool text_only() const { return text_only_; }

  // The key value of a record into out (length() bytes). A record shorter
  // than its declaration reads as zeros past its end.
  void Encode(std::span<const uint8_t> record, uint8_t* out) const;
  std::vector<uint8_t> Encode(std::span<const uint8_t> record) const;
  // True when every component of an encoded value is blank (text: all
  // blanks; numbers: zero; packed decimal: 0x80 then zeros). A value
  // shorter than the key is not blank.
  bool IsBlank(std::span<const uint8_t> value) const;
  // True when a record's key value is blank, without making the value.
  bool IsBlankRecord(std::span<const uint8_t> record) const;
  // True when a value gets an entry in the key file: not blank, or the key
  // indexes blank values too.
  bool Indexed(std::span<const uint8_t> value) const {
    return !value.empty() && (blanks_indexed_ || !IsBlank(value));
  }

  // The text runs of a text-only key: record bytes [from, from + width)
  // give value bytes [to, to + width).
  struct Run {
    uint16_t from;
    uint16_t to;
    uint16_t width;
  };
  const std::vector<Run>& runs() const { return runs_; }

 private:
  // Component by component through encode::; any record length.
  void EncodePlain(std::span<const uint8_t> record, uint8_t* out) const;

  const FileDecl* decl_;
  int k_;
  int length_ = 0;
  bool upper_ = false;
  bool blanks_indexed_ = false;
  bool text_only_ = true;
  size_t needed_ = 0;  // record bytes the runs read
  std::vector<Run> runs_;
};

// Convenience for one value, through a KeyCodec made for the call.
std::vector<uint8_t> EncodeKey(const FileDecl& decl, int k, std::span<const uint8_t> record);
bool IsBlankKey(const FileDecl& decl, int k, std::span<const uint8_t> key);

// ---------------------------------------------------------------------------
// Sort words: a key value then the record number high byte first, held as
// big-endian 64-bit words, zero padded, so that comparing the words in
// order gives key order (value, then record number).

// Words that hold a key value of key_length bytes and the record number.
inline constexpr size_t SortWordCount(int key_length) {
  return (static_cast<size_t>(KeyEntrySize(key_length)) + 7) / 8;
}
// The record number held in words after a key value of key_length bytes.
inline uint32_t SortWordsRecord(const uint64_t* w, int key_length) {
  const size_t last = static_cast<size_t>(key_length) + 3;  // the number's low byte
  const int shift = static_cast<int>(8 * (7 - last % 8));
  uint32_t recno = static_cast<uint32_t>(w[last / 8] >> shift);
  if (shift > 32) recno |= static_cast<uint32_t>(w[last / 8 - 1] << (64 - shift));
  return recno;
}
// The words as the bytes they hold, 8 per word (the value, the record
// number, then the padding).
inline void SortWordsToBytes(const uint64_t* w, size_t words, uint8_t* out) {
  for (size_t i = 0; i < words; ++i) StoreBE64(out + 8 * i, w[i]);
}

// The sort words of the records of one data file made from their slots as
// stored. For a text-only key each word's key bytes are gathered from the
// scrambled data (in one 8-byte load where they lie side by side there),
// unscrambled by one XOR, upper-cased and tested for blanks a word at a
// time; any other key is unscrambled into a record and encoded. W words
// hold the key value and the record number. Holds a pointer to codec.
template <size_t W>
class StoredKeyWords {
 public:
  // data_size: the record data bytes of a slot; scramble_key: the word the
  // data is scrambled with (0: stored plain).
  StoredKeyWords(const KeyCodec& codec, size_t data_size, uint16_t scramble_key);

  // The words of record recno whose slot data as stored is data
  // (data_size bytes) into w. False when the record gets no entry (its key
  // value is blank and the key does not index blanks).
  // REQUIRES: W >= SortWordCount(codec.length()).
  bool Make(const uint8_t* data, uint32_t recno, uint64_t* w);

 private:
  // Words hold value bytes in memory order (byte j in bits 8j) until they
  // are turned big-endian.
  struct Word {
    int load = -1;              // data offset of an 8-byte load giving the word; -1: by bytes
    uint64_t key_bytes = 0;     // the word's bytes that belong to the key value
    uint64_t unscramble = 0;    // XORed over the loaded bytes
    std::array<int, 8> from{};  // data offset of each key byte (by bytes)
  };
  bool MakeFast(const uint8_t* data, uint32_t recno, uint64_t* w) const;
  bool MakePlain(const uint8_t* data, uint32_t recno, uint64_t* w);

  const KeyCodec& codec_;
  uint16_t scramble_key_;
  bool fast_ = false;
  std::array<Word, W> words_;
  size_t recno_word_ = 0;  // the big-endian word holding the number's last byte
  int recno_shift_ = 0;    // its shift there
  std::vector<uint8_t> record_;
  std::vector<uint8_t> packed_;
};

template <size_t W>
StoredKeyWords<W>::StoredKeyWords(const KeyCodec& codec, size_t data_size, uint16_t scramble_key)
    : codec_(codec), scramble_key_(scramble_key), record_(data_size), packed_(W * 8) {
  assert(W >= SortWordCount(codec.length()));
  const FileDecl& decl = codec.decl();
  const KeyDecl& kd = decl.keys[codec.key_number()];
  std::vector<int> from;  // data offset of each key byte
  for (int c : kd.components) {
    const FieldDecl& f = decl.fields.at(c);
    if (f.type != FieldType::kText || f.offset + size_t{f.width} > data_size) return;
    for (int i = 0; i < f.width; ++i) from.push_back(static_cast<int>(f.offset) + i);
  }
  fast_ = true;
  for (size_t w = 0; w < W; ++w) {
    Word& word = words_[w];
    bool side_by_side = true;
    for (size_t j = 0; j < 8; ++j) {
      const size_t p = w * 8 + j;
      if (p >= from.size()) break;
      const int o = from[p];
      word.from[j] = o;
      word.key_bytes |= uint64_t{0xFF} << (8 * j);
      word.unscramble |= uint64_t{ScrambleByte(scramble_key, static_cast<size_t>(o), data_size)}
                         << (8 * j);
      side_by_side = side_by_side && o == from[w * 8] + static_cast<int>(j);
    }
    if (word.key_bytes != 0 && side_by_side && static_cast<size_t>(from[w * 8]) + 8 <= data_size)
      word.load = from[w * 8];
  }
  const size_t last = from.size() + 3;  // item byte of the number's low byte
  recno_word_ = last / 8;
  recno_shift_ = static_cast<int>(8 * (7 - last % 8));
}

template <size_t W>
inline bool StoredKeyWords<W>::Make(const uint8_t* data, uint32_t recno, uint64_t* w) {
  if (fast_) return MakeFast(data, recno, w) || codec_.blanks_indexed();
  return MakePlain(data, recno, w);
}

// True when the value is not blank.
template <size_t W>
inline bool StoredKeyWords<W>::MakeFast(const uint8_t* data, uint32_t recno, uint64_t* w) const {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  uint64_t not_blank = 0;
  for (size_t i = 0; i < W; ++i) {
    const Word& word = words_[i];
    uint64_t v = 0;
    if (word.key_bytes != 0) {
      if (word.load >= 0) {
        std::memcpy(&v, data + word.load, 8);
      } else {
        for (size_t j = 0; j < 8 && (word.key_bytes >> (8 * j)) != 0; ++j)
          v |= uint64_t{data[word.from[j]]} << (8 * j);
      }
      v = (v ^ word.unscramble) & word.key_bytes;
      // The zero bytes outside the key are left alone.
      if (codec_.upper()) v = UpperAscii8(v);
      not_blank |= (v ^ (' ' * kOnes)) & word.key_bytes;
    }
    w[i] = __builtin_bswap64(v);
  }
  w[recno_word_] |= uint64_t{recno} << recno_shift_;
  if (recno_shift_ > 32) w[recno_word_ - 1] |= uint64_t{recno} >> (64 - recno_shift_);
  return not_blank != 0;
}

template <size_t W>
bool StoredKeyWords<W>::MakePlain(const uint8_t* data, uint32_t recno, uint64_t* w) {
  ScrambleCopy(data, record_.data(), record_.size(), scramble_key_);
  const int length = codec_.length();
  std::fill(packed_.begin(), packed_.end(), 0);
  codec_.Encode(record_, packed_.data());
  if (!codec_.blanks_indexed() &&
      codec_.IsBlank(std::span<const uint8_t>(packed_.data(), static_cast<size_t>(length))))
    return false;
  packed_[length] = static_cast<uint8_t>(recno >> 24);
  packed_[length + 1] = static_cast<uint8_t>(recno >> 16);
  packed_[length + 2] = static_cast<uint8_t>(recno >> 8);
  packed_[length + 3] = static_cast<uint8_t>(recno);
  for (size_t i = 0; i < W; ++i) w[i] = LoadBE64(&packed_[i * 8]);
  return true;
}

}  // namespace kostep::storage
