// Atomic batches: many operations, one transaction.

#include "ledger_fixture.hpp"

#include <sqlite3.h>

#include <atomic>
#include <functional>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kerbcall::testing {
namespace {

// Signs up four viewers with 500 points each, so tests start from a stored total of 2000 and four
// history rows. total_stored adds up what is committed; set against ledger->balance it tells
// pending changes from stored ones.
class Batches : public LedgerTest {
 protected:
  void SetUp() override {
    // No batch is open here, so the signups are committed and outlast any rollback in a test.
    for (const char* name : winners) ledger->ensure(name, name);
  }
  std::int64_t total_stored() const {
    std::int64_t sum = 0;
    for (const char* name : winners) sum += stored_points(name);
    return sum;
  }
  static constexpr const char* winners[] = {"ann", "ben", "boom", "cat"};
};

// Payouts and the settled market become visible to other readers in one step. Until then ann has
// 600 inside the batch and 500 outside; afterwards the total is 2000 + 4 * 100 = 2400.
TEST_F(Batches, ASettlementIsStoredAtOnceOnCommit) {
  auto batch = ledger->batch();
  EXPECT_TRUE(ledger->in_batch());
  for (const char* name : winners) ledger->pay_out(name, 100, "win");
  StoredMarket settled;
  settled.state = "settled";
  settled.paid_out = 400;
  ledger->save_market(settled);
  EXPECT_EQ(ledger->balance("ann"), 600);  // the ledger sees its own batch
  EXPECT_EQ(total_stored(), 2000);         // nobody else does yet
  EXPECT_EQ(count("book_markets"), 0);
  batch.commit();
  EXPECT_FALSE(ledger->in_batch());
  EXPECT_EQ(total_stored(), 2400);
  EXPECT_EQ(count("book_markets"), 1);
}

// One failed statement ends the whole batch, the successful payments to ann and ben included. As
// long as the batch object lives, payments, reads and commit throw logic_error, so a caller that
// carries on cannot store cat's payment by itself.
TEST_F(Batches, AFailingStatementLeavesEveryBalanceAndHistoryRowAsBefore) {
  fail_inserts_for("history", "boom");
  const auto before = history();
  {
    auto batch = ledger->batch();
    ledger->pay_out("ann", 100, "win");
    ledger->pay_out("ben", 100, "win");
    EXPECT_THROW(ledger->pay_out("boom", 100, "win"), SQLite::Exception);
    // The batch is over: nothing more can join it, nothing can be committed.
    EXPECT_THROW(ledger->pay_out("cat", 100, "win"), std::logic_error);
    EXPECT_THROW(ledger->balance("ann"), std::logic_error);
    EXPECT_THROW(batch.commit(), std::logic_error);
  }
  // Leaving the block destroyed the batch, and that makes the ledger usable again.
  EXPECT_EQ(history(), before);
  EXPECT_EQ(total_stored(), 2000);
  for (const char* name : {"ann", "ben", "cat"}) {
    EXPECT_EQ(ledger->balance(name), 500);
    EXPECT_EQ(ledger->stats(name)->hits, 0);
  }
  // Afterwards the ledger works as before.
  EXPECT_EQ(ledger->pay_out("ann", 5), 505);
  EXPECT_EQ(stored_points("ann"), 505);
}

// Entries are not merged by login: ann is named twice, gets 100 + 5 = 105 and two hits, and each
// entry has its own history row in call order. The call is atomic without a batch around it, so
// cat goes unpaid when the next login is unknown.
TEST_F(Batches, PayingManyInOneCallIsPayingEachInTurn) {
  ledger->pay_out_all({{"Ann", 100}, {"ben", 30}, {"ann", 5}}, "top5");
  EXPECT_EQ(ledger->stats("ann")->points, 605);
  EXPECT_EQ(ledger->stats("ann")->won, 105);
  EXPECT_EQ(ledger->stats("ann")->hits, 2);
  EXPECT_EQ(ledger->stats("ben")->points, 530);
  const auto rows = history();
  EXPECT_EQ(
      std::vector<HistoryRow>(rows.end() - 3, rows.end()),
      (std::vector<HistoryRow>{
          {"ann", "payout", 100, "top5"}, {"ben", "payout", 30, "top5"}, {"ann", "payout", 5, "top5"}}));

  // A login with no row: nothing of the call is stored.
  EXPECT_THROW(ledger->pay_out_all({{"cat", 10}, {"nobody", 10}}, "win"), UnknownViewer);
  EXPECT_EQ(stored_points("cat"), 500);
  EXPECT_EQ(history().size(), rows.size());
}

// Unwinding destroys the batch without a commit, and that alone rolls it back. The four history
// rows left are the signups.
TEST_F(Batches, AnExceptionOnTheWayRollsTheBatchBack) {
  try {
    auto batch = ledger->batch();
    ledger->refund("ann", 50, "red flag");
    ledger->refund("ben", 50, "red flag");
    throw std::runtime_error("controller failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(total_stored(), 2000);
  EXPECT_EQ(count("history"), 4);
  EXPECT_FALSE(ledger->in_batch());
}

// A refused stake is an ordinary result: 501 of 500 writes nothing, and ben's stake can still be
// committed.
TEST_F(Batches, ARefusalInsideABatchIsNoFailure) {
  auto batch = ledger->batch();
  EXPECT_FALSE(ledger->take_stake("ann", 501, "win"));
  EXPECT_TRUE(ledger->take_stake("ben", 500, "win"));
  batch.commit();
  EXPECT_EQ(stored_points("ann"), 500);
  EXPECT_EQ(stored_points("ben"), 0);
}

// An inner batch is no savepoint. Its commit leaves the decision to the outer one, and ending it
// without a commit dooms the outer one too, so ben's 10 cannot be kept.
TEST_F(Batches, AnInnerBatchJoinsTheOuterOne) {
  {
    auto outer = ledger->batch();
    {
      auto inner = ledger->batch();
      ledger->pay_out("ann", 10);
      inner.commit();
      // A handle can be committed once, even while the transaction it joined is still open.
      EXPECT_THROW(inner.commit(), std::logic_error);
    }
    EXPECT_EQ(stored_points("ann"), 500);  // the inner commit stored nothing yet
    outer.commit();
  }
  EXPECT_EQ(stored_points("ann"), 510);

  {
    auto outer = ledger->batch();
    ledger->pay_out("ben", 10);
    { auto inner = ledger->batch(); }  // ended without commit
    EXPECT_THROW(ledger->pay_out("cat", 10), std::logic_error);
    EXPECT_THROW(outer.commit(), std::logic_error);
  }
  EXPECT_EQ(stored_points("ben"), 500);
  // cat's earlier payment was refused, hence 500 + 10.
  EXPECT_EQ(ledger->pay_out("cat", 10), 510);  // usable again
}

// The dropped round runs first, so the committed one also starts without the viewer. It ends at
// 500 - 200 = 300 with one bet.
TEST_F(Batches, ANewViewersFirstBetIsStoredWithTheViewerOrNotAtAll) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    {
      auto batch = ledger->batch();
      ledger->ensure("Newbie", "Newbie");
      ASSERT_TRUE(ledger->take_stake("newbie", 200, "win"));
      StoredBet bet;
      bet.user = "newbie";
      bet.bucket = "win";
      bet.amount = 200;
      ledger->save_bet(bet);
      // stored_points gives -999999 when there is no row, which keeps a missing viewer apart from
      // a balance of 0.
      EXPECT_EQ(stored_points("newbie"), -999999);  // the viewer row waits for the batch too
      if (commit) batch.commit();
    }
    const std::int64_t rows = commit ? 1 : 0;
    EXPECT_EQ(stored_points("newbie"), commit ? 300 : -999999);
    auto db = peek();
    // A stored newbie has two rows, signup and stake.
    EXPECT_EQ(db.execAndGet(R"sql(SELECT COUNT(*) FROM history WHERE "user" = 'newbie')sql").getInt64(),
              2 * rows);
    EXPECT_EQ(count("book_bets"), rows);
  }
}

// Moving hands over the right to commit. The old handle throws, and its failed commit leaves the
// transaction to second.
TEST_F(Batches, AMovedBatchIsEndedOnce) {
  auto first = ledger->batch();
  ledger->pay_out("ann", 1);
  Ledger::Batch second = std::move(first);
  EXPECT_THROW(first.commit(), std::logic_error);
  second.commit();
  EXPECT_EQ(stored_points("ann"), 501);
}

// A forked child pays two viewers in a batch and exits without a commit; on the next opening
// SQLite must show neither payment.
TEST_F(Batches, AProcessKilledInTheMiddleLeavesNoHalfPaidMarket) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no fork(); the service killed with bets open (tests/e2e) covers it there";
#else
  // An SQLite connection must not be carried across fork, so the parent closes its ledger and the
  // child opens one of its own.
  ledger.reset();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    Ledger inside(db_path());
    auto batch = inside.batch();
    inside.pay_out("ann", 100, "win");
    inside.pay_out("ben", 100, "win");
    _exit(0);  // ends like a terminated process: no commit, no destructors
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // True for an end through _exit, false if a signal, such as a crash, ended the child earlier.
  ASSERT_TRUE(WIFEXITED(status));
  ledger = open_ledger();
  EXPECT_EQ(ledger->balance("ann"), 500);
  EXPECT_EQ(ledger->balance("ben"), 500);
  EXPECT_EQ(count("history"), 4);
#endif
}

