// The integrity checker: raw block and slot reads, a bitmap of nodes seen,
// and located, capped problems instead of exceptions.
#include "storage/check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <span>
#include <unordered_set>

#include "storage/bytes.h"
#include "storage/key_codec.h"

namespace kostep::storage {

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
      s += static_cast<char>(p[i]);
    } else {
      s += "\\x";
      s += kDigits[p[i] >> 4];
      s += kDigits[p[i] & 15];
    }
  }
  return "\"" + s + "\"";
}

class Collector {
 public:
  Collector(CheckReport* report, size_t max) : report_(report), max_(max) {}
  void Add(std::string where, std::string what) {
    if (report_->problems.size() >= max_) {
      report_->truncated = true;
      return;
    }
    report_->problems.push_back(Problem{std::move(where), std::move(what)});
  }
  bool full() const { return report_->truncated; }

 private:
  CheckReport* report_;
  size_t max_;
};

// A 64-bit digest of a key value: what the checker keeps of each record's
// key values in place of the values themselves (8 bytes a slot whatever
// the key's length). Equal values give equal digests; two values that
// differ give the same one with odds of about 2^-64.
uint64_t KeyDigest(const uint8_t* p, size_t n) {
  uint64_t h = 0x243F6A8885A308D3ull ^ (n * 0x9E3779B97F4A7C15ull);
  const auto mix = [&h](uint64_t w) {
    h ^= w * 0xFF51AFD7ED558CCDull;
    h = (h << 31 | h >> 33) * 0xC4CEB9FE1A85EC53ull;
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    mix(w);
  }
  if (i < n) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, n - i);
    mix(w ^ (uint64_t{n - i} << 56));
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

// The live records of the data file by record number: for each key of the
// declaration the digest of each record's key value, and whether that value
// is one the key does not index (blank). Neither the records nor their key
// values are kept.
struct RecordTable {
  std::vector<bool> live;
  std::vector<size_t> key_length;              // by key number
  std::vector<std::vector<uint64_t>> digests;  // by key number, by record number
  std::vector<std::vector<bool>> unindexed;    // by key number, by record number
  size_t size() const { return live.size(); }
  bool is_live(uint32_t r) const { return r < live.size() && live[r]; }
};

// Where the walk of a key file hands each leaf entry, in leaf order.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual void Entry(uint32_t recno, uint32_t node, int index, const uint8_t* key) = 0;
  // A hint that an entry for recno comes soon.
  virtual void Prefetch(uint32_t /*recno*/) {}
};

// Walks one key file level by level from the root, with a bitmap of the
// nodes seen; fills entries (in leaf order) when asked. Each step adds the
// problems it finds; a problem that makes the rest meaningless ends the
// walk.
class KeyWalk {
 public:
  KeyWalk(KeyFile& kf, Collector& out, CheckReport* report, EntrySink* entries)
      : kf_(kf),
        out_(out),
        report_(report),
        entries_(entries),
        name_(BaseName(kf.path())),
        hw_(name_ + " header"),
        es_(kf.entry_size()),
        kl_(kf.key_length()),
        cap_(kf.capacity()),
        prev_entry_(es_) {}

  void Run() {
    if (!ReadHeader()) return;
    CheckHeaderAgainstDecl();
    if (!CheckHeaderShape()) return;
    WalkLevels();
    report_->key_entries += leaf_entries_;
    if (out_.full()) return;
    CheckHeaderCounts();
    CheckAbandonedNodes();
  }

 private:
  std::string NodeWhere(uint32_t n) const { return name_ + " node " + std::to_string(n); }
  std::string EntryWhere(uint32_t n, int i) const {
    return NodeWhere(n) + " entry " + std::to_string(i);
  }

