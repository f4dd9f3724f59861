// The codecs and checks of the stored formats: scrambling, the data file
// header with its checksum and change stamp, descriptors, slots, and the key
// file header.
#include "storage/format.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "storage/errors.h"
#include "storage/stamp.h"

namespace kostep::storage {

// Converts the headers, descriptors and slots of a keyed file between memory and their stored
// bytes, and checks a data file against its declaration. ScrambleKey makes the key that the
// encoders and checks take as a parameter; nothing is kept between calls. A new file comes whole
// from EncodeEmptyDataFile. For an existing one CheckDataHeader goes first, since it unscrambles
// and decodes the header that CheckDataHeaderFitsDecl and CheckDescriptors need. Failed checks
// leave as FatalError.
static_assert(kDataHeaderSize == 85, "the header is 85 bytes on disk");
static_assert(kKeyDescriptorSize == 19 && kComponentDescriptorSize == 6);
static_assert(kSlotPrefixSize == 5);
static_assert(kFieldDescriptorSize == 27);
static_assert(kKeyBlockSize == 512 && kKeyHeaderSize == 35 && kKeyNodeHeaderSize == 13);

namespace {

// Text longer than width is cut without an error, and shorter text is filled with blanks, so no
// old bytes remain in the field.
void PutText(uint8_t* p, const std::string& s, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}
// The padding blanks stay in the result: a 12-byte label decodes to 12 characters and encodes back
// to the same bytes.
std::string GetText(const uint8_t* p, size_t width) {
  return std::string(reinterpret_cast<const char*>(p), width);
}

[[noreturn]] void DamagedFile(const std::string& path, const std::string& detail) {
  throw FatalError(kInvalidDataFile, "", path).WithDetail(detail);
}

}  // namespace

// The sum wraps at 16 bits. For "AB " the blank is dropped and the word 0x4241 added to 0x2E4D,
// giving 0x708E. Any change to this rule changes the key, and owned files already written would
// fail their checksum.
uint16_t ScrambleKey(const std::string& owner) {
  std::string s = owner;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  uint16_t k = kScrambleStart;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    const uint16_t word =
        static_cast<uint16_t>(static_cast<uint8_t>(s[i]) | (static_cast<uint8_t>(s[i + 1]) << 8));
    k = static_cast<uint16_t>(k + word);
  }
  return k;
}

void Scramble(std::span<uint8_t> block, uint16_t key) {
  ScrambleCopy(block.data(), block.data(), block.size(), key);
}

// Stopping at byte 83 leaves the stored checksum out, so the sum is the same before and after it
// is written. At most 83 * 255 = 21165, it cannot overflow 16 bits.
uint16_t DataHeaderChecksum(std::span<const uint8_t> plain85) {
  uint16_t sum = 0;
  for (size_t i = 0; i < plain85.size() && i < 83; ++i)
    sum = static_cast<uint16_t>(sum + plain85[i]);
  return sum;
}

std::vector<uint8_t> EncodeDataHeader(const DataHeader& h, bool owned, uint16_t key) {
  std::vector<uint8_t> b(kDataHeaderSize, 0);
  EncodeDataHeader(h, owned, key, b.data());
  return b;
}

// The busy marker and checksum in h are not used: the one is written as 0, the other computed
// here. In a file that is not owned the checksum stays 0 from the memset.
void EncodeDataHeader(const DataHeader& h, bool owned, uint16_t key, uint8_t* p) {
  std::memset(p, 0, kDataHeaderSize);
  const std::span<uint8_t> b(p, kDataHeaderSize);
  StoreU16(p + 0, h.signature);
  StoreU16(p + 2, h.attributes);
  p[4] = h.key_count;
  StoreU32(p + 5, h.slot_count);
  StoreU32(p + 9, h.deleted_count);
  StoreU16(p + 13, h.field_count);
  StoreU16(p + 15, h.spare_count1);
  StoreU16(p + 17, h.spare_count2);
  StoreU16(p + 19, h.record_length);
  StoreU32(p + 21, h.data_offset);
  StoreU32(p + 25, h.last_live);
  StoreU32(p + 29, h.first_live);
  StoreU32(p + 33, h.free_head);
  PutText(p + 37, h.record_label, 12);
  PutText(p + 49, h.memo_label, 12);
  PutText(p + 61, h.prefix, 3);
  PutText(p + 64, h.spare_name, 3);
  StoreU16(p + 67, h.memo_length);
  StoreU16(p + 69, h.memo_spare);
  StoreU32(p + 71, 0);  // busy marker
  StoreU32(p + 75, h.change_time);
  StoreU32(p + 79, h.change_date);
  if (owned) {
    // The sum covers plain bytes, so it must be taken before scrambling; CheckDataHeader undoes
    // the two steps in reverse order.
    StoreU16(p + 83, DataHeaderChecksum(b));
    // Bytes 0..3 stay plain because the signature and the attribute word must be readable before
    // it is known whether to unscramble. The 81 bytes hold 40 whole words, so byte 84 stays plain
    // as well.
    Scramble(b.subspan(4, 81), key);
  }
}

