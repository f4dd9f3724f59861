// The SQLite side of the benchmark: schema, loading, changes and reads.
#include "compare_sqlite.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace kostep::bench {

// Runs the benchmark's list on one SQLite connection, which Open must set up before anything else
// is called. Load fills the table with a statement of its own. Add, Put, Delete and Page prepare
// theirs at first use and keep them in members until Close, so later calls pay only for binding
// and stepping. Page and ScanAll both read their rows through FetchRows.
SqliteSide::~SqliteSide() { Close(); }

// sqlite3_step reports success as DONE or ROW rather than OK, so all three pass. Without a
// connection the text comes from rc alone.
void SqliteSide::Check(int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string("sqlite: ") + what + ": " +
                             (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
  }
}

void SqliteSide::Exec(const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // Copied before the free, since msg is SQLite's own allocation.
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    throw std::runtime_error("sqlite: " + sql + ": " + text);
  }
}

sqlite3_stmt* SqliteSide::Prepare(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), sql.c_str());
  return st;
}

void SqliteSide::Open(const std::string& path, int cache_kib) {
  Close();
  Check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        "open");
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=FULL");
  // A negative cache_size counts KiB, a positive one pages: 2048 becomes -2048, which is 2 MiB.
  if (cache_kib > 0) Exec("PRAGMA cache_size=-" + std::to_string(cache_kib));
}

void SqliteSide::Close() {
  for (sqlite3_stmt** st : {&insert_, &update_, &delete_, &page_forward_, &page_backward_}) {
    // Statements go before the connection, because sqlite3_close refuses with SQLITE_BUSY while
    // one remains. Finalizing null does nothing.
    sqlite3_finalize(*st);
    *st = nullptr;
  }
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

namespace {

void BindRecord(sqlite3_stmt* st, const RecordBytes& r) {
  // The same bytes as our record: blank-padded fields, so both sides order
  // and compare exactly the same values.
  for (int f = 0; f < 7; ++f) {
    // Parameters count from 1, so field 0 binds to ?1. The explicit width keeps trailing blanks,
    // and SQLITE_TRANSIENT makes SQLite copy the bytes, so r need not live until the step.
    sqlite3_bind_text(st, f + 1, reinterpret_cast<const char*>(&r[kFields[f].offset]),
                      kFields[f].width, SQLITE_TRANSIENT);
  }
}

}  // namespace

void SqliteSide::Load(const RecordSource& src, uint64_t n, bool with_index) {
  Exec("DROP TABLE IF EXISTS bbs");
  Exec(
      "CREATE TABLE bbs(phone TEXT, state TEXT, city TEXT, sysop TEXT, field5 TEXT, field6 TEXT, "
      "name TEXT)");
  // Without this each insert would be a transaction of its own, with its own sync to disk.
  Exec("BEGIN");
  sqlite3_stmt* st = Prepare("INSERT INTO bbs VALUES(?1,?2,?3,?4,?5,?6,?7)");
  for (uint64_t i = 0; i < n; ++i) {
    BindRecord(st, src.Record(i));
    Check(sqlite3_step(st), "insert");
    // A stepped statement refuses new bindings until it is reset.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Exec("COMMIT");
  if (with_index) CreateIndex();
  // Moves the log into the database file and empties it, so later work does not start with the
  // load's log.
  Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void SqliteSide::CreateIndex() {
  // Page and ScanAll order by this same expression, which SQLite needs to match before it can use
  // the index.
  Exec(std::string("CREATE INDEX bbs_key ON bbs(") + kSqliteKeyExpr + ")");
}

void SqliteSide::DropIndex() {
  Exec("DROP INDEX IF EXISTS bbs_key");
  Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

int64_t SqliteSide::Add(const RecordBytes& r) {
  if (insert_ == nullptr) insert_ = Prepare("INSERT INTO bbs VALUES(?1,?2,?3,?4,?5,?6,?7)");
  BindRecord(insert_, r);
  Check(sqlite3_step(insert_), "insert");
  sqlite3_reset(insert_);
  return sqlite3_last_insert_rowid(db_);
}

void SqliteSide::Put(int64_t rowid, const RecordBytes& r) {
  if (update_ == nullptr) {
    update_ = Prepare(
        "UPDATE bbs SET phone=?1, state=?2, city=?3, sysop=?4, field5=?5, field6=?6, "
        "name=?7 WHERE rowid=?8");
  }
  BindRecord(update_, r);
  // ?8 follows the seven parameters of BindRecord. A rowid that matches no row changes nothing and
  // raises no error.
  sqlite3_bind_int64(update_, 8, rowid);
  Check(sqlite3_step(update_), "update");
  sqlite3_reset(update_);
}

void SqliteSide::Delete(int64_t rowid) {
  if (delete_ == nullptr) delete_ = Prepare("DELETE FROM bbs WHERE rowid=?1");
  sqlite3_bind_int64(delete_, 1, rowid);
  Check(sqlite3_step(delete_), "delete");
  sqlite3_reset(delete_);
}

namespace {

volatile size_t g_sink = 0;

// Expects the rowid in column 0 and the seven fields after it. The closing reset ends the read and
// readies the statement for another run.
uint64_t FetchRows(sqlite3_stmt* st, int* rows) {
  uint64_t sum = 0;
  int n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    sum += static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    size_t bytes = 0;
    for (int c = 1; c <= 7; ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      bytes += t ? static_cast<size_t>(sqlite3_column_bytes(st, c)) + t[0] : 0;
    }
    g_sink = g_sink + (bytes);  // keeps the column reads
    ++n;
  }
  sqlite3_reset(st);
  *rows = n;
  return sum;
}

}  // namespace

// With stored keys A, B, B, C and key B, forward returns B, B, C and backward returns A, so the
// two pages never overlap. Backward rows come nearest first.
uint64_t SqliteSide::Page(const std::array<uint8_t, 16>& key, bool forward) {
  const std::string e = kSqliteKeyExpr;
  sqlite3_stmt*& st = forward ? page_forward_ : page_backward_;
  if (st == nullptr) {
    st = forward ? Prepare(
                       "SELECT rowid, phone, state, city, sysop, field5, field6, name FROM bbs "
                       "WHERE " +
                       e + " >= ?1 ORDER BY " + e + ", rowid LIMIT 20")
                 : Prepare(
                       "SELECT rowid, phone, state, city, sysop, field5, field6, name FROM bbs "
                       "WHERE " +
                       e + " < ?1 ORDER BY " + e + " DESC, rowid DESC LIMIT 20");
  }
  sqlite3_bind_text(st, 1, reinterpret_cast<const char*>(key.data()), 16, SQLITE_TRANSIENT);
  int rows = 0;
  return FetchRows(st, &rows);
}

uint64_t SqliteSide::ScanAll() {
  const std::string e = kSqliteKeyExpr;
  sqlite3_stmt* st = Prepare(
      "SELECT rowid, phone, state, city, sysop, field5, field6, name FROM bbs "
      "ORDER BY " +
      e + ", rowid");
  int rows = 0;
  FetchRows(st, &rows);
  sqlite3_finalize(st);
  return static_cast<uint64_t>(rows);
}

}  // namespace kostep::bench