  // Block 0: readable, and at least the 35 header bytes long.
  bool ReadHeader() {
    const Status rc = kf_.ReadBlock(0, block0_.data());
    if (rc.os_error() != 0) {
      out_.Add(hw_, "cannot be read: " + platform::OsErrorText(rc.os_error()));
      return false;
    }
    h_ = DecodeKeyHeader(block0_.data());
    if (!rc.ok()) {
      // A file shorter than one block: the header may still be whole.
      const int64_t size = kf_.FileSize();
      if (size < static_cast<int64_t>(kKeyHeaderSize)) {
        out_.Add(hw_, "shorter than 35 bytes");
        return false;
      }
    }
    return true;
  }

  // The header's fixed fields against the declaration, and the file length
  // against the node count.
  void CheckHeaderAgainstDecl() {
    if (h_.zero != 0) out_.Add(hw_, "offset 24 is not 0");
    const KeyDecl& kd = kf_.decl().keys[kf_.key_number()];
    if (h_.entry_size != es_)
      out_.Add(hw_,
               "entry size " + std::to_string(h_.entry_size) + ", expected " + std::to_string(es_));
    if ((h_.flags ^ kd.flags) & kComparedKeyFlags) {
      out_.Add(hw_, "key flags " + std::to_string(h_.flags) + " differ from the declaration's " +
                        std::to_string(kd.flags));
    }
    if (h_.capacity != cap_)
      out_.Add(hw_, "node capacity " + std::to_string(h_.capacity) + ", expected " +
                        std::to_string(cap_));
    if (h_.component_count != kd.components.size()) {
      out_.Add(hw_, "component count " + std::to_string(h_.component_count) + ", expected " +
                        std::to_string(kd.components.size()));
    }
    const int64_t size = kf_.FileSize();
    const uint64_t expected_size = (uint64_t{h_.node_count} + 1) * kKeyBlockSize;
    if (size >= 0 && static_cast<uint64_t>(size) != expected_size) {
      out_.Add(hw_, "file is " + std::to_string(size) + " bytes, node count " +
                        std::to_string(h_.node_count) + " needs " + std::to_string(expected_size));
    }
    // Nodes that can actually be read.
    const uint64_t readable = size >= 0 ? static_cast<uint64_t>(size) / kKeyBlockSize : 0;
    node_count_ =
        static_cast<uint32_t>(std::min<uint64_t>(h_.node_count, readable > 0 ? readable - 1 : 0));
  }

  // A depth and a root the walk can start from.
  bool CheckHeaderShape() {
    if (h_.depth < 1 || h_.depth > kMaxKeyDepth) {
      out_.Add(hw_, "depth " + std::to_string(h_.depth));
      return false;
    }
    if (h_.root == 0 || h_.root > node_count_) {
      out_.Add(hw_, "root node " + std::to_string(h_.root) + " outside 1.." +
                        std::to_string(node_count_));
      return false;
    }
    return true;
  }

  // Every level from the root down: the nodes reached, each once.
  void WalkLevels() {
    seen_.assign(size_t{node_count_} + 1, false);
    std::vector<uint32_t> level{h_.root};
    std::vector<uint32_t> parents{0};
    seen_[h_.root] = true;
    for (int depth_left = h_.depth; depth_left >= 1 && !out_.full(); --depth_left) {
      const bool leaf = depth_left == 1;
      std::vector<uint32_t> below, below_parents;
      for (size_t j = 0; j < level.size() && !out_.full(); ++j) {
        const uint32_t n = level[j];
        ++report_->nodes_reached;
        const Status r = kf_.ReadBlock(n, node_.bytes.data());
        node_.id = n;
        if (!r.ok()) {
          out_.Add(NodeWhere(n), r.os_error() != 0
                                     ? "cannot be read: " + platform::OsErrorText(r.os_error())
                                     : "beyond the end of the file");
          continue;
        }
        if (!CheckNode(leaf, parents[j], j > 0 ? level[j - 1] : 0,
                       j + 1 < level.size() ? level[j + 1] : 0))
          continue;
        if (leaf) {
          CheckLeafEntries();
        } else {
          CheckChildren(&below, &below_parents);
        }
      }
      if (!leaf) {
        level = std::move(below);
        parents = std::move(below_parents);
      }
    }
  }

