#pragma once
// The rows of a bulk operation and the virtual table `scratch_rows` its statements read them
// through (private to the ledger).

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kerbcall::ledger_detail {

// One row of a bulk operation on many viewers at once, which runs as a few set-based
// statements instead of several statements per viewer.
struct ScratchRow {
  std::string user;  // lower case
  std::int64_t value = 0;
  const std::string* code = &kNone;    // must outlive the operation
  const std::string* detail = &kNone;  // likewise
  static inline const std::string kNone;
};
using ScratchRows = std::vector<ScratchRow>;

// The table `scratch_rows` (seq, "user", value, code, detail): the rows of the operation in
// progress, numbered from 0 in order, read by SQL in place from the caller's vector (a
// read-only virtual table of the connection's own; nothing is copied, nothing reaches the
// file). Outside an operation it is empty.
//
// Registers the table on the connection `db`, reading the rows `*slot` points to (none while
// the slot is null). Returns an SQLite result code.
int add_scratch_rows_table(sqlite3* db, const ScratchRows** slot);

}  // namespace kerbcall::ledger_detail
