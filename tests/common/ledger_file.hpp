#pragma once
// What the ledger's database file holds on its own, without the log beside it: what a backup
// or a move of that one file would keep.

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <filesystem>

namespace kerbcall::testing {

// The viewers a copy of the .db file alone (made in `folder`) holds, or -1 when it holds no
// table at all.
inline std::int64_t viewers_in_copy_of(const std::filesystem::path& db, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / "alone.db";
  std::filesystem::remove(copy);
  std::filesystem::copy_file(db, copy);
  SQLite::Database c(copy.string(), SQLite::OPEN_READONLY);
  if (c.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'viewers'").getInt() == 0) return -1;
  return c.execAndGet("SELECT COUNT(*) FROM viewers").getInt64();
}

}  // namespace kerbcall::testing