  // One node's count, zeros after the last entry, parent and level links
  // (I3, I4, I6, I7). False when the count makes its entries unreadable.
  bool CheckNode(bool leaf, uint32_t want_parent, uint32_t want_prev, uint32_t want_next) {
    const KeyNode& b = node_;
    const uint32_t n = b.id;
    const int c = b.count();
    if (c > cap_) {
      out_.Add(NodeWhere(n),
               "count " + std::to_string(c) + " above capacity " + std::to_string(cap_));
      return false;
    }
    if (c == 0 && !(leaf && n == h_.root))
      out_.Add(NodeWhere(n), "count 0 in a node that is reached");
    for (size_t i = NodeEntry(b.bytes.data(), c, es_) - b.bytes.data(); i < kKeyBlockSize; ++i) {
      if (b.bytes[i] != 0) {
        out_.Add(NodeWhere(n), "byte " + std::to_string(i) + " after the last entry is not 0");
        break;
      }
    }
    if (b.parent() != want_parent) {
      out_.Add(NodeWhere(n), "parent " + std::to_string(b.parent()) + ", but node " +
                                 std::to_string(want_parent) + " holds its entry");
    }
    if (b.prev() != want_prev) {
      out_.Add(NodeWhere(n),
               "previous " + std::to_string(b.prev()) + ", expected " + std::to_string(want_prev));
    }
    if (b.next() != want_next) {
      out_.Add(NodeWhere(n),
               "next " + std::to_string(b.next()) + ", expected " + std::to_string(want_next));
    }
    return true;
  }

  // A leaf's entries, strictly after the entry before them in key order.
  void CheckLeafEntries() {
    const uint32_t n = node_.id;
    last_leaf_ = n;
    // The leaf's records lie anywhere in the data file: what is kept of
    // each starts on its way into the cache for all of them at once.
    if (entries_) {
      for (int i = 0; i < node_.count(); ++i) entries_->Prefetch(EntryNumber(node_.entry(i, es_)));
    }
    for (int i = 0; i < node_.count(); ++i) {
      const uint8_t* e = node_.entry(i, es_);
      if (have_prev_) {
        const int cmp = std::memcmp(EntryKey(prev_entry_.data()), EntryKey(e), kl_);
        const uint32_t pr = EntryNumber(prev_entry_.data()), r2 = EntryNumber(e);
        if (cmp > 0 || (cmp == 0 && pr >= r2)) {
          out_.Add(EntryWhere(n, i), "out of key order: record " + std::to_string(r2) + " " +
                                         Hex(EntryKey(e), kl_) + " after record " +
                                         std::to_string(pr) + " " +
                                         Hex(EntryKey(prev_entry_.data()), kl_));
        }
      } else {
        first_record_ = EntryNumber(e);
      }
      std::memcpy(prev_entry_.data(), e, es_);
      have_prev_ = true;
      last_record_ = EntryNumber(e);
      ++leaf_entries_;
      if (entries_) entries_->Entry(EntryNumber(e), n, i, EntryKey(e));
    }
  }

  // An upper node's children: in range, reached once, each entry's key the
  // child's last key (I2). The children go to the level below.
  void CheckChildren(std::vector<uint32_t>* below, std::vector<uint32_t>* below_parents) {
    const uint32_t n = node_.id;
    for (int i = 0; i < node_.count(); ++i) {
      const uint8_t* e = node_.entry(i, es_);
      const uint32_t child = EntryNumber(e);
      if (child == 0 || child > node_count_) {
        out_.Add(EntryWhere(n, i),
                 "child " + std::to_string(child) + " outside 1.." + std::to_string(node_count_));
        continue;
      }
      if (seen_[child]) {
        out_.Add(EntryWhere(n, i), "child " + std::to_string(child) + " is reached a second time");
        continue;
      }
      seen_[child] = true;
      KeyNode cb;
      if (kf_.ReadBlock(child, cb.bytes.data()).ok() && cb.count() > 0 && cb.count() <= cap_) {
        const uint8_t* last = cb.entry(cb.count() - 1, es_);
        if (std::memcmp(EntryKey(last), EntryKey(e), kl_) != 0) {
          out_.Add(EntryWhere(n, i), "key " + Hex(EntryKey(e), kl_) + " is not the last key " +
                                         Hex(EntryKey(last), kl_) + " of child " +
                                         std::to_string(child));
        }
      }
      below->push_back(child);
      below_parents->push_back(n);
    }
  }

