#include "app/placeholders.h"

#include <sqlite3.h>

#ifndef VT_WEBSITE_ORIGIN
#define VT_WEBSITE_ORIGIN "http://127.0.0.1:47809"
#endif

namespace vt::app {

std::string_view website_origin() { return VT_WEBSITE_ORIGIN; }

HttpsClientSettings https_client_settings(std::string_view origin) {
  HttpsClientSettings s;
  s.allow_plain_http = origin.size() >= 16 && origin.starts_with("http://127.0.0.1");
  return s;
}

bool client_allows_url(const HttpsClientSettings& settings, std::string_view url) {
  auto scheme_is = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  if (scheme_is("https://")) return true;
  return settings.allow_plain_http && scheme_is("http://");
}

Result<std::shared_ptr<Library>> Library::open(std::filesystem::path db_path, std::filesystem::path waveform_dir) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite opens lazily: touch the file so an unusable one fails here.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA user_version", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Error{"library database: " + text};
  }
  std::shared_ptr<Library> lib(new Library());
  lib->db_path_ = std::move(db_path);
  lib->waveform_dir_ = std::move(waveform_dir);
  lib->conn_ = db;
  return lib;
}

Library::~Library() {
  if (conn_) sqlite3_close(conn_);
}

Status PlaceholderUpdateInstaller::verify(const StagedUpdate&, const std::vector<uint8_t>&) {
  return Error{"updates are not built yet"};
}

Status PlaceholderUpdateInstaller::install(const StagedUpdate&, const std::vector<uint8_t>&) {
  return Error{"updates are not built yet"};
}

}  // namespace vt::app
