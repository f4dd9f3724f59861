// The integrity checker: raw block and slot reads, a bitmap of nodes seen,
// and located, capped problems instead of exceptions.
#include "storage/check.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "storage/bytes.h"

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

// One leaf entry as found by the walk.
struct LeafEntry {
  uint32_t recno;
  uint32_t node;
  int index;
  std::vector<uint8_t> key;
};

// Walks one key file; fills entries (in leaf order) when asked.
void WalkKeyFile(KeyFile& kf, Collector& out, CheckReport* report,
                 std::vector<LeafEntry>* entries) {
  const std::string name = BaseName(kf.path());
  const int es = kf.entry_size();
  const int kl = kf.key_length();
  const int cap = kf.capacity();
  auto node_where = [&](uint32_t n) { return name + " node " + std::to_string(n); };
  auto entry_where = [&](uint32_t n, int i) {
    return node_where(n) + " entry " + std::to_string(i);
  };

  std::array<uint8_t, kKeyBlockSize> block0{};
  int rc = kf.ReadBlock(0, block0.data());
  if (rc > 0) {
    out.Add(name + " header", "cannot be read: " + platform::OsErrorText(rc));
    return;
  }
  KeyHeaderInfo h = DecodeKeyHeader(block0.data());
  const std::string hw = name + " header";
  if (rc < 0) {
    // A file shorter than one block: the header may still be whole.
    int64_t size = kf.FileSize();
    if (size < static_cast<int64_t>(kKeyHeaderSize)) {
      out.Add(hw, "shorter than 35 bytes");
      return;
    }
  }
  if (LoadU32(&block0[24]) != 0) out.Add(hw, "offset 24 is not 0");
  const KeyDecl& kd = kf.decl().keys[kf.key_number()];
  if (h.entry_size != es)
    out.Add(hw, "entry size " + std::to_string(h.entry_size) + ", expected " + std::to_string(es));
  if ((h.flags ^ kd.flags) & kComparedKeyFlags) {
    out.Add(hw, "key flags " + std::to_string(h.flags) + " differ from the declaration's " +
                    std::to_string(kd.flags));
  }
  if (h.capacity != cap)
    out.Add(hw,
            "node capacity " + std::to_string(h.capacity) + ", expected " + std::to_string(cap));
  if (h.component_count != kd.components.size()) {
    out.Add(hw, "component count " + std::to_string(h.component_count) + ", expected " +
                    std::to_string(kd.components.size()));
  }
  int64_t size = kf.FileSize();
  uint64_t expected_size = (uint64_t{h.node_count} + 1) * kKeyBlockSize;
  if (size >= 0 && static_cast<uint64_t>(size) != expected_size) {
    out.Add(hw, "file is " + std::to_string(size) + " bytes, node count " +
                    std::to_string(h.node_count) + " needs " + std::to_string(expected_size));
  }
  // Nodes that can actually be read.
  uint64_t readable = size >= 0 ? static_cast<uint64_t>(size) / kKeyBlockSize : 0;
  const uint32_t node_count =
      static_cast<uint32_t>(std::min<uint64_t>(h.node_count, readable > 0 ? readable - 1 : 0));
  if (h.depth < 1 || h.depth > kMaxKeyDepth) {
    out.Add(hw, "depth " + std::to_string(h.depth));
    return;
  }
  if (h.root == 0 || h.root > node_count) {
    out.Add(hw,
            "root node " + std::to_string(h.root) + " outside 1.." + std::to_string(node_count));
    return;
  }

  std::vector<bool> seen(size_t{node_count} + 1, false);
  std::vector<uint32_t> level{h.root};
  std::vector<uint32_t> parents{0};
  seen[h.root] = true;
  std::array<uint8_t, kKeyBlockSize> b{};
  uint64_t leaf_entries = 0;
  uint32_t first_record = 0, last_record = 0;
  bool have_prev = false;
  std::vector<uint8_t> prev_entry(es);
  uint32_t last_leaf = 0;
  for (int depth_left = h.depth; depth_left >= 1 && !out.full(); --depth_left) {
    const bool leaf = depth_left == 1;
    std::vector<uint32_t> below, below_parents;
    for (size_t j = 0; j < level.size() && !out.full(); ++j) {
      const uint32_t n = level[j];
      ++report->nodes_reached;
      int r = kf.ReadBlock(n, b.data());
      if (r != 0) {
        out.Add(node_where(n), r > 0 ? "cannot be read: " + platform::OsErrorText(r)
                                     : "beyond the end of the file");
        continue;
      }
      const int c = b[0];
      const uint32_t next = LoadU32(&b[1]), prev = LoadU32(&b[5]), parent = LoadU32(&b[9]);
      if (c > cap) {
        out.Add(node_where(n),
                "count " + std::to_string(c) + " above capacity " + std::to_string(cap));
        continue;
      }
      if (c == 0 && !(leaf && n == h.root))
        out.Add(node_where(n), "count 0 in a node that is reached");
      for (size_t i = kKeyNodeHeaderSize + size_t(c) * es; i < kKeyBlockSize; ++i) {
        if (b[i] != 0) {
          out.Add(node_where(n), "byte " + std::to_string(i) + " after the last entry is not 0");
          break;
        }
      }
      if (parent != parents[j]) {
        out.Add(node_where(n), "parent " + std::to_string(parent) + ", but node " +
                                   std::to_string(parents[j]) + " holds its entry");
      }
      uint32_t want_prev = j > 0 ? level[j - 1] : 0;
      uint32_t want_next = j + 1 < level.size() ? level[j + 1] : 0;
      if (prev != want_prev) {
        out.Add(node_where(n),
                "previous " + std::to_string(prev) + ", expected " + std::to_string(want_prev));
      }
      if (next != want_next) {
        out.Add(node_where(n),
                "next " + std::to_string(next) + ", expected " + std::to_string(want_next));
      }
      const uint8_t* e0 = &b[kKeyNodeHeaderSize];
      if (leaf) {
        last_leaf = n;
        for (int i = 0; i < c; ++i) {
          const uint8_t* e = e0 + size_t(i) * es;
          if (have_prev) {
            int cmp = std::memcmp(prev_entry.data() + 4, e + 4, kl);
            uint32_t pr = LoadU32(prev_entry.data()), r2 = LoadU32(e);
            if (cmp > 0 || (cmp == 0 && pr >= r2)) {
              out.Add(entry_where(n, i), "out of key order: record " + std::to_string(r2) + " " +
                                             Hex(e + 4, kl) + " after record " +
                                             std::to_string(pr) + " " +
                                             Hex(prev_entry.data() + 4, kl));
            }
          } else {
            first_record = LoadU32(e);
          }
          std::memcpy(prev_entry.data(), e, es);
          have_prev = true;
          last_record = LoadU32(e);
          ++leaf_entries;
          if (entries)
            entries->push_back(
                LeafEntry{LoadU32(e), n, i, std::vector<uint8_t>(e + 4, e + 4 + kl)});
        }
        continue;
      }
      for (int i = 0; i < c; ++i) {
        const uint8_t* e = e0 + size_t(i) * es;
        uint32_t child = LoadU32(e);
        if (child == 0 || child > node_count) {
          out.Add(entry_where(n, i),
                  "child " + std::to_string(child) + " outside 1.." + std::to_string(node_count));
          continue;
        }
        if (seen[child]) {
          out.Add(entry_where(n, i),
                  "child " + std::to_string(child) + " is reached a second time");
          continue;
        }
        seen[child] = true;
        // The child's last key must be this entry's key (I2).
        std::array<uint8_t, kKeyBlockSize> cb{};
        if (kf.ReadBlock(child, cb.data()) == 0 && cb[0] > 0 && cb[0] <= cap) {
          const uint8_t* last = &cb[kKeyNodeHeaderSize + size_t(cb[0] - 1) * es];
          if (std::memcmp(last + 4, e + 4, kl) != 0) {
            out.Add(entry_where(n, i), "key " + Hex(e + 4, kl) + " is not the last key " +
                                           Hex(last + 4, kl) + " of child " +
                                           std::to_string(child));
          }
        }
        below.push_back(child);
        below_parents.push_back(n);
      }
    }
    if (!leaf) {
      level = std::move(below);
      parents = std::move(below_parents);
    }
  }
  report->key_entries += leaf_entries;
  if (out.full()) return;
  if (leaf_entries != h.entry_count) {
    out.Add(hw, "entry count " + std::to_string(h.entry_count) + ", the leaves hold " +
                    std::to_string(leaf_entries));
  }
  if (h.first_entry_record != first_record) {
    out.Add(hw, "first entry record " + std::to_string(h.first_entry_record) + ", expected " +
                    std::to_string(first_record));
  }
  if (h.last_entry_record != last_record) {
    out.Add(hw, "last entry record " + std::to_string(h.last_entry_record) + ", expected " +
                    std::to_string(last_record));
  }
  if (last_leaf != 0 && h.last_leaf != last_leaf) {
    out.Add(hw,
            "last leaf " + std::to_string(h.last_leaf) + ", expected " + std::to_string(last_leaf));
  }
  // Nodes nothing reaches are abandoned and must be all zeros (I6).
  for (uint32_t n = 1; n <= node_count && !out.full(); ++n) {
    if (seen[n]) continue;
    ++report->abandoned_nodes;
    if (kf.ReadBlock(n, b.data()) != 0) continue;
    if (std::any_of(b.begin(), b.end(), [](uint8_t v) { return v != 0; })) {
      out.Add(node_where(n), "not reached from the root and not zeroed");
    }
  }
}