  // Entry count, first and last entry record and last leaf against what the
  // walk found (I5).
  void CheckHeaderCounts() {
    if (leaf_entries_ != h_.entry_count) {
      out_.Add(hw_, "entry count " + std::to_string(h_.entry_count) + ", the leaves hold " +
                        std::to_string(leaf_entries_));
    }
    if (h_.first_entry_record != first_record_) {
      out_.Add(hw_, "first entry record " + std::to_string(h_.first_entry_record) + ", expected " +
                        std::to_string(first_record_));
    }
    if (h_.last_entry_record != last_record_) {
      out_.Add(hw_, "last entry record " + std::to_string(h_.last_entry_record) + ", expected " +
                        std::to_string(last_record_));
    }
    if (last_leaf_ != 0 && h_.last_leaf != last_leaf_) {
      out_.Add(hw_, "last leaf " + std::to_string(h_.last_leaf) + ", expected " +
                        std::to_string(last_leaf_));
    }
  }

  // Nodes nothing reaches are abandoned and must be all zeros (I6).
  void CheckAbandonedNodes() {
    for (uint32_t n = 1; n <= node_count_ && !out_.full(); ++n) {
      if (seen_[n]) continue;
      ++report_->abandoned_nodes;
      if (!kf_.ReadBlock(n, node_.bytes.data()).ok()) continue;
      if (std::any_of(node_.bytes.begin(), node_.bytes.end(), [](uint8_t v) { return v != 0; })) {
        out_.Add(NodeWhere(n), "not reached from the root and not zeroed");
      }
    }
  }

  KeyFile& kf_;
  Collector& out_;
  CheckReport* report_;
  EntrySink* entries_;
  const std::string name_;
  const std::string hw_;
  const int es_;
  const int kl_;
  const int cap_;
  std::array<uint8_t, kKeyBlockSize> block0_{};
  KeyHeaderInfo h_;
  uint32_t node_count_ = 0;  // the header's, bounded by the nodes the file holds
  std::vector<bool> seen_;
  KeyNode node_;  // the node being checked
  uint64_t leaf_entries_ = 0;
  uint32_t first_record_ = 0, last_record_ = 0;
  bool have_prev_ = false;
  std::vector<uint8_t> prev_entry_;
  uint32_t last_leaf_ = 0;
};

// What a pass over the slots found.
struct SlotCounts {
  std::vector<bool> deleted_slot;  // by record number, [0] unused
  uint64_t deleted = 0, live = 0;
  uint32_t first = 0, last = 0;
};

