// bbsfile's reading commands through the real binary: find, show, and the
// CSV, TSV and JSON Lines output of list, show, find and info, parsed back.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/tools/bbsfile_runner.h"

namespace kostep::tools {
namespace {

using testing_support::BbsfileRunner;
using testing_support::Has;
using testing_support::kAddressSanitizer;
using testing_support::kRunnerOwner;
using testing_support::ReadBytes;
using testing_support::ToolRun;
using testing_support::Word;
using testing_support::WriteBytes;
namespace fs = std::filesystem;

// One JSON value of a flat object: a string, a number, null, true or false.
struct JsonValue {
  enum Kind { kString, kNumber, kNull, kBool } kind = kNull;
  std::string text;  // the string's content, the number's digits
};
using JsonObject = std::map<std::string, JsonValue>;

// Parses one line holding a flat JSON object; keys in order into *order.
// Fails the test (and returns {}) on anything else.
JsonObject ParseJsonLine(const std::string& line, std::vector<std::string>* order = nullptr) {
  JsonObject obj;
  size_t i = 0;
  const auto fail = [&](const char* why) {
    ADD_FAILURE() << why << " at " << i << " in " << line;
    return JsonObject{};
  };
  const auto string_at = [&](std::string* out) {
    if (line[i] != '"') return false;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\') {
        const char e = line[++i];
        if (e == 'u') {
          const unsigned v = std::stoul(line.substr(i + 1, 4), nullptr, 16);
          if (v >= 0x80) return false;  // the output only escapes ASCII controls
          *out += static_cast<char>(v);
          i += 4;
        } else {
          *out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
      } else {
        if (static_cast<unsigned char>(line[i]) < 0x20) return false;
        *out += line[i];
      }
    }
    if (i >= line.size()) return false;
    ++i;
    return true;
  };
  if (line.empty() || line[i++] != '{') return fail("no object");
  while (i < line.size() && line[i] != '}') {
    std::string key;
    if (!string_at(&key)) return fail("bad key");
    if (line[i++] != ':') return fail("no colon");
    JsonValue v;
    if (line[i] == '"') {
      v.kind = JsonValue::kString;
      if (!string_at(&v.text)) return fail("bad string");
    } else if (line.compare(i, 4, "null") == 0) {
      i += 4;
    } else if (line.compare(i, 4, "true") == 0 || line.compare(i, 5, "false") == 0) {
      v.kind = JsonValue::kBool;
      v.text = line[i] == 't' ? "true" : "false";
      i += v.text.size();
    } else {
      v.kind = JsonValue::kNumber;
      while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])))
        v.text += line[i++];
      if (v.text.empty()) return fail("bad value");
    }
    if (obj.count(key)) return fail("repeated key");
    obj[key] = v;
    if (order) order->push_back(key);
    if (line[i] == ',') ++i;
  }
  if (i + 1 != line.size()) return fail("text after the object");
  return obj;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the last line has no line end: " << text;
  return lines;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = line.find(sep, start)) != std::string::npos; start = at + 1)
    parts.push_back(line.substr(start, at - start));
  parts.push_back(line.substr(start));
  return parts;
}

const std::vector<std::string> kRecordColumns = {"recno", "phone", "state",  "city",
                                                 "sysop", "name",  "field5", "field6"};

class BbsfileQueryTest : public BbsfileRunner {
 protected:
  // Six records, added in this order (record numbers 1 to 6); key order is
  // 5, 2, 1, 6, 3, then 4 (PHONE and STATE blank, which the key leaves out).
  void MakeList() {
    ASSERT_EQ(Bbsfile("create").code, 0);
    const std::vector<std::string> adds = {
        ("--phone '(708)555-0000' --state IL --city Evanston --sysop 'Ed Hall' --name "
         "'The Dungeon 2400'"),
        "--phone '(312)555-1212' --state il --city Chicago --sysop 'Pat King' --name " +
            Word("CAF\xC3\x89 \xE2\x95\x94 9600") + " --field5 12/01/91",
        ("--phone '(815)555-3333' --state IL --city 'North Chicago' --sysop 'Ann Lee' "
         "--name 'Board, with comma'"),
        "--city Nowhere --sysop 'Kim Ray' --name 'Blank key board'",
        "--phone '(213)555-1212' --state CA --city 'Los Angeles' --sysop 'Pat Chi' "
        "--name " +
            Word("caf\xC3\xA9 tab\\back \"q\""),
        "--phone '(708)555-0000' --state IL --city Chicago --sysop 'Ed Hall' --name 'Second'",
    };
    for (const std::string& a : adds) ASSERT_EQ(Bbsfile("add " + a).code, 0) << a;
  }

