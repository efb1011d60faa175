// The virtual table `scratch_rows`: a read-only view of the caller's rows, scanned in order.

#include "app/ledger/scratch_rows.hpp"

#include <cstddef>
#include <new>

namespace kerbcall::ledger_detail {
namespace {

namespace scratch {

struct Table : sqlite3_vtab {
  const ScratchRows* const* rows = nullptr;  // the connection's slot for the rows in use
};

struct Cursor : sqlite3_vtab_cursor {
  const ScratchRows* rows = nullptr;
  std::size_t at = 0;
};

int connect(sqlite3* db, void* slot, int, const char* const*, sqlite3_vtab** out, char**) {
  const int rc = sqlite3_declare_vtab(
      db, R"sql(CREATE TABLE x(seq INTEGER, "user" TEXT, value INTEGER, code TEXT, detail TEXT))sql");
  if (rc != SQLITE_OK) return rc;
  auto* table = new (std::nothrow) Table();
  if (!table) return SQLITE_NOMEM;
  table->rows = static_cast<const ScratchRows* const*>(slot);
  *out = table;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* table) {
  delete static_cast<Table*>(table);
  return SQLITE_OK;
}

// Only a full scan, in seq order: the planner puts the rows outside and looks each one up.
int best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  const ScratchRows* rows = *static_cast<Table*>(vtab)->rows;
  const double n = rows ? static_cast<double>(rows->size()) : 0.0;
  info->estimatedCost = n + 1;
  info->estimatedRows = static_cast<sqlite3_int64>(n) + 1;
  if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == 0 && !info->aOrderBy[0].desc)
    info->orderByConsumed = 1;
  return SQLITE_OK;
}

int open_cursor(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cursor = new (std::nothrow) Cursor();
  if (!cursor) return SQLITE_NOMEM;
  *out = cursor;
  return SQLITE_OK;
}

int close_cursor(sqlite3_vtab_cursor* cursor) {
  delete static_cast<Cursor*>(cursor);
  return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* base, int, const char*, int, sqlite3_value**) {
  auto* cursor = static_cast<Cursor*>(base);
  cursor->rows = *static_cast<Table*>(base->pVtab)->rows;
  cursor->at = 0;
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* cursor) {
  ++static_cast<Cursor*>(cursor)->at;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* base) {
  const auto* cursor = static_cast<Cursor*>(base);
  return !cursor->rows || cursor->at >= cursor->rows->size();
}

void text(sqlite3_context* ctx, const std::string& v) {
  sqlite3_result_text(ctx, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

int column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int i) {
  const auto* cursor = static_cast<Cursor*>(base);
  const ScratchRow& row = (*cursor->rows)[cursor->at];
  switch (i) {
    case 0:
      sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(cursor->at));
      break;
    case 1:
      text(ctx, row.user);
      break;
    case 2:
      sqlite3_result_int64(ctx, row.value);
      break;
    case 3:
      text(ctx, *row.code);
      break;
    default:
      text(ctx, *row.detail);
      break;
  }
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(static_cast<Cursor*>(cursor)->at);
  return SQLITE_OK;
}

// Eponymous only (no xCreate): the table exists on the connection without a CREATE.
const sqlite3_module module = [] {
  sqlite3_module m{};
  m.xConnect = connect;
  m.xBestIndex = best_index;
  m.xDisconnect = disconnect;
  m.xOpen = open_cursor;
  m.xClose = close_cursor;
  m.xFilter = filter;
  m.xNext = next;
  m.xEof = eof;
  m.xColumn = column;
  m.xRowid = rowid;
  return m;
}();

}  // namespace scratch

}  // namespace

int add_scratch_rows_table(sqlite3* db, const ScratchRows** slot) {
  return sqlite3_create_module(db, "scratch_rows", &scratch::module, slot);
}

}  // namespace kerbcall::ledger_detail