// Every slot once, in file order: unknown status bits, the counts, and the
// live records when asked. False when the slot area cannot be read.
bool ScanSlots(DataFile& data, Collector& out, const std::string& name, SlotCounts* counts,
               RecordTable* records) {
  const DataHeader& h = data.header();
  counts->deleted_slot.assign(size_t{h.slot_count} + 1, false);
  std::vector<KeyCodec> codecs;
  std::vector<uint8_t> key;
  if (records) {
    const FileDecl& decl = data.decl();
    const size_t slots = size_t{h.slot_count} + 1;
    records->live.assign(slots, false);
    records->key_length.clear();
    records->digests.clear();
    records->unindexed.clear();
    for (int k = 0; k < static_cast<int>(decl.keys.size()); ++k) {
      records->key_length.push_back(static_cast<size_t>(decl.KeyLength(k)));
      records->digests.emplace_back(slots, 0);
      records->unindexed.emplace_back(slots, false);
      codecs.emplace_back(decl, k);
      key.resize(std::max(key.size(), records->key_length.back()));
    }
  }
  try {
    data.Scan([&](uint32_t recno, uint8_t st, std::span<const uint8_t> rec) {
      if (recno == 0 || recno > h.slot_count) return;
      if (st & ~(kSlotAdded | kSlotRewritten | kSlotDeleted | kSlotHeld)) {
        out.Add(name + " slot " + std::to_string(recno),
                "status " + std::to_string(st) + " has unknown bits");
      }
      if (st & kSlotDeleted) {
        counts->deleted_slot[recno] = true;
        ++counts->deleted;
        return;
      }
      ++counts->live;
      if (counts->first == 0) counts->first = recno;
      counts->last = recno;
      if (records) {
        records->live[recno] = true;
        for (int k = 0; k < static_cast<int>(codecs.size()); ++k) {
          const size_t kl = records->key_length[k];
          codecs[k].Encode(rec, key.data());
          records->digests[k][recno] = KeyDigest(key.data(), kl);
          if (!codecs[k].blanks_indexed() && codecs[k].IsBlank({key.data(), kl}))
            records->unindexed[k][recno] = true;
        }
      }
    });
  } catch (const FatalError& e) {
    out.Add(name + " slots",
            std::string(e.message()) + (e.detail().empty() ? "" : ": " + e.detail()));
    return false;
  }
  return true;
}

// The header's deleted count and first and last live record against the
// slots.
void CheckDataCounts(const DataHeader& h, const SlotCounts& c, Collector& out,
                     const std::string& hw) {
  if (c.deleted != h.deleted_count) {
    out.Add(hw, "deleted count " + std::to_string(h.deleted_count) + ", the slots hold " +
                    std::to_string(c.deleted));
  }
  if (c.first != h.first_live) {
    out.Add(hw, "first live record " + std::to_string(h.first_live) + ", expected " +
                    std::to_string(c.first));
  }
  if (c.last != h.last_live) {
    out.Add(hw, "last live record " + std::to_string(h.last_live) + ", expected " +
                    std::to_string(c.last));
  }
}

// The free chain: each link read from the slot prefix; visits only
// deleted slots, each once, and all of them.
void CheckFreeChain(platform::File& raw, const DataHeader& h, const SlotCounts& c, Collector& out,
                    const std::string& name, const std::string& hw) {
  std::vector<bool> on_chain(size_t{h.slot_count} + 1, false);
  uint64_t chain = 0;
  uint32_t n = h.free_head;
  uint32_t from = 0;
  while (n != 0 && !out.full()) {
    std::string where =
        from == 0 ? hw + " free chain head" : name + " slot " + std::to_string(from) + " link";
    if (n > h.slot_count) {
      out.Add(where, "names slot " + std::to_string(n) + " beyond the slot count");
      break;
    }
    if (on_chain[n]) {
      out.Add(where, "names slot " + std::to_string(n) + " a second time (the chain loops)");
      break;
    }
    if (!c.deleted_slot[n]) {
      out.Add(where, "names slot " + std::to_string(n) + ", which is not deleted");
      break;
    }
    on_chain[n] = true;
    ++chain;
    uint8_t prefix[kSlotPrefixSize] = {};
    platform::IoResult r = raw.ReadAt(SlotOffset(h, n), prefix, kSlotPrefixSize);
    if (r.error != 0 || r.bytes != kSlotPrefixSize) {
      out.Add(name + " slot " + std::to_string(n), "prefix cannot be read");
      break;
    }
    from = n;
    n = SlotLink(prefix);
  }
  if (!out.full() && chain != c.deleted) {
    out.Add(hw, "free chain visits " + std::to_string(chain) + " slots, " +
                    std::to_string(c.deleted) + " are deleted");
  }
}