  // The record numbers of a TSV result, checking its header.
  std::vector<std::string> TsvRecnos(const ToolRun& r) {
    const std::vector<std::string> lines = Lines(r.out);
    std::vector<std::string> recnos;
    if (lines.empty()) {
      ADD_FAILURE() << "no header";
      return recnos;
    }
    EXPECT_EQ(Split(lines[0], '\t'), kRecordColumns);
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::vector<std::string> cells = Split(lines[i], '\t');
      EXPECT_EQ(cells.size(), kRecordColumns.size()) << lines[i];
      recnos.push_back(cells[0]);
    }
    return recnos;
  }
};

TEST_F(BbsfileQueryTest, FindMatchesFieldsCaseInsensitivelyInKeyOrder) {
  MakeList();
  struct Case {
    std::string args;
    std::vector<std::string> recnos;  // in the order given
  };
  const std::vector<Case> cases = {
      // Any field, substring, any case; key order, the blank key last.
      {"chi", {"5", "2", "6", "3"}},
      {"CHICAGO", {"2", "6", "3"}},
      {"--city chicago", {"2", "6", "3"}},
      {"--city chi --prefix", {"2", "6"}},
      {"--city chicago --sysop ED", {"6"}},
      {"--sysop pat --city chicago", {"2"}},
      {"--phone '(708)' --prefix", {"1", "6"}},
      {"--phone 1212 --state IL", {"2"}},
      {"--city nowhere", {"4"}},
      // Accents fold (cafe finds Caf\xC3\xA9 and CAF\xC3\x89), and digits alone match the
      // phone's digits.
      {"cafe", {"5", "2"}},
      {"3125551212", {"2"}},
      {"5551212", {"5", "2"}},
      {"--phone 708555 --prefix", {"1", "6"}},
      {"--name board", {"3", "4"}},
      {"--field5 12/01", {"2"}},
      // Letters beyond ASCII fold too: É and é.
      {"--name " + Word("caf\xC3\xA9"), {"5", "2"}},
      {"--name " + Word("CAF\xC3\x89 \xE2\x95\x94"), {"2"}},
      {"zzz", {}},
      {"--city chicago --order record", {"2", "3", "6"}},
  };
  for (const Case& c : cases) {
    const ToolRun r = Bbsfile("find " + c.args + " --format tsv");
    EXPECT_BBSFILE(r, c.recnos.empty() ? 1 : 0);  // 1, as grep, when nothing matched
    EXPECT_EQ(TsvRecnos(r), c.recnos) << c.args;
    EXPECT_EQ(r.err, "") << c.args;
  }

  // The table: record numbers on standard output, the count on standard error.
  ToolRun r = Bbsfile("find chicago");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(Lines(r.out).size(), 4u) << r.out;
  EXPECT_NE(r.out.find("       2  (312)555-1212  il   Chicago"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("records"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "3 records\n");

  // A number found is the one change and delete take.
  ASSERT_EQ(TsvRecnos(Bbsfile("find --sysop 'ann lee' --format tsv")),
            std::vector<std::string>{"3"});
  EXPECT_BBSFILE(Bbsfile("delete 3"), 0);
  EXPECT_EQ(TsvRecnos(Bbsfile("find chicago --format tsv")), (std::vector<std::string>{"2", "6"}));

  r = Bbsfile("find --city " + Word("\xFF"));
  EXPECT_BBSFILE(r, 2);
  EXPECT_NE(r.err.find("bbsfile: --city: malformed UTF-8"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(BbsfileQueryTest, ShowGivesRecordsByNumber) {
  MakeList();
  ToolRun r = Bbsfile("show 2");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(r.out,
            "recno   2\n"
            "phone   (312)555-1212\n"
            "state   il\n"
            "city    Chicago\n"
            "sysop   Pat King\n"
            "name    CAF\xC3\x89 \xE2\x95\x94 9600\n"
            "field5  12/01/91\n"
            "field6\n");

  // Several at once, in the order asked, also the record the key leaves out.
  r = Bbsfile("show 4 1 --format tsv");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              "recno\tphone\tstate\tcity\tsysop\tname\tfield5\tfield6",
                              "4\t\t\tNowhere\tKim Ray\tBlank key board\t\t",
                              "1\t(708)555-0000\tIL\tEvanston\tEd Hall\tThe Dungeon 2400\t\t"}));

  // A number that names no live record: the others are still shown, exit 3.
  ASSERT_EQ(Bbsfile("delete 6").code, 0);
  for (const char* args : {"show 6", "show 99", "show 0", "show 1 6 --format json"}) {
    r = Bbsfile(args);
    EXPECT_BBSFILE(r, 3);
    EXPECT_NE(r.err.find("BBS.DAT: record "), std::string::npos) << args << ": " << r.err;
    EXPECT_NE(r.err.find("RECORD NOT FOUND (35)"), std::string::npos) << args << ": " << r.err;
  }
  EXPECT_EQ(ParseJsonLine(Lines(r.out).at(0))["recno"].text, "1") << r.out;

  r = Bbsfile("show");
  EXPECT_BBSFILE(r, 2);
  r = Bbsfile("-C nowhere show 1");
  EXPECT_BBSFILE(r, 3);
  EXPECT_NE(r.err.find("nowhere/BBS.DAT: No such file or directory"), std::string::npos) << r.err;
}

// A key file that lacks the list's last change (left unfinished by a
// program that ended without closing the list), is missing, or is damaged:
// the readers still give every entry in key order, and say why.
TEST_F(BbsfileQueryTest, ReadersNeverHideAnEntryTheKeyFileLacks) {
  MakeList();
  const fs::path key = dir_ / "BBS.K01";
  const std::string before = ReadBytes(key);
  ASSERT_EQ(Bbsfile("add --phone '(100)555-0001' --state AK --city Nome --name Newest").code, 0);
  const std::string whole_export = Bbsfile("export").out;
  const std::vector<std::string> key_order = {"7", "5", "2", "1", "6", "3", "4"};

  struct Case {
    const char* what;
    std::function<void()> make;
    const char* note;
    bool tree_damaged = false;  // found only by a walk over the whole tree
  };
  const std::vector<Case> cases = {
      {"unfinished",
       [&] {
         WriteBytes(key, before);
         WriteBytes(dir_ / "BBS.K01.pending", "");
       },
       "BBS.K01 is being mended: a program that changed the list ended without closing it"},
      {"missing", [&] { fs::remove(key); }, "BBS.K01 is being mended: it is missing"},
      {"header cut short", [&] { WriteBytes(key, before.substr(0, 20)); },
       "BBS.K01 cannot be used: INVALID KEY FILE (38)"},
      {"its root damaged",
       [&] {
         std::string bytes = ReadBytes(key);
         for (size_t i = 512 + 8; i < 512 * 2 && i < bytes.size(); ++i) bytes[i] = '\xFF';
         WriteBytes(key, bytes);
       },
       "BBS.K01 cannot be used: INVALID KEY FILE (38)", true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Bbsfile("rebuild").code, 0);
    c.make();
    ToolRun r = Bbsfile("export");
    EXPECT_BBSFILE(r, 0);
    EXPECT_EQ(r.out, whole_export) << c.what;
    EXPECT_TRUE(Has(r.err, c.note)) << c.what << ": " << r.err;
    r = Bbsfile("list --format tsv");
    EXPECT_BBSFILE(r, 0);
    EXPECT_EQ(TsvRecnos(r), key_order) << c.what;
    EXPECT_TRUE(Has(r.err, c.note)) << c.what << ": " << r.err;
    // A find through the key (a PHONE prefix) reads only a part of the
    // tree, so only a key file that cannot be used as a whole is passed by.
    r = Bbsfile("find --phone '(100)' --prefix --format tsv");
    EXPECT_BBSFILE(r, TsvRecnos(r).empty() ? 1 : 0);
    if (!c.tree_damaged) {
      EXPECT_EQ(TsvRecnos(r), std::vector<std::string>{"7"}) << c.what;
    }
    r = Bbsfile("find nome --format tsv");
    EXPECT_BBSFILE(r, 0);
    EXPECT_EQ(TsvRecnos(r), std::vector<std::string>{"7"}) << c.what;
    EXPECT_EQ(TsvRecnos(Bbsfile("find il --format tsv")),
              (std::vector<std::string>{"2", "1", "6", "3"}))
        << c.what;
  }

  // info tells of the mark; once a change has rebuilt the key file, the
  // note and the state are gone.
  ASSERT_EQ(Bbsfile("rebuild").code, 0);
  WriteBytes(key, before);
  WriteBytes(dir_ / "BBS.K01.pending", "");
  ToolRun r = Bbsfile("info --format json");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(ParseJsonLine(Lines(r.out).at(0))["key_state"].kind, JsonValue::kString) << r.out;
  EXPECT_TRUE(Has(Bbsfile("info").out, "key state      being mended"));
  ASSERT_EQ(Bbsfile("delete 4").code, 0);
  r = Bbsfile("list --format tsv");
  EXPECT_EQ(TsvRecnos(r), (std::vector<std::string>{"7", "5", "2", "1", "6", "3"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ParseJsonLine(Lines(Bbsfile("info --format json").out).at(0))["key_state"].kind,
            JsonValue::kNull);
}

// The readers of a list far larger than the room they are given: each
// runs under a limit of its address space well below the size of the two
// files, and still gives every entry (or those asked for).
// Under AddressSanitizer, whose shadow memory needs more address space than
// any such bound, the commands run unbounded: their output and the threaded
// reads are still held to the sanitizers.
TEST_F(BbsfileQueryTest, ReadersOfALargeListNeedNoRoomForTheWholeList) {
  constexpr int kRows = 400000;  // BBS.DAT 36 MB, BBS.K01 9 MB
  std::string csv = "phone,state,city,sysop,name\n";
  for (int i = 0; i < kRows; ++i)
    csv += "(" + std::to_string(200 + i % 800) + ")555-" + std::to_string(1000 + i / 800) +
           ",IL,City " + std::to_string(i % 97) + ",Sysop,Board " + std::to_string(i) + "\n";
  WriteBytes(dir_ / "big.csv", csv);
  csv.clear();
  ASSERT_EQ(Bbsfile("create").code, 0);
  ASSERT_EQ(Bbsfile("import big.csv").code, 0);
  fs::remove(dir_ / "big.csv");
  ASSERT_GT(fs::file_size(dir_ / "BBS.DAT") + fs::file_size(dir_ / "BBS.K01"), 40u << 20);

  struct Case {
    std::string args;
    size_t lines;           // on standard output
    int limit_kib = 30000;  // address space
  };
  const std::vector<Case> cases = {
      {"list", kRows + 1},
      {"list --order record --format csv", kRows + 1},
      {"export", kRows + 1},
      {"find --phone '(2' --prefix --format csv", kRows / 8 + 1},
      {"find 'board 39999' --format csv", 1 + 11},
      {"show 1 " + std::to_string(kRows), 17},
      {"info", 15},
      // A bit and a digest of the key value per slot, not the key values
      // with every entry (which needed more than 25 MB here).
      {"check", 1, 20000},
  };
  for (const Case& c : cases) {
    const std::string cmd =
        "cd " + Word(dir_.string()) +
        (kAddressSanitizer ? std::string() : " && ulimit -v " + std::to_string(c.limit_kib)) +
        " && (env HOME=" + Word((dir_ / "home").string()) + " KOSTEP_OWNER=" + kRunnerOwner + " " +
        Word(std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile") + " " + c.args +
        " 2>err.txt; echo $? >rc.txt) | wc -l >lines.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.args;
    const std::string err = ReadBytes(dir_ / "err.txt");
    EXPECT_EQ(std::stoi(ReadBytes(dir_ / "rc.txt")), 0) << c.args << ": " << err;
    EXPECT_EQ(std::stoul(ReadBytes(dir_ / "lines.txt")), c.lines) << c.args << ": " << err;
    EXPECT_EQ(err.find("MEMORY"), std::string::npos) << c.args << ": " << err;
  }
  // Without the bound, the slots of each step in key order are read on
  // several threads: the same output as on one thread, byte for byte.
  for (const std::string threads : {"1", "8"}) {
    const std::string cmd = "cd " + Word(dir_.string()) +
                            " && env HOME=" + Word((dir_ / "home").string()) +
                            " KOSTEP_OWNER=" + kRunnerOwner + " KOSTEP_THREADS=" + threads + " " +
                            Word(std::string(KOSTEP_BINARY_DIR) + "/bin/bbsfile") +
                            " export >export" + threads + ".csv 2>err.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadBytes(dir_ / "err.txt");
  }
  const std::string one = ReadBytes(dir_ / "export1.csv");
  EXPECT_EQ(Lines(one).size(), size_t{kRows} + 1);
  EXPECT_TRUE(one == ReadBytes(dir_ / "export8.csv"));
}

TEST_F(BbsfileQueryTest, MachineFormatsParseBackToTheStoredValues) {
  MakeList();
  // JSON Lines: one object per record, keys in column order, record number
  // a number, text with quotes and backslashes escaped.
  ToolRun r = Bbsfile("list --format json");
  EXPECT_BBSFILE(r, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  std::vector<std::string> recnos;
  for (const std::string& line : lines) {
    std::vector<std::string> keys;
    JsonObject o = ParseJsonLine(line, &keys);
    EXPECT_EQ(keys, kRecordColumns);
    EXPECT_EQ(o["recno"].kind, JsonValue::kNumber);
    recnos.push_back(o["recno"].text);
    if (o["recno"].text == "5") {
      EXPECT_EQ(o["name"].text, "caf\xC3\xA9 tab\\back \"q\"");
      EXPECT_EQ(o["city"].text, "Los Angeles");
      EXPECT_EQ(o["field5"].text, "");
    }
  }
  EXPECT_EQ(recnos, (std::vector<std::string>{"5", "2", "1", "6", "3", "4"}));

  // TSV and CSV carry the same values as export, with the record number.
  const std::vector<std::string> exported = Lines(Bbsfile("export").out);
  const std::vector<std::string> tsv = Lines(Bbsfile("list --format tsv").out);
  ASSERT_EQ(tsv.size(), exported.size());
  for (size_t i = 1; i < tsv.size(); ++i) {
    std::vector<std::string> cells = Split(tsv[i], '\t');
    ASSERT_EQ(cells.size(), 8u) << tsv[i];
    EXPECT_EQ(cells[0], recnos[i - 1]);
    cells.erase(cells.begin());
    if (cells[4].find(',') == std::string::npos && cells[4].find('"') == std::string::npos) {
      std::string joined;
      for (size_t k = 0; k < cells.size(); ++k) joined += (k ? "," : "") + cells[k];
      EXPECT_EQ(joined, exported[i]);
    }
  }
  r = Bbsfile("list --format csv --order record");
  EXPECT_BBSFILE(r, 0);
  lines = Lines(r.out);
  EXPECT_EQ(lines.at(0), "recno,phone,state,city,sysop,name,field5,field6");
  EXPECT_EQ(lines.at(3), "3,(815)555-3333,IL,North Chicago,Ann Lee,\"Board, with comma\",,");

  // An empty result: CSV and TSV still name the columns, JSON writes nothing.
  EXPECT_EQ(Bbsfile("find zzz --format csv").out,
            "recno,phone,state,city,sysop,name,field5,field6\n");
  EXPECT_EQ(Bbsfile("find zzz --format json").out, "");

  // info: one object, counts as numbers.
  r = Bbsfile("info --format json");
  EXPECT_BBSFILE(r, 0);
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  JsonObject info = ParseJsonLine(lines[0]);
  EXPECT_EQ(info["data_file"].text, "BBS.DAT");
  EXPECT_EQ(info["slots"].text, "6");
  EXPECT_EQ(info["slots"].kind, JsonValue::kNumber);
  EXPECT_EQ(info["live"].text, "6");
  EXPECT_EQ(info["entries"].text, "5");
  EXPECT_EQ(info["key_error"].kind, JsonValue::kNull);
  r = Bbsfile("info --format tsv");
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const std::vector<std::string> names = Split(lines[0], '\t');
  const std::vector<std::string> values = Split(lines[1], '\t');
  ASSERT_EQ(names.size(), values.size());
  std::map<std::string, std::string> by_name;
  for (size_t i = 0; i < names.size(); ++i) by_name[names[i]] = values[i];
  EXPECT_EQ(by_name["deleted"], "0");
  EXPECT_EQ(by_name["key_file"], "BBS.K01");

  std::filesystem::remove(dir_ / "BBS.K01");
  info = ParseJsonLine(Lines(Bbsfile("info --format json").out).at(0));
  EXPECT_EQ(info["key_error"].kind, JsonValue::kString);
  EXPECT_EQ(info["entries"].kind, JsonValue::kNull);

  r = Bbsfile("list --format xml");
  EXPECT_BBSFILE(r, 2);
}

}  // namespace
}  // namespace kostep::tools