void CheckData(DataFile& data, platform::FileSystem& fs, Collector& out, CheckReport* report,
               std::vector<std::vector<uint8_t>>* records) {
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
  std::vector<uint32_t> links(size_t{h.slot_count} + 1, 0);
  std::vector<uint8_t> status(size_t{h.slot_count} + 1, 0);
  uint64_t deleted = 0, live = 0;
  uint32_t first = 0, last = 0;
  if (records) records->assign(size_t{h.slot_count} + 1, {});
  try {
    data.Scan([&](uint32_t recno, uint8_t st, std::span<const uint8_t> rec) {
      if (recno == 0 || recno > h.slot_count) return;
      status[recno] = st;
      if (st & ~(kSlotAdded | kSlotRewritten | kSlotDeleted | kSlotHeld)) {
        out.Add(name + " slot " + std::to_string(recno),
                "status " + std::to_string(st) + " has unknown bits");
      }
      if (st & kSlotDeleted) {
        ++deleted;
        return;
      }
      ++live;
      if (first == 0) first = recno;
      last = recno;
      if (records) (*records)[recno].assign(rec.begin(), rec.end());
    });
  } catch (const FatalError& e) {
    out.Add(name + " slots",
            std::string(e.message()) + (e.detail().empty() ? "" : ": " + e.detail()));
    return;
  }
  report->live_records = live;
  report->deleted_slots = deleted;
  if (deleted != h.deleted_count) {
    out.Add(hw, "deleted count " + std::to_string(h.deleted_count) + ", the slots hold " +
                    std::to_string(deleted));
  }
  if (first != h.first_live) {
    out.Add(hw, "first live record " + std::to_string(h.first_live) + ", expected " +
                    std::to_string(first));
  }
  if (last != h.last_live) {
    out.Add(hw, "last live record " + std::to_string(h.last_live) + ", expected " +
                    std::to_string(last));
  }
  // The free chain: each link read from the slot prefix; visits only
  // deleted slots, each once, and all of them.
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
    if (!(status[n] & kSlotDeleted)) {
      out.Add(where, "names slot " + std::to_string(n) + ", which is not deleted");
      break;
    }
    on_chain[n] = true;
    ++chain;
    uint8_t prefix[kSlotPrefixSize] = {};
    platform::IoResult r =
        raw->ReadAt(SlotOffset(h, n), prefix, kSlotPrefixSize);
    if (r.error != 0 || r.bytes != kSlotPrefixSize) {
      out.Add(name + " slot " + std::to_string(n), "prefix cannot be read");
      break;
    }
    from = n;
    n = SlotLink(prefix);
  }
  if (!out.full() && chain != deleted) {
    out.Add(hw, "free chain visits " + std::to_string(chain) + " slots, " +
                    std::to_string(deleted) + " are deleted");
  }
}

}  // namespace

