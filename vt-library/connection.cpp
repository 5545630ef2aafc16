#include "vt-library/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "vt-library/schema.h"

namespace vt::library {

namespace {

constexpr const char* kPrefix = "library database: ";

Error db_error(sqlite3* db) { return Error{std::string(kPrefix) + sqlite3_errmsg(db)}; }

}  // namespace

Error io_error(const std::error_code& ec) { return Error{ec.message()}; }

// ---- Transaction ----

Transaction::~Transaction() {
  // Covers early returns and a failed COMMIT, which leaves open_ set. The result is dropped
  // because a destructor has no way to report it.
  if (open_) (void)conn_.exec("ROLLBACK");
}

Status Transaction::begin() {
  // Immediate mode takes the write lock at once, so what is read inside the transaction cannot be
  // changed by another connection before the write. Deferred mode takes no lock until the first
  // access.
  auto r = conn_.exec(mode_ == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (r) open_ = true;
  return r;
}

Status Transaction::commit() {
  auto r = conn_.exec("COMMIT");
  if (!r) return r;
  open_ = false;
  return r;
}

// Ends one transaction and starts another in the same mode, so other connections may write between
// the two. If begin fails, the earlier work stays committed and no transaction is open.
Status Transaction::renew() {
  auto r = commit();
  if (!r) return r;
  return begin();
}

// ---- Statement ----

Statement::~Statement() {
  if (stmt_) conn_->give_back(std::move(sql_), stmt_);
}

Statement& Statement::bind(int index, std::nullopt_t) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}
Statement& Statement::bind(int index, int64_t v) {
  sqlite3_bind_int64(stmt_, index, v);
  return *this;
}
Statement& Statement::bind(int index, double v) {
  sqlite3_bind_double(stmt_, index, v);
  return *this;
}
Statement& Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not live past this call. The
  // length is passed, so no terminating NUL is needed.
  sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_error(conn_->db_);
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

// Rewinds for another run; the bound values stay, unlike in give_back.
void Statement::reset() { sqlite3_reset(stmt_); }

Statement::Kind Statement::kind(int col) const {
  // The plain cast requires Kind's values to equal SQLite's own type codes.
  return static_cast<Kind>(sqlite3_column_type(stmt_, col));
}
int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::text(int col) const {
  // The text is fetched before its byte count, since fetching may convert the value and change the
  // length. NULL comes out as an empty string, so callers that must tell them apart check is_null
  // first.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(stmt_, col)));
}

// ---- Connection ----

Connection::~Connection() {
  // Cached statements are finalized first, because SQLite keeps a handle alive while statements on
  // it remain.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Status Connection::exec(std::string_view sql) {
  std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return last_error();
  return {};
}

// A hit leaves the cache while in use, so preparing the same SQL twice at once gives two
// independent statements. The match is on exact text, so a difference in spacing compiles anew.
Result<Statement> Connection::prepare(std::string_view sql) {
  auto hit = std::find_if(cache_.begin(), cache_.end(), [&](auto& e) { return e.first == sql; });
  if (hit != cache_.end()) {
    Statement s(this, hit->second, std::move(hit->first));
    cache_.erase(hit);
    return s;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK)
    return last_error();
  // SQLite reports success with a null statement for blank or comment-only text.
  if (!stmt) return Error{std::string(kPrefix) + "empty statement"};
  return Statement(this, stmt, std::string(sql));
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) {
  // The reset ends a read that stopped midway, as after a lookup of one row. Clearing the bindings
  // keeps old values from reaching the next user of the same SQL.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  cache_.emplace_back(std::move(sql), stmt);
  // The newest entry sits at the back, so the front is the one returned longest ago and is dropped
  // first.
  if (cache_.size() > kStatementCacheSize) {
    sqlite3_finalize(cache_.front().second);
    cache_.erase(cache_.begin());
  }
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Error Connection::last_error() const { return db_error(db_); }

// ---- Opening ----

namespace {

// Makes the search table, or makes it again where an earlier layout made it
// without prefix indexes: dropped, made and filled from the songs in one
// transaction, so another connection opening meanwhile finds the old table or
// the full new one and migrates nothing twice.
Status ensure_search_table(Connection& conn) {
  // The statement lives only inside this lambda, so its read has ended before the DROP below,
  // which SQLite refuses while a read of the database is pending.
  auto layout = [&]() -> Result<std::optional<std::string>> {
    auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'tracks_fts'");
    if (!st) return st.error();
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(st->text(0));
  };
  auto current = [](const std::optional<std::string>& sql) {
    // The stored CREATE text is searched for this word, so kSearchTable has to contain it or every
    // opening would rebuild the table.
    return sql && sql->find("prefix") != std::string::npos;
  };
  auto before = layout();
  if (!before) return before.error();
  if (current(*before)) return {};
  Transaction tx(conn, Transaction::Mode::immediate);
  if (auto r = tx.begin(); !r) return r;
  // Looked up again under the write lock, since another connection may have finished the change
  // after the first check.
  auto sql = layout();
  if (!sql) return sql.error();
  if (current(*sql)) return tx.commit();
  if (*sql) {
    if (auto r = conn.exec("DROP TABLE tracks_fts"); !r) return r;
  }
  if (auto r = conn.exec(kSearchTable); !r) return r;
  if (*sql) {
    if (auto r = conn.exec("INSERT INTO tracks_fts (tracks_fts) VALUES ('rebuild')"); !r) return r;
  }
  return tx.commit();
}

}  // namespace

Result<std::unique_ptr<Connection>> open_library_db(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return io_error(ec);
  }
  const std::string& name = path.native();
  // c_str() would end at the NUL and open a different, shorter name.
  if (name.find('\0') != std::string::npos)
    return Error{std::string(kPrefix) + "the file name contains a NUL character"};

  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE;
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed;
    // closing a null one does nothing.
    Error e = db ? db_error(db) : Error{std::string(kPrefix) + "out of memory"};
    sqlite3_close_v2(db);
    return e;
  }
  // From here the Connection owns the handle and closes it on every failure.
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_busy_timeout(db, 10'000);
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                             "PRAGMA foreign_keys = ON", "PRAGMA cache_size = -65536",
                             "PRAGMA temp_store = MEMORY"}) {
    auto st = conn->prepare(pragma);
    if (!st) return st.error();
    if (auto r = st->run(); !r) return r.error();
  }
  // Runs on every opening, so the batch must tolerate a database that already has its tables.
  if (auto r = conn->exec(kSchemaBatch); !r) return r.error();
  if (auto r = ensure_search_table(*conn); !r) return r.error();
  {
    // An existing version row is kept, so only a database without one gets kSchemaVersion.
    auto st = conn->prepare(
        "INSERT INTO meta (key, value) VALUES ('schema_version', ?1) ON CONFLICT(key) DO NOTHING");
    if (!st) return st.error();
    if (auto r = st->bind(1, kSchemaVersion).run(); !r) return r.error();
  }
  return conn;
}

}  // namespace vt::library