// Counts the syncs of every file that connections opened while it stands make through
// SQLite's default VFS; it stands in as the default for its lifetime.
class SyncCounter {
 public:
  SyncCounter() : real_(sqlite3_vfs_find(nullptr)) {
    vfs_ = *real_;
    vfs_.zName = "kerbcall-sync-counter";
    vfs_.pAppData = this;
    vfs_.xOpen = &SyncCounter::open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SyncCounter() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;

  int syncs() const { return syncs_; }

 private:
  // The file is the real VFS's own; only its method table is swapped for a copy whose xSync
  // counts (the database, its log and its index may each have a table of their own).
  struct Methods {
    const sqlite3_io_methods* real = nullptr;
    sqlite3_io_methods counting{};
  };
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<SyncCounter*>(vfs->pAppData);
    const int rc = self->real_->xOpen(self->real_, name, file, flags, out_flags);
    if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
    current() = self;
    for (Methods& m : self->methods_) {
      if (m.real == nullptr) {
        m.real = file->pMethods;
        m.counting = *file->pMethods;
        m.counting.xSync = &SyncCounter::sync;
      }
      if (m.real == file->pMethods) {
        file->pMethods = &m.counting;
        break;
      }
    }
    return rc;
  }
  static int sync(sqlite3_file* file, int flags) {
    SyncCounter* self = current();
    ++self->syncs_;
    for (const Methods& m : self->methods_)
      if (&m.counting == file->pMethods) return m.real->xSync(file, flags);
    return SQLITE_IOERR_FSYNC;
  }
  static SyncCounter*& current() {
    static SyncCounter* counter = nullptr;
    return counter;
  }

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  Methods methods_[4];
  std::atomic<int> syncs_ = 0;
};

