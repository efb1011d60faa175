// Random sequences of operations: for every viewer the balance is the sum of the viewer's
// history deltas, also across failed and abandoned batches, and matches a simple model.

#include "ledger_fixture.hpp"

#include <cctype>
#include <map>

namespace kerbcall::testing {
namespace {

std::string lower_copy(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Property : public LedgerTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(Property, PointsAreTheSumOfHistoryDeltas) {
  const std::uint32_t seed = GetParam();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  auto amount = [&] { return static_cast<std::int64_t>(pick(700)); };

  const std::vector<std::string> logins = {"Ann", "ben", "CAT", "dan", "eve", "boom"};
  // Every balance change of boom fails, but for the reset.
  peek().exec(R"sql(CREATE TRIGGER fail_boom BEFORE INSERT ON history
                    WHEN NEW."user" = 'boom' AND NEW.kind <> 'session_reset'
                    BEGIN SELECT RAISE(ABORT, 'injected failure'); END)sql");
  std::map<std::string, std::int64_t> model;  // committed balances
  std::map<std::string, std::int64_t> pending;
  for (const auto& l : logins) {
    if (l != "boom") ledger->ensure(l, l);
  }
  peek().exec("INSERT INTO viewers (\"user\", display, points) VALUES ('boom', 'boom', 0)");
  for (const auto& l : logins) model[lower_copy(l)] = l == "boom" ? 0 : 500;

  auto run_one = [&](std::map<std::string, std::int64_t>& m) {
    const std::string who = logins[pick(static_cast<int>(logins.size()))];
    const std::string user = lower_copy(who);
    const std::int64_t a = amount();
    switch (pick(8)) {
      case 0:
        if (auto r = ledger->take_stake(who, a, "win")) m[user] -= a;
        break;
      case 1:
        ledger->pay_out(who, a, "win");
        m[user] += a;
        break;
      case 2:
        ledger->cash_out(who, a, amount(), "top5");
        m[user] += a;
        break;
      case 3:
        ledger->refund(who, a, "void");
        m[user] += a;
        break;
      case 4:
        ledger->adjust(who, a - 350, "grant", "by mod");
        m[user] += a - 350;
        break;
      case 5:
        if (m[user] == 0 && a > 0) m[user] = a;
        ledger->refill_if_zero(who, a);
        break;
      case 6:
        ledger->ensure(who, pick(2) ? who : user);
        break;
      case 7:
        if (pick(10) == 0) {
          ledger->reset_everyone(a);
          for (auto& [u, p] : m) p = a;
        }
        break;
    }
  };

  for (int step = 0; step < 400; ++step) {
    const int mode = pick(10);
    if (mode < 7) {  // a single operation
      auto copy = model;
      try {
        run_one(copy);
        model = copy;
      } catch (const SQLite::Exception&) {
      }
    } else {  // a batch of several, committed or abandoned
      pending = model;
      bool failed = false;
      {
        auto batch = ledger->batch();
        const int n = 1 + pick(6);
        for (int i = 0; i < n && !failed; ++i) {
          try {
            run_one(pending);
          } catch (const SQLite::Exception&) {
            failed = true;
          }
        }
        if (failed) {
          EXPECT_THROW(batch.commit(), std::logic_error);  // a failed batch cannot be committed
        } else if (mode < 9) {
          batch.commit();
          model = pending;
        }
      }
    }
  }

  auto db = peek();
  SQLite::Statement q(db, R"sql(SELECT v."user", v.points, COALESCE(SUM(h.delta), 0)
                               FROM viewers v LEFT JOIN history h ON h."user" = v."user"
                               GROUP BY v."user")sql");
  int viewers = 0;
  while (q.executeStep()) {
    const std::string user = q.getColumn(0).getString();
    ++viewers;
    EXPECT_EQ(q.getColumn(1).getInt64(), q.getColumn(2).getInt64()) << user;
    EXPECT_EQ(q.getColumn(1).getInt64(), model[user]) << user;
  }
  EXPECT_EQ(viewers, 6);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Property, ::testing::Values(1u, 2u, 3u, 20261220u, 4242u));

}  // namespace
}  // namespace kerbcall::testing