// The data file: its slot area against the file's length, the slots, the
// header counts and the free chain.
void CheckData(DataFile& data, platform::FileSystem& fs, Collector& out, CheckReport* report,
               RecordTable* records) {
  const std::string name = BaseName(data.path());
  const DataHeader& h = data.header();
  const std::string hw = name + " header";
  const uint32_t reclen = h.record_length;
  int error = 0;
  std::unique_ptr<platform::File> raw =
      fs.Open(data.path(), platform::OpenMode::kReadOnlyShared, &error);
  if (!raw) {
    out.Add(name, "cannot be opened for reading: " + platform::OsErrorText(error));
    return;
  }
  int64_t size = raw->Size();
  uint64_t need = uint64_t{h.data_offset} + uint64_t{h.slot_count} * reclen;
  if (size >= 0 && static_cast<uint64_t>(size) < need) {
    out.Add(hw, "slot count " + std::to_string(h.slot_count) + " needs " + std::to_string(need) +
                    " bytes, the file has " + std::to_string(size));
  }
  // Slots of a change whose header never named them: nothing reads them,
  // but they may be those of an append under way beside this check, which
  // only the caller can tell (see CheckReport::dead_tail).
  if (size >= 0 && static_cast<uint64_t>(size) > need)
    report->dead_tail = static_cast<uint64_t>(size) - need;
  SlotCounts counts;
  if (!ScanSlots(data, out, name, &counts, records)) return;
  report->live_records = counts.live;
  report->deleted_slots = counts.deleted;
  CheckDataCounts(h, counts, out, hw);
  CheckFreeChain(*raw, h, counts, out, name, hw);
}

// One key file against the data file, in both directions: each entry names
// a live record once, and each live record with a key value the key
// indexes has its entry, holding that key value. The entries come from the
// walk in leaf order; of them only a bitmap of the records named is kept,
// and each first entry of a live record is held to the digest of the
// record's key value at once. The problems keep their order: those of the
// entries (in leaf order) after the walk's own, then those of the records
// (in record order); the slots of the few reported are read again for
// their key values.
class KeyAgainstData : public EntrySink {
 public:
  KeyAgainstData(DataFile& data, const KeyFile& kf, const RecordTable& records, size_t max_problems)
      : data_(data),
        k_(kf.key_number()),
        name_(BaseName(kf.path())),
        data_name_(BaseName(data.path())),
        records_(records),
        kl_(static_cast<size_t>(kf.key_length())),
        max_(max_problems),
        seen_(records.size(), false) {}

  // Each entry: a second one for its record, one for a record not live,
  // or (the first of a live record) one whose key value is not the
  // record's. Past the most problems listed it goes on counting the stale
  // entries only.
  void Entry(uint32_t recno, uint32_t node, int index, const uint8_t* key) override {
    const bool live = recno != 0 && records_.is_live(recno);
    if (!live) ++stale_;
    bool second = false;
    if (recno < seen_.size()) {
      second = seen_[recno];
      seen_[recno] = true;
    } else {
      second = !beyond_.insert(recno).second;
    }
    if (second) {
      Defer(node, index, "second entry for record " + std::to_string(recno));
      return;
    }
    if (!live) {
      Defer(node, index, "record " + std::to_string(recno) + " is not a live record");
      return;
    }
    if (records_.unindexed[k_][recno]) return;  // told in record order
    if (kl_ != records_.key_length[k_] || KeyDigest(key, kl_) != records_.digests[k_][recno]) {
      ++stale_;  // a walk in key order passes over it
      // Only the first in record order can be listed.
      if (wrong_key_.size() <= max_ || recno < wrong_key_.rbegin()->first) {
        wrong_key_.emplace(recno, WrongKey{node, std::vector<uint8_t>(key, key + kl_)});
        if (wrong_key_.size() > max_ + 1) wrong_key_.erase(std::prev(wrong_key_.end()));
      }
    }
  }

  void Prefetch(uint32_t recno) override {
    if (recno < records_.size()) __builtin_prefetch(&records_.digests[k_][recno]);
  }

  // After the walk: the entries' problems, then each live record's.
  void Finish(Collector& out) {
    for (const Problem& p : deferred_) {
      if (out.full()) break;
      out.Add(p.where, p.what);
    }
    try {
      CheckRecordsHaveEntries(out);
    } catch (const FatalError& e) {
      out.Add(data_name_ + " slots",
              std::string(e.message()) + (e.detail().empty() ? "" : ": " + e.detail()));
    }
  }