// Points, bets and announcements are on the disk when their batch's commit returns; a batch
// that only moved the live race record does not wait for the disk, and the next one that does
// takes it along.
TEST_F(Batches, OnlyABatchOfTheLiveRaceRecordAloneCommitsWithoutASync) {
  ledger.reset();
  SyncCounter counter;
  // Its files are closed while the counter still stands, however the test ends.
  struct CloseFirst {
    std::unique_ptr<Ledger>& ledger;
    ~CloseFirst() { ledger.reset(); }
  } close_first{ledger};
  ledger = open_ledger();
  StoredRace race;
  race.position = 3;
  race.lap = 2;
  const struct {
    const char* batch;
    std::function<void(Ledger&)> writes;
    bool synced;
  } cases[] = {
      // First: the first commit after the opening starts the log, whose header is synced.
      {"a payout", [](Ledger& l) { l.pay_out("ann", 10, "win"); }, true},
      {"the race record alone", [&](Ledger& l) { l.save_race(race); }, false},
      {"the race record twice", [&](Ledger& l) { l.save_race(race), l.save_race(race); }, false},
      {"reads only", [](Ledger& l) { l.balance("ann"); }, false},
      {"the race record and a payout", [&](Ledger& l) { l.save_race(race), l.pay_out("ben", 10, "win"); },
       true},
      {"a payout and the race record", [&](Ledger& l) { l.pay_out("ben", 10, "win"), l.save_race(race); },
       true},
      {"the race record and an announcement",
       [&](Ledger& l) { l.save_race(race), l.store_announcement("GREEN FLAG"); }, true},
      {"the race record and a market",
       [&](Ledger& l) {
         StoredMarket market;
         market.state = "locked";
         l.save_race(race), l.save_market(market);
       },
       true},
  };
  for (const auto& c : cases) {
    ++race.lap;
    const int before = counter.syncs();
    auto batch = ledger->batch();
    c.writes(*ledger);
    batch.commit();
    EXPECT_EQ(counter.syncs() > before, c.synced) << c.batch;
  }
  // Every batch is in the file as a separate connection reads it, the unsynced ones too.
  ledger.reset();
  ledger = open_ledger();
  EXPECT_EQ(ledger->load_book().race->lap, race.lap);
  EXPECT_EQ(stored_points("ann"), 510);
  EXPECT_EQ(stored_points("ben"), 520);
}

}  // namespace
}  // namespace kerbcall::testing