DataHeader DecodeDataHeader(std::span<const uint8_t> plain85) {
  DataHeader h;
  const uint8_t* p = plain85.data();
  h.signature = LoadU16(p + 0);
  h.attributes = LoadU16(p + 2);
  h.key_count = p[4];
  h.slot_count = LoadU32(p + 5);
  h.deleted_count = LoadU32(p + 9);
  h.field_count = LoadU16(p + 13);
  h.spare_count1 = LoadU16(p + 15);
  h.spare_count2 = LoadU16(p + 17);
  h.record_length = LoadU16(p + 19);
  h.data_offset = LoadU32(p + 21);
  h.last_live = LoadU32(p + 25);
  h.first_live = LoadU32(p + 29);
  h.free_head = LoadU32(p + 33);
  h.record_label = GetText(p + 37, 12);
  h.memo_label = GetText(p + 49, 12);
  h.prefix = GetText(p + 61, 3);
  h.spare_name = GetText(p + 64, 3);
  h.memo_length = LoadU16(p + 67);
  h.memo_spare = LoadU16(p + 69);
  h.busy_marker = LoadU32(p + 71);
  h.change_time = LoadU32(p + 75);
  h.change_date = LoadU32(p + 79);
  h.checksum = LoadU16(p + 83);
  return h;
}

// The descriptors are laid out first because the data offset depends on their total size. With 3
// fields and one key of 2 components it is 85 + 3 * 27 + 19 + 2 * 6 = 197.
std::vector<uint8_t> EncodeEmptyDataFile(const FileDecl& decl, uint16_t key,
                                         const platform::DateTime& now) {
  const bool owned = (decl.attributes & kAttrOwned) != 0;
  std::vector<uint8_t> body;
  // Field descriptors: name, type, offset, width (free content).
  for (const FieldDecl& f : decl.fields) {
    uint8_t d[kFieldDescriptorSize] = {};
    PutText(d, f.name, 16);
    d[16] = static_cast<uint8_t>(f.type);
    StoreU16(d + 17, f.offset);
    StoreU16(d + 19, f.width);
    body.insert(body.end(), d, d + sizeof d);
  }
  for (size_t k = 0; k < decl.keys.size(); ++k) {
    const KeyDecl& kd = decl.keys[k];
    uint8_t d[kKeyDescriptorSize] = {};
    d[0] = static_cast<uint8_t>(kd.components.size());
    PutText(d + 1, kd.name, 16);
    d[17] = kd.flags;
    d[18] = static_cast<uint8_t>(decl.KeyLength(static_cast<int>(k)));
    // Each key descriptor is scrambled on its own as 9 words, which leaves the key length in byte
    // 18 plain. CheckDescriptors must use the same 18-byte span.
    if (owned) Scramble(std::span<uint8_t>(d, 18), key);
    body.insert(body.end(), d, d + sizeof d);
    for (int c : kd.components) {
      uint8_t cd[kComponentDescriptorSize] = {};
      // Components index the fields from 0 in the declaration but are numbered from 1 on disk.
      StoreU16(cd, static_cast<uint16_t>(c + 1));
      StoreU16(cd + 2, decl.fields[c].offset);
      StoreU16(cd + 4, decl.fields[c].width);
      body.insert(body.end(), cd, cd + sizeof cd);
    }
  }
  // Fields not set below keep their defaults: no slots, no live records, an empty free chain and a
  // blank memo label.
  DataHeader h;
  h.attributes = decl.attributes;
  h.key_count = static_cast<uint8_t>(decl.keys.size());
  h.field_count = static_cast<uint16_t>(decl.fields.size());
  h.record_length = static_cast<uint16_t>(decl.record_size + kSlotPrefixSize);
  h.data_offset = static_cast<uint32_t>(kDataHeaderSize + body.size());
  h.record_label = decl.record_label;
  h.prefix = decl.prefix;
  h.change_time = StandardTime(now);
  h.change_date = StandardDate(now);
  std::vector<uint8_t> bytes(kDataHeaderSize + body.size());
  EncodeDataHeader(h, owned, key, bytes.data());
  std::copy(body.begin(), body.end(), bytes.begin() + kDataHeaderSize);
  return bytes;
}

