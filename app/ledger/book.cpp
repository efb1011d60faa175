// The stored book: both markets, their bets in placement order and the race record.

#include "app/ledger/ledger_impl.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kerbcall {

using ledger_detail::Connection;
using ledger_detail::lower;

namespace {

bool is_market_name(std::string_view market) {
  return market == POSITION_MARKET || market == INCIDENT_MARKET;
}

void check_market_name(std::string_view market) {
  if (!is_market_name(market)) {
    throw std::invalid_argument("unknown market '" + std::string(market) + "' (expected '" +
                                std::string(POSITION_MARKET) + "' or '" + std::string(INCIDENT_MARKET) +
                                "')");
  }
}

// `owner` names what holds the value: "market 'position'", "race record".
nlohmann::ordered_json parse_stored(const std::string& text, const std::string& owner, const char* what) {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("stored " + owner + " has unreadable " + what + ": " + e.what());
  }
}

void put_market(Connection& c, const StoredMarket& m) {
  check_market_name(m.market);
  c.sql(R"sql(INSERT OR REPLACE INTO book_markets (market, kind, state, track, session, field_size, green,
              progress, lock_at, results, winning_bucket, void_reason, paid_out, winners, multipliers,
              incidents, saved_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql")
      .text(1, m.market)
      .text(2, m.kind)
      .text(3, m.state)
      .text(4, m.track)
      .text(5, m.session)
      .integer(6, m.field_size)
      .integer(7, m.green ? 1 : 0)
      .real(8, m.progress)
      .real(9, m.lock_at)
      .text(10, m.results.dump())
      .opt_text(11, m.winning_bucket)
      .text(12, m.void_reason)
      .integer(13, m.paid_out)
      .integer(14, m.winners)
      .text(15, m.multipliers.dump())
      .integer(16, m.incidents)
      .real(17, c.now())
      .run();
}

void put_race(Connection& c, const StoredRace& r) {
  if (!r.memory.is_object()) throw std::invalid_argument("the race memory must be a JSON object");
  c.sql(R"sql(INSERT OR REPLACE INTO book_race (id, position, lap, laps_total, incidents, towed, caution,
              pit, start_position, memory, saved_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql")
      .integer(1, r.position)
      .integer(2, r.lap)
      .integer(3, r.laps_total)
      .integer(4, r.incidents)
      .integer(5, r.towed ? 1 : 0)
      .integer(6, r.caution ? 1 : 0)
      .integer(7, r.pit ? 1 : 0)
      .integer(8, r.start_position)
      .text(9, r.memory.dump())
      .real(10, c.now())
      .run();
}

void put_bet(Connection& c, const StoredBet& b) {
  check_market_name(b.market);
  const std::string user = lower(b.user);
  // An update in place keeps the stored number; the one given out here is then unused.
  const std::int64_t placed = ++c.last_placed[b.market];
  c.sql(R"sql(INSERT INTO book_bets (market, "user", placed, display, bucket, amount, multiplier, bonus,
              placed_at_progress, placed_at, cashed_out)
            VALUES (?1, ?2, ?11, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)
            ON CONFLICT (market, "user") DO UPDATE SET display = excluded.display,
              bucket = excluded.bucket, amount = excluded.amount, multiplier = excluded.multiplier,
              bonus = excluded.bonus, placed_at_progress = excluded.placed_at_progress,
              placed_at = excluded.placed_at, cashed_out = excluded.cashed_out)sql")
      .text(1, b.market)
      .text(2, user)
      .text(3, b.display)
      .text(4, b.bucket)
      .integer(5, b.amount)
      .real(6, b.multiplier)
      .real(7, b.bonus)
      .real(8, b.placed_at_progress)
      .real(9, b.placed_at)
      .integer(10, b.cashed_out)
      .integer(11, placed)
      .run();
}

}  // namespace