std::string CheckReport::Text() const {
  std::string s;
  for (const Problem& p : problems) s += p.where + ": " + p.what + "\n";
  if (truncated) s += "(more problems not listed)\n";
  return s;
}

CheckReport CheckKeyFile(KeyFile& key_file, size_t max_problems) {
  CheckReport report;
  Collector out(&report, max_problems);
  if (key_file.is_open()) WalkKeyFile(key_file, out, &report, nullptr);
  report.keys_ok = report.problems.empty() && !report.truncated;
  return report;
}

CheckReport CheckDataFile(DataFile& data, platform::FileSystem& fs, size_t max_problems) {
  CheckReport report;
  Collector out(&report, max_problems);
  if (data.is_open()) CheckData(data, fs, out, &report, nullptr);
  report.data_ok = report.problems.empty() && !report.truncated;
  return report;
}

CheckReport CheckFiles(DataFile& data, const std::vector<KeyFile*>& key_files,
                       platform::FileSystem& fs, size_t max_problems) {
  CheckReport report;
  Collector out(&report, max_problems);
  std::vector<std::vector<uint8_t>> records;
  if (data.is_open()) CheckData(data, fs, out, &report, &records);
  report.data_ok = report.problems.empty() && !report.truncated;
  const size_t data_problems = report.problems.size();
  const FileDecl& decl = data.decl();
  for (KeyFile* kf : key_files) {
    if (kf == nullptr || !kf->is_open() || out.full()) continue;
    std::vector<LeafEntry> entries;
    WalkKeyFile(*kf, out, &report, &entries);
    if (!data.is_open()) continue;
    const std::string name = BaseName(kf->path());
    const int k = kf->key_number();
    const bool blanks = (decl.keys[k].flags & kKeyBlanksIndexed) != 0;
    // Entries by record number (entry index + 1, 0 for none; numbers past
    // the slots in a map); a second entry for a record is a problem. Places
    // are named only when there is a problem to report.
    std::vector<size_t> by_record(records.size(), 0);
    std::unordered_map<uint32_t, size_t> beyond;
    const auto entry_where = [&](const LeafEntry& e) {
      return name + " node " + std::to_string(e.node) + " entry " + std::to_string(e.index);
    };
    for (size_t i = 0; i < entries.size() && !out.full(); ++i) {
      const LeafEntry& e = entries[i];
      bool second = false;
      if (e.recno < by_record.size()) {
        second = by_record[e.recno] != 0;
        if (!second) by_record[e.recno] = i + 1;
      } else {
        second = !beyond.emplace(e.recno, i).second;
      }
      if (second) {
        out.Add(entry_where(e), "second entry for record " + std::to_string(e.recno));
        continue;
      }
      if (e.recno == 0 || e.recno >= records.size() || records[e.recno].empty()) {
        out.Add(entry_where(e), "record " + std::to_string(e.recno) + " is not a live record");
      }
    }
    const std::string data_name = BaseName(data.path());
    for (uint32_t r = 1; r < records.size() && !out.full(); ++r) {
      if (records[r].empty()) continue;
      std::vector<uint8_t> key = EncodeKey(decl, k, records[r]);
      bool indexed = blanks || !IsBlankKey(decl, k, key);
      const size_t at = by_record[r];
      const auto where = [&] { return data_name + " slot " + std::to_string(r); };
      if (!indexed) {
        if (at != 0) out.Add(where(), "blank key value has an entry in " + name);
        continue;
      }
      if (at == 0) {
        out.Add(where(), "has no entry in " + name + " (key " + Hex(key.data(), key.size()) + ")");
        continue;
      }
      const LeafEntry& e = entries[at - 1];
      if (e.key != key) {
        out.Add(where(), "entry in " + name + " node " + std::to_string(e.node) + " holds " +
                             Hex(e.key.data(), e.key.size()) + ", the record's key is " +
                             Hex(key.data(), key.size()));
      }
    }
  }
  report.keys_ok = report.problems.size() == data_problems && !report.truncated;
  return report;
}

}  // namespace kostep::storage