ChangeStamp NextChangeStamp(const platform::DateTime& now, uint32_t time, uint32_t date) {
  ChangeStamp s{StandardTime(now), StandardDate(now)};
  // If the file held time 5000 and the clock still reads 5000 on a date with the same low byte,
  // 5001 is stored.
  if (s.time == time && (s.date & 0xFF) == (date & 0xFF)) ++s.time;
  return s;
}

void EncodeSlot(uint8_t status, uint32_t link, std::span<const uint8_t> data, size_t data_size,
                bool enciphered, uint16_t key, uint8_t* p) {
  // Blanks the whole slot first, so data shorter than data_size is already padded; the status and
  // link then overwrite the blanks of the prefix.
  std::memset(p, ' ', kSlotPrefixSize + data_size);
  p[0] = status;
  SetSlotLink(p, link);
  // Data longer than data_size is cut here, so the copy cannot run past the slot.
  const size_t n = std::min(data.size(), data_size);
  std::memcpy(p + kSlotPrefixSize, data.data(), n);
  // Runs after the padding, so the blanks are scrambled too. Status and link stay plain, which
  // lets the free chain be followed without the key.
  if (enciphered) Scramble(std::span<uint8_t>(p + kSlotPrefixSize, data_size), key);
}

DataHeader CheckDataHeader(std::span<uint8_t, kDataHeaderSize> b, const FileDecl& decl,
                           uint16_t key, const std::string& path) {
  if (LoadU16(b.data()) != kDataSignature) DamagedFile(path, "no data file signature at offset 0");
  // The owned and enciphered bits first: they decide how to read the rest.
  const uint16_t attributes = LoadU16(b.data() + 2);
  // The XOR leaves a bit set where file and declaration differ. Only these two bits are tested
  // now; the other checked attributes wait for CheckDataHeaderFitsDecl, after the checksum has
  // passed.
  if ((attributes ^ decl.attributes) & (kAttrOwned | kAttrEnciphered))
    throw FatalError(kInvalidRecordDeclaration, "", path)
        .WithDetail("attribute word at offset 2 does not match the declaration");
  if (attributes & kAttrOwned) {
    // Changes the caller's buffer, which stays plain afterwards. Passing the same buffer in again
    // would scramble it.
    Scramble(std::span<uint8_t>(b).subspan(4, 81), key);
    // A wrong owner string fails here too: nothing else can be trusted.
    if (LoadU16(b.data() + 83) != DataHeaderChecksum(b))
      DamagedFile(path, "header checksum mismatch (damaged, or a wrong owner string)");
  }
  return DecodeDataHeader(b);
}

void CheckDataHeaderFitsDecl(const DataHeader& h, const FileDecl& decl, const std::string& path) {
  // The stored record length includes the 5-byte slot prefix: a record of 100 bytes must show 105.
  // The equal key count matters to CheckDescriptors, which walks the declared keys and takes the
  // file to hold as many.
  if (h.record_length != decl.record_size + kSlotPrefixSize || h.key_count != decl.keys.size() ||
      ((h.attributes ^ decl.attributes) & kCheckedAttributes))
    throw FatalError(kInvalidRecordDeclaration, "", path)
        .WithDetail("record length, key count or attributes differ from the declaration");
}