namespace ledger_detail {

void commit_race_without_sync(Connection& c, const StoredRace& race) {
  c.db.exec("PRAGMA synchronous = NORMAL");
  try {
    c.db.exec("BEGIN");
    put_race(c, race);
    c.db.exec("COMMIT");
  } catch (...) {
    c.rollback_quietly();
    sqlite3_exec(c.db.getHandle(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    throw;
  }
  c.db.exec("PRAGMA synchronous = FULL");
}

}  // namespace ledger_detail

void Ledger::save_market(const StoredMarket& market) {
  impl_->write([&] { put_market(*impl_, market); });
}

void Ledger::save_bet(const StoredBet& bet) {
  impl_->write([&] { put_bet(*impl_, bet); });
}

void Ledger::clear_bets(std::string_view market) {
  check_market_name(market);
  impl_->write([&] { impl_->sql("DELETE FROM book_bets WHERE market = ?").text(1, market).run(); });
}

void Ledger::save_race(const StoredRace& race) {
  impl_->write([&] {
    put_race(*impl_, race);
    impl_->race_changes += sqlite3_changes64(impl_->db.getHandle());
    impl_->batch_race = race;
  });
}

void Ledger::save_book(const StoredBook& book) {
  auto check_list = [](const std::vector<StoredBet>& bets, std::string_view market) {
    for (const auto& b : bets) {
      if (b.market != market) {
        throw std::invalid_argument("a bet of market '" + b.market + "' is in the list of market '" +
                                    std::string(market) + "'");
      }
    }
  };
  check_list(book.position_bets, POSITION_MARKET);
  check_list(book.incident_bets, INCIDENT_MARKET);
  impl_->write([&] {
    impl_->sql("DELETE FROM book_bets").run();
    impl_->sql("DELETE FROM book_markets").run();
    impl_->sql("DELETE FROM book_race").run();
    if (book.race) put_race(*impl_, *book.race);
    if (book.position) put_market(*impl_, *book.position);
    if (book.incident) put_market(*impl_, *book.incident);
    for (const auto& b : book.position_bets) put_bet(*impl_, b);
    for (const auto& b : book.incident_bets) put_bet(*impl_, b);
  });
}

StoredBook Ledger::load_book() {
  impl_->check_usable();
  StoredBook book;
  {
    auto q = impl_->sql(R"sql(SELECT market, kind, state, track, session, field_size, green, progress,
                lock_at, results, winning_bucket, void_reason, paid_out, winners, multipliers, incidents
                FROM book_markets)sql");
    while (q.step()) {
      StoredMarket m;
      m.market = q.str(0);
      if (!is_market_name(m.market)) continue;
      m.kind = q.str(1);
      m.state = q.str(2);
      m.track = q.str(3);
      m.session = q.str(4);
      m.field_size = q.i64(5);
      m.green = q.i64(6) != 0;
      m.progress = q.dbl(7);
      m.lock_at = q.dbl(8);
      m.results = parse_stored(q.str(9), "market '" + m.market + "'", "results");
      m.winning_bucket = q.opt_str(10);
      m.void_reason = q.str(11);
      m.paid_out = q.i64(12);
      m.winners = q.i64(13);
      m.multipliers = parse_stored(q.str(14), "market '" + m.market + "'", "multipliers");
      m.incidents = q.i64(15);
      (m.market == POSITION_MARKET ? book.position : book.incident) = std::move(m);
    }
  }
  {
    auto q = impl_->sql(R"sql(SELECT position, lap, laps_total, incidents, towed, caution, pit,
                start_position, memory FROM book_race WHERE id = 1)sql");
    if (q.step()) {
      StoredRace r;
      if (!q.null(0)) r.position = q.i64(0);
      r.lap = q.i64(1);
      if (!q.null(2)) r.laps_total = q.i64(2);
      r.incidents = q.i64(3);
      r.towed = q.i64(4) != 0;
      r.caution = q.i64(5) != 0;
      r.pit = q.i64(6) != 0;
      if (!q.null(7)) r.start_position = q.i64(7);
      r.memory = parse_stored(q.str(8), "race record", "memory");
      if (!r.memory.is_object())
        throw std::runtime_error("stored race record has unreadable memory: not an object");
      book.race = std::move(r);
    }
  }
  auto q = impl_->sql(R"sql(SELECT market, "user", display, bucket, amount, multiplier, bonus,
              placed_at_progress, placed_at, cashed_out FROM book_bets ORDER BY market, placed)sql");
  while (q.step()) {
    StoredBet b;
    b.market = q.str(0);
    b.user = q.str(1);
    b.display = q.str(2);
    b.bucket = q.str(3);
    b.amount = q.i64(4);
    b.multiplier = q.dbl(5);
    b.bonus = q.dbl(6);
    b.placed_at_progress = q.dbl(7);
    b.placed_at = q.dbl(8);
    if (!q.null(9)) b.cashed_out = q.i64(9);
    if (b.market == POSITION_MARKET) {
      book.position_bets.push_back(std::move(b));
    } else if (b.market == INCIDENT_MARKET) {
      book.incident_bets.push_back(std::move(b));
    }
  }
  return book;
}

}  // namespace kerbcall
