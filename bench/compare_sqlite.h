// The SQLite side of the benchmark: the same list as a table with seven text
// columns and an index on upper(phone)||upper(state).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "compare_harness.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kostep::bench {

// The index expression; ORDER BY it and rowid walks the index in the same
// order as our key file (key bytes, ties by record number).
inline constexpr const char* kSqliteKeyExpr = "upper(phone)||upper(state)";

class SqliteSide {
 public:
  SqliteSide() = default;
  ~SqliteSide();
  SqliteSide(const SqliteSide&) = delete;
  SqliteSide& operator=(const SqliteSide&) = delete;

  // Opens (creating) the database in WAL mode with synchronous=FULL, so a
  // commit is on disk when it returns. cache_kib: page cache size (0 keeps
  // SQLite's default).
  void Open(const std::string& path, int cache_kib = 0);
  void Close();
  // Creates the table and inserts records 0..n-1 in one transaction (rowid
  // i + 1), then the index when with_index.
  void Load(const RecordSource& src, uint64_t n, bool with_index);
  void CreateIndex();
  void DropIndex();

  // One autocommit statement each (a durable transaction).
  int64_t Add(const RecordBytes& r);
  void Put(int64_t rowid, const RecordBytes& r);
  void Delete(int64_t rowid);

  // The 20 rows from key on (forward) or the 20 before it (backward), every
  // column fetched; returns the sum of the rowids (to check both sides agree).
  uint64_t Page(const std::array<uint8_t, 16>& key, bool forward);
  // Every row in key order, every column fetched; returns the row count.
  uint64_t ScanAll();

  void Exec(const std::string& sql);

 private:
  sqlite3_stmt* Prepare(const std::string& sql);
  void Check(int rc, const char* what);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* page_forward_ = nullptr;
  sqlite3_stmt* page_backward_ = nullptr;
};

}  // namespace kostep::bench
