// One SQLite connection to the catalogue, opened and prepared the same way
// for the library's main connection and for each scan's own connection, with
// a small cache of prepared statements for the statements run once per file.
//
// A Connection is not thread-safe (SQLite's own mutex is off): the library's
// lock, or a connection owned by one thread, keeps it to one user at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vt::library {

class Connection;

// A prepared statement borrowed from the connection's cache; goes back to the
// cache (reset, bindings cleared) when destroyed. Bind indexes start at 1,
// column indexes at 0.
class Statement {
 public:
  Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), sql_(std::move(o.sql_)) {
    o.stmt_ = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, int64_t v);
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    if (v) return bind(index, *v);
    return bind(index, std::nullopt);
  }

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Status run();
  // Back to the start, bindings kept, to step again with new ones.
  void reset();

  enum class Kind { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };
  Kind kind(int col) const;
  bool is_null(int col) const { return kind(col) == Kind::Null; }
  int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, std::string sql)
      : conn_(conn), stmt_(stmt), sql_(std::move(sql)) {}
  Connection* conn_;
  sqlite3_stmt* stmt_;
  std::string sql_;
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements that return nothing.
  Status exec(std::string_view sql);
  // A prepared statement for `sql`, from the cache when it was used before.
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  int64_t changes() const;

  // "library database: " and SQLite's message of the last failure.
  Error last_error() const;

  sqlite3* handle() const { return db_; }

  static constexpr size_t kStatementCacheSize = 16;

 private:
  friend Result<std::unique_ptr<Connection>> open_library_db(const std::filesystem::path& path);
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(std::string sql, sqlite3_stmt* stmt);

  sqlite3* db_;
  // Least recently used first.
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache_;
};

// One open transaction on a connection its holder has to itself; rolled back
// when it is left open (an error path returned early).
class Transaction {
 public:
  enum class Mode { deferred, immediate };
  explicit Transaction(Connection& conn, Mode mode = Mode::deferred) : conn_(conn), mode_(mode) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Status begin();
  // A failed commit stays open, so the destructor rolls it back.
  Status commit();
  // Ends the open transaction and starts the next one.
  Status renew();

 private:
  Connection& conn_;
  Mode mode_;
  bool open_ = false;
};

// Opens (creating when missing) the catalogue at `path` and brings its schema
// up to date. Errors are the library's texts: the file-system error for a
// parent folder that cannot be made, else "library database: " and SQLite's.
Result<std::unique_ptr<Connection>> open_library_db(const std::filesystem::path& path);

// The error for a file-system failure: the system's own text.
Error io_error(const std::error_code& ec);

}  // namespace vt::library
