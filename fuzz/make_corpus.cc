// Writes the seed corpus of the fuzz targets: valid data files, key files,
// file pairs with operations, and CSV texts, one directory per target.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Creates the target's directory on the way, so the calls need no set order. An existing seed of
// the same name is truncated first, so a second run leaves no old bytes behind a shorter seed.
void WriteSeed(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Puts the length low byte first, the form Splitter::Piece() reads back: a piece of 300 bytes
// starts with 0x2C 0x01. The length has only two bytes, so a piece must stay below 65536 bytes.
void AppendPiece(Bytes* out, const Bytes& piece) {
  out->push_back(static_cast<uint8_t>(piece.size()));
  out->push_back(static_cast<uint8_t>(piece.size() >> 8));
  out->insert(out->end(), piece.begin(), piece.end());
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  using kostep::fuzz::MakePair;
  using kostep::fuzz::PairImage;

  // One file system for each pair, because MakePair gives its files the same names every time.
  kostep::platform::MemoryFileSystem fs_empty, fs_small, fs_deep;
  const PairImage empty = MakePair(fs_empty, 0, 0);
  // Five records are enough to take in the blank key (i = 3) and the shared phone (i = 4).
  const PairImage small = MakePair(fs_small, 5, 1);
  const PairImage& valid = kostep::fuzz::ValidPair();  // 60 records, 6 deleted

  // The same 60 records with a dense key file laid out by BUILD.
  kostep::platform::MemoryFileSystem fs_built;
  // ValidPair() keeps only the bytes of its pair, while the Build below needs the files
  // themselves, so the pair is made again here.
  const PairImage added = MakePair(fs_built, 60, 6);
  {
    kostep::storage::KeyedFile file = kostep::fuzz::BbsKeyedFile(fs_built);
    file.Build();
    file.Close();
  }
  const Bytes built_key = *fs_built.Read("BBS.K01");
  (void)added;

  WriteSeed(root / "fuzz_open_data", "empty.dat", empty.data);
  WriteSeed(root / "fuzz_open_data", "small.dat", small.data);
  WriteSeed(root / "fuzz_open_data", "sixty.dat", valid.data);

  // The first tree grew by single adds and deletes, the second came from one Build over the same
  // records.
  WriteSeed(root / "fuzz_key_walk", "added.k01", valid.key);
  WriteSeed(root / "fuzz_key_walk", "built.k01", built_key);
  WriteSeed(root / "fuzz_key_walk", "empty_tree.k01", empty.key);

  // fuzz_ops takes two bytes for each operation: the first modulo 4 picks add, change, delete or a
  // walk, the second gives the record number. So 0x01 0x02 changes record 3 and 0x02 0x07 deletes
  // record 8.
  const Bytes ops = {0x00, 0x05, 0x01, 0x02, 0x02, 0x07, 0x40, 0x00, 0x41, 0x03, 0x06, 0x01,
                     0x8D, 0x09, 0x13, 0x30, 0x0C, 0x00, 0x11, 0x04, 0xC2, 0x22, 0x02, 0x01};
  for (const auto& [name, pair] :
       {std::pair{"sixty", &valid}, {"small", &small}, {"empty", &empty}}) {
    Bytes seed;
    AppendPiece(&seed, pair->data);
    AppendPiece(&seed, pair->key);
    seed.insert(seed.end(), ops.begin(), ops.end());
    WriteSeed(root / "fuzz_ops", std::string(name) + ".ops", seed);
  }
  {
    // A zero length makes Piece() return nothing, and the target then puts in the bytes of
    // ValidPair().
    Bytes seed = {0, 0, 0, 0};  // both files from the valid pair, operations only
    seed.insert(seed.end(), ops.begin(), ops.end());
    WriteSeed(root / "fuzz_ops", "ops_only.ops", seed);
  }

  for (const uint8_t flags : {0, 1}) {
    for (const auto& [name, pair] : {std::pair{"sixty", &valid}, {"small", &small}}) {
      Bytes seed = {flags};
      AppendPiece(&seed, pair->data);
      // The key bytes come last and so carry no length.
      seed.insert(seed.end(), pair->key.begin(), pair->key.end());
      WriteSeed(root / "fuzz_check", std::string(name) + (flags ? "_repair" : "") + ".pair", seed);
    }
  }
  {
    Bytes seed = {3};  // key file missing, repair
    AppendPiece(&seed, small.data);
    WriteSeed(root / "fuzz_check", "no_key_repair.pair", seed);
  }

  WriteSeed(root / "fuzz_import", "plain.csv",
            Text("phone,state,city,sysop,name\r\n555-1234,TX,Austin,Bob,The Board 2400\r\n"
                 "555-9999,ca,Fresno,Ann,\"Quoted, with comma\"\r\n"));
  // Heads in another order and letter case, a line break inside quotes, and doubled quotes.
  WriteSeed(root / "fuzz_import", "all_columns.csv",
            Text("Name , FIELD6,field5,sysop,city,state,phone\n\"Multi\nline\",ab,x,S,C,ST,P\n"
                 "\"He said \"\"hi\"\"\",,,,,,\n"));
  WriteSeed(root / "fuzz_import", "utf8.csv",
            Text("\xEF\xBB\xBFphone,state,city,sysop,name\n\xC3\xA9t\xC3\xA9,\xE2\x95\x94,"
                 "\xC2\xBD,\xCE\xB1\xCE\xB2,\xE2\x96\x88\xE2\x96\x91\n"));
  // Three values under two column heads.
  WriteSeed(root / "fuzz_import", "bad_row.csv", Text("phone,state\n1,2,3\n"));
  return 0;
}