uint64_t CheckDescriptors(platform::File& file, const DataHeader& h, const FileDecl& decl,
                          uint16_t key, const std::string& path) {
  // The field descriptors must all be readable.
  uint64_t offset = kDataHeaderSize;
  {
    // The count comes from the file, not the declaration, so the offset follows what was really
    // written. The bytes are read only to prove they are there.
    const size_t n = static_cast<size_t>(h.field_count) * kFieldDescriptorSize;
    std::vector<uint8_t> fields(n);
    const platform::IoResult r = file.ReadAt(offset, fields.data(), n);
    // A read that meets the end of the file may report no error, so the byte count is tested as
    // well.
    if (r.error != 0 || r.bytes < n)
      throw FatalError(kInvalidRecordDeclaration, "", path)
          .WithDetail("field descriptors cut short");
    offset += n;
  }
  const bool owned = (decl.attributes & kAttrOwned) != 0;
  for (size_t k = 0; k < decl.keys.size(); ++k) {
    uint8_t d[kKeyDescriptorSize];
    platform::IoResult r = file.ReadAt(offset, d, sizeof d);
    // The kind is given outright here and below: KindOfCode would turn kInvalidKeyFile into
    // kKeyNode and point at the key file, while the damage is in the data file.
    if (r.error != 0 || r.bytes < sizeof d)
      throw FatalError(Status(kInvalidKeyFile, ErrorKind::kDataHeader,
                              "key descriptor " + std::to_string(k + 1) + " cut short"),
                       "", path);
    // Must come before d[0] is used, since the component count is among the scrambled bytes and
    // sets how far the next read goes.
    if (owned) Scramble(std::span<uint8_t>(d, 18), key);
    offset += sizeof d;
    const size_t n = static_cast<size_t>(d[0]) * kComponentDescriptorSize;
    std::vector<uint8_t> components(n);
    r = file.ReadAt(offset, components.data(), n);
    if (r.error != 0 || r.bytes < n)
      throw FatalError(
          Status(kInvalidKeyFile, ErrorKind::kDataHeader,
                 "component descriptors of key " + std::to_string(k + 1) + " cut short"),
          "", path);
    offset += n;
    const KeyDecl& key_decl = decl.keys[k];
    // An index is not compared with its declaration, but its descriptors have been read by now, so
    // the offset is right for the next key.
    if (key_decl.flags & kKeyIsIndex) continue;
    // Length and compared flags decide the match; other flag bits may differ.
    if (d[18] != decl.KeyLength(static_cast<int>(k)) ||
        ((d[17] ^ key_decl.flags) & kComparedKeyFlags))
      throw FatalError(kInvalidKeyDeclaration, "", path)
          .WithDetail("key descriptor " + std::to_string(k + 1) + " differs from the declaration");
  }
  return offset;
}

// Writes exactly 35 bytes; the rest of the 512-byte block is left to the caller. The values are
// stored as given, so capacity and entry size must already agree: a 16-byte key has entries of 20
// bytes and 499 / 20 = 24 per node.
void EncodeKeyHeader(const KeyHeaderInfo& h, uint8_t* out) {
  StoreU32(out + kKeyHeaderRootOffset, h.root);
  StoreU32(out + 4, h.entry_count);
  StoreU32(out + 8, h.node_count);
  StoreU32(out + 12, h.last_leaf);
  StoreU32(out + 16, h.last_entry_record);
  StoreU32(out + 20, h.first_entry_record);
  // Written as 0 whatever h.zero holds, while decoding keeps the stored value so that a checker
  // can see it.
  StoreU32(out + 24, 0);
  out[28] = h.flags;
  out[29] = h.capacity;
  out[30] = h.component_count;
  StoreU16(out + 31, h.entry_size);
  StoreU16(out + 33, h.depth);
}

// Tests nothing: root, depth and capacity may hold any value the bytes give, so a caller must
// check them before walking nodes by them.
KeyHeaderInfo DecodeKeyHeader(const uint8_t* in) {
  KeyHeaderInfo h;
  h.root = KeyHeaderRoot(in);
  h.entry_count = LoadU32(in + 4);
  h.node_count = LoadU32(in + 8);
  h.last_leaf = LoadU32(in + 12);
  h.last_entry_record = LoadU32(in + 16);
  h.first_entry_record = LoadU32(in + 20);
  h.zero = LoadU32(in + 24);
  h.flags = in[28];
  h.capacity = in[29];
  h.component_count = in[30];
  h.entry_size = LoadU16(in + 31);
  h.depth = LoadU16(in + 33);
  return h;
}

}  // namespace kostep::storage