  // Entries a read in key order passes over: their record is not live, or
  // holds another key value.
  uint64_t stale() const { return stale_; }

 private:
  struct WrongKey {
    uint32_t node;
    std::vector<uint8_t> key;  // the entry's
  };

  void Defer(uint32_t node, int index, std::string what) {
    if (deferred_.size() > max_) return;  // one past the most listed: enough to say there are more
    deferred_.push_back(
        Problem{name_ + " node " + std::to_string(node) + " entry " + std::to_string(index),
                std::move(what)});
  }

  // Slot r's key value, read again.
  std::vector<uint8_t> RecordKey(uint32_t r) {
    std::vector<uint8_t> record(data_.data_size());
    data_.ReadSlot(r, record);
    return KeyCodec(data_.decl(), k_).Encode(record);
  }

  // Each live record in record order: an entry exactly when its key value
  // is indexed, and the entry's key value the record's.
  void CheckRecordsHaveEntries(Collector& out) {
    auto wrong = wrong_key_.begin();
    for (uint32_t r = 1; r < records_.size() && !out.full(); ++r) {
      if (!records_.is_live(r)) continue;
      const auto where = [&] { return data_name_ + " slot " + std::to_string(r); };
      if (records_.unindexed[k_][r]) {
        if (seen_[r]) out.Add(where(), "blank key value has an entry in " + name_);
        continue;
      }
      if (!seen_[r]) {
        const std::vector<uint8_t> key = RecordKey(r);
        out.Add(where(), "has no entry in " + name_ + " (key " + Hex(key.data(), key.size()) + ")");
        continue;
      }
      while (wrong != wrong_key_.end() && wrong->first < r) ++wrong;
      if (wrong == wrong_key_.end() || wrong->first != r) continue;
      const std::vector<uint8_t> key = RecordKey(r);
      out.Add(where(), "entry in " + name_ + " node " + std::to_string(wrong->second.node) +
                           " holds " + Hex(wrong->second.key.data(), kl_) +
                           ", the record's key is " + Hex(key.data(), key.size()));
    }
  }

  DataFile& data_;
  const int k_;
  const std::string name_;
  const std::string data_name_;
  const RecordTable& records_;
  const size_t kl_;
  const size_t max_;
  std::vector<bool> seen_;                  // by record number: an entry names it
  std::unordered_set<uint32_t> beyond_;     // numbers past the slots an entry names
  std::vector<Problem> deferred_;           // the entries' problems, in leaf order
  std::map<uint32_t, WrongKey> wrong_key_;  // by record number, the first few
  uint64_t stale_ = 0;
};

}  // namespace

std::string CheckReport::Text() const {
  std::string s;
  for (const Problem& p : problems) s += p.where + ": " + p.what + "\n";
  if (truncated) s += "(more problems not listed)\n";
  return s;
}

CheckReport CheckFiles(DataFile& data, const std::vector<KeyFile*>& key_files,
                       platform::FileSystem& fs, size_t max_problems) {
  CheckReport report;
  Collector out(&report, max_problems);
  RecordTable records;
  if (data.is_open()) CheckData(data, fs, out, &report, &records);
  report.data_ok = report.problems.empty() && !report.truncated;
  const size_t data_problems = report.problems.size();
  for (KeyFile* kf : key_files) {
    if (kf == nullptr || !kf->is_open() || out.full()) continue;
    if (!data.is_open()) {
      KeyWalk(*kf, out, &report, nullptr).Run();
      continue;
    }
    KeyAgainstData against(data, *kf, records, max_problems);
    KeyWalk(*kf, out, &report, &against).Run();
    against.Finish(out);
    report.stale_entries += against.stale();
  }
  report.keys_ok = report.problems.size() == data_problems && !report.truncated;
  return report;
}

}  // namespace kostep::storage
