// A consistent copy of a ledger file through SQLite's backup interface, written under a
// temporary name and renamed once complete.

#include "app/ledger/ledger_impl.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kerbcall {

using ledger_detail::utf8;

namespace {

// One raw connection, closed on the way out.
struct RawConnection {
  sqlite3* db = nullptr;
  ~RawConnection() {
    if (db) sqlite3_close(db);
  }
  std::string error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

// The same file, also when it is named another way (a link, "..", another case on Windows).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec))
    return std::filesystem::equivalent(a, b, ec);
  return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

}  // namespace

void backup_ledger(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(from, ec))
    throw std::runtime_error("there is no points database at " + from.string());
  if (to.empty() || !to.has_filename()) throw std::runtime_error("name the file to write the copy to");
  if (fs::is_directory(to, ec))
    throw std::runtime_error(to.string() + " is a folder: name the file to write the copy to");
  const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec))
    throw std::runtime_error("the folder " + folder.string() + " does not exist: create it first");
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (same_file(fs::path(from.native() + fs::path(suffix).native()), to))
      throw std::runtime_error("refused: " + to.string() + " is the points database itself" +
                               (*suffix ? std::string(" (its ") + (suffix + 1) + " file)" : std::string()));
  }

  // Written under a temporary name and renamed once complete: no half copy is ever left.
  const fs::path temporary = fs::path(to.native() + fs::path(".part").native());
  auto remove_temporary = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  remove_temporary();
  try {
    RawConnection source;
    // Read-write without create: a log left by a service that was stopped hard is read too.
    if (sqlite3_open_v2(utf8(from).c_str(), &source.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open the points database " + from.string() + ": " + source.error());
    sqlite3_busy_timeout(source.db, 10000);
    RawConnection copy;
    if (sqlite3_open_v2(utf8(temporary).c_str(), &copy.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot write " + temporary.string() + ": " + copy.error());
    sqlite3_backup* backup = sqlite3_backup_init(copy.db, "main", source.db, "main");
    if (!backup) throw std::runtime_error("cannot start the backup: " + copy.error());
    // Every page in one step: one read transaction, so the copy is one moment of the ledger
    // (a running service's writes go on meanwhile; they are in the next backup).
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < 50; ++attempt) {
      rc = sqlite3_backup_step(backup, -1);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      sqlite3_sleep(100);
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
      const std::string why = rc == SQLITE_NOTADB ? std::string("it is not a database") : sqlite3_errstr(rc);
      throw std::runtime_error("cannot copy the points database " + from.string() + ": " + why);
    }
    // The copy names no log of its own: it is complete as one file.
    char* err = nullptr;
    if (sqlite3_exec(copy.db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string why = err ? err : "unknown error";
      sqlite3_free(err);
      throw std::runtime_error("cannot finish the copy " + temporary.string() + ": " + why);
    }
    if (sqlite3_close(copy.db) != SQLITE_OK)
      throw std::runtime_error("cannot finish the copy: " + copy.error());
    copy.db = nullptr;
  } catch (...) {
    remove_temporary();
    throw;
  }
  fs::rename(temporary, to, ec);
  if (ec) {
    remove_temporary();
    throw std::runtime_error("cannot write " + to.string() + ": " + ec.message());
  }
}

}  // namespace kerbcall
