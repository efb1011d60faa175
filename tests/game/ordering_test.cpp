// The whole service wiring (chat client, input queue, engine, chat sender, notifier) with a
// local chat server and a webhook receiver: quick sequences from moderators and viewers give
// what the same lines give one at a time with pauses between them.

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/game/game.hpp"
#include "common/ledger_file.hpp"
#include "common/posix_compat.hpp"
#include "game/fixture.hpp"
#include "tests/notify/receiver.hpp"
#include "tests/twitch_chat/chat_server.hpp"

namespace kerbcall::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Line {
  std::string display;
  std::string text;
  bool mod = false;
};

struct Outcome {
  std::vector<std::string> transcript;  // what the bot said, in order
  std::map<std::string, long long> balances;
  Json state;
  std::vector<std::string> webhook;  // event names in the order received
};

// The simulator running with the streamer in its garage: attached, its incident count read,
// and no session that would open a market by itself.
class GarageSimulator : public TelemetryReader {
 public:
  bool is_initialized() override { return attached_; }
  bool is_connected() override { return true; }
  bool startup() override { return attached_ = true; }
  void shutdown() override { attached_ = false; }
  void freeze() override {}
  void release() override {}
  std::optional<nlohmann::json> get(std::string_view name) override {
    if (name == "PlayerCarMyIncidentCount") return nlohmann::json(0);
    return std::nullopt;
  }

 private:
  bool attached_ = false;
};

// One service process in this test's loop.
// The loop's pending work (the service's suspended coroutines) can be destroyed while the
// service still exists, as at the service's own shutdown.
struct Loop : asio::io_context {
  using asio::io_context::shutdown;
};

class Service {
  Loop io_;  // first: everything below runs on it

 public:
  explicit Service(const fs::path& root, bool dead_webhook = false) {
    loc_ = paths::compute_locations({false, fs::path(KERBCALL_SOURCE_DIR), {}, {}, root});
    paths::ensure_user_dirs(loc_);
    ::setenv("KERBCALL_TWITCH_URL", server_.url().c_str(), 1);
    ::setenv("KERBCALL_IRSDK_FILE", "", 1);
    hook.stall = dead_webhook;
    Json cfg = example_config();
    cfg["twitch"] = Json{{"bot_username", "bot"}, {"oauth_token", "x"}, {"channel", "chan"}};
    cfg["server"]["port"] = 0;
    cfg["webhook"] = Json{{"enabled", true}, {"url", hook.base() + "/hook"}};
    GameOptions options;
    options.sender_options.spacing = 20ms;
    options.notifier_options.timeout = 200ms;
    options.notifier_options.retry_delay = 50ms;
    options.telemetry_reader = [] { return std::make_unique<GarageSimulator>(); };
    game_ = std::make_unique<kerbcall::Game>(io_.get_executor(), cfg, loc_, options);
    asio::co_spawn(io_, game_->run(), asio::detached);
    pump_until([&] { return !server_.conns.empty() && server_.conns.back()->has_line("JOIN #chan"); });
    // The simulator's first readings (attached, then the garage's empty session) are in before
    // anyone speaks.
    pump_until([&] {
      return std::any_of(hook.requests.begin(), hook.requests.end(), [](const Receiver::Request& r) {
        return Json::parse(r.body)["event"] == "session";
      });
    });
    conn_ = server_.conns.back();
  }
  ~Service() {
    io_.shutdown();
    game_.reset();
  }

  template <class Done>
  bool pump_until(Done done, Clock::duration limit = 10s) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      io_.run_for(1ms);
    }
    return true;
  }
  // Runs until nothing more has been said for a while.
  void settle_down() {
    std::size_t seen = SIZE_MAX;
    while (seen != said().size()) {
      seen = said().size();
      io_.run_for(150ms);
    }
  }
  void send(const std::vector<Line>& lines) {
    std::string frame;
    for (const Line& l : lines) frame += ChatServer::privmsg("chan", l.display, l.text, l.mod);
    server_.send(conn_, frame);
  }
  std::vector<std::string> said() const {
    std::vector<std::string> out;
    for (const auto& l : conn_->lines)
      if (l.starts_with("PRIVMSG #chan :")) out.push_back(l.substr(15));
    return out;
  }
  Outcome outcome(const std::vector<std::string>& viewers) {
    Outcome o;
    o.transcript = said();
    Json state = game_->state();
    state.erase("points_session");
    o.state = state;
    Ledger reader(settings_from_config(example_config(), loc_.data_dir).database_path);
    for (const auto& v : viewers) o.balances[v] = reader.balance(v);
    for (const auto& r : hook.requests) o.webhook.push_back(Json::parse(r.body)["event"]);
    return o;
  }
  std::size_t webhook_count() const { return hook.requests.size(); }
  Json state() const { return game_->state(); }
  fs::path database() const { return settings_from_config(example_config(), loc_.data_dir).database_path; }

  Receiver hook{io_};

 private:
  ChatServer server_{io_, ChatServer::Mode::plain};
  paths::Locations loc_;
  std::unique_ptr<kerbcall::Game> game_;
  std::shared_ptr<ChatServer::Conn> conn_;
};

class Ordering : public ::testing::Test {
 protected:
  fs::path root(const std::string& name) {
    fs::path p =
        fs::temp_directory_path() / ("kerbcall-order-" + name + std::to_string(std::random_device{}()));
    roots_.push_back(p);
    return p;
  }
  void TearDown() override {
    for (auto& p : roots_) fs::remove_all(p);
  }
  // The same lines in one frame, and one per frame with the service quiet in between.
  std::pair<Outcome, Outcome> both_ways(const std::vector<Line>& setup, const std::vector<Line>& quick,
                                        const std::vector<std::string>& viewers) {
    Outcome fast, slow;
    {
      Service svc(root("fast"));
      for (const Line& l : setup) svc.send({l}), svc.settle_down();
      svc.send(quick);
      svc.settle_down();
      fast = svc.outcome(viewers);
    }
    {
      Service svc(root("slow"));
      for (const Line& l : setup) svc.send({l}), svc.settle_down();
      for (const Line& l : quick) svc.send({l}), svc.settle_down();
      slow = svc.outcome(viewers);
    }
    return {fast, slow};
  }
  std::vector<fs::path> roots_;
};

const std::vector<Line> RACE_WITH_BETS = {
    {"Mod", "!betopen", true},
    {"Ann", "!bet top5 100"},
    {"Bob", "!ibet clean 100"},
    {"Cid", "!ibet low 50"},
};

void expect_same(const Outcome& fast, const Outcome& slow) {
  EXPECT_EQ(fast.transcript, slow.transcript);
  EXPECT_EQ(fast.balances, slow.balances);
  EXPECT_EQ(fast.state.dump(), slow.state.dump());
  EXPECT_EQ(fast.webhook, slow.webhook);
}

TEST_F(Ordering, SettleThenAnOpenPaysTheIncidentWinners) {
  auto [fast, slow] = both_ways(RACE_WITH_BETS, {{"Mod", "!settle 3", true}, {"Mod", "!betqual", true}},
                                {"ann", "bob", "cid"});
  expect_same(fast, slow);
  EXPECT_THAT(fast.transcript,
              ::testing::Contains(::testing::StartsWith("INCIDENTS: 0x - Clean (0x) pays!")));
  EXPECT_THAT(fast.transcript,
              ::testing::Not(::testing::Contains(::testing::HasSubstr("reopened by a mod"))));
  EXPECT_EQ(fast.balances["bob"], 900 + 390);
  EXPECT_EQ(fast.state["kind"], "qualify");
}

TEST_F(Ordering, TheLedgerFileCatchesUpOnceASettlementIsAnnounced) {
  Service svc(root("checkpoint"));
  for (const Line& l : RACE_WITH_BETS) svc.send({l}), svc.settle_down();
  const fs::path wal = svc.database().string() + "-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  svc.send({{"Mod", "!settle 3", true}});
  svc.settle_down();
  EXPECT_THAT(svc.said(), ::testing::Contains(::testing::StartsWith("INCIDENTS: 0x - Clean (0x) pays!")));
  // Every row of the settlement is in the database file itself: a copy of that file alone
  // holds what the ledger holds. Only the marks of the lines said since may be in the log.
  const fs::path copy = root("checkpoint-copy") / "alone.db";
  fs::create_directories(copy.parent_path());
  fs::copy_file(svc.database(), copy);
  SQLite::Database alone(copy.string(), SQLite::OPEN_READONLY);
  SQLite::Database live(svc.database().string(), SQLite::OPEN_READONLY);
  for (const char* sql : {"SELECT COUNT(*) || ' ' || COALESCE(SUM(delta), 0) FROM history",
                          "SELECT group_concat(market || ' ' || state) FROM book_markets",
                          "SELECT COUNT(*) FROM announcements"})
    EXPECT_EQ(alone.execAndGet(sql).getString(), live.execAndGet(sql).getString()) << sql;
  EXPECT_EQ(alone.execAndGet("SELECT group_concat(state) FROM book_markets").getString(), "settled,settled");
}

// Bets alone make the ledger's log long too. Its pages are copied into the file between
// inputs, never inside one's commit, and the file keeps up all the same. Each frame comes once
// the one before is stored, so each is a commit of its own (frames that wait together share
// one, and write the log far less).
TEST_F(Ordering, TheLedgerFileKeepsUpWithALongRunOfBets) {
  Service svc(root("upkeep"));
  svc.send({{"Mod", "!betopen", true}});
  svc.settle_down();
  constexpr int kFrames = 100, kPerFrame = 20;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<Line> frame;
    for (int i = 0; i < kPerFrame; ++i)
      frame.push_back({"V" + std::to_string(f * kPerFrame + i), "!bet win 10"});
    svc.send(frame);
    ASSERT_TRUE(svc.pump_until([&] { return svc.state()["bettors"] == (f + 1) * kPerFrame; }, 30s));
  }
  // The database file alone (without its log) already holds most of the bettors.
  EXPECT_GT(viewers_in_copy_of(svc.database(), root("alone")), kFrames * kPerFrame / 4);
  EXPECT_LT(fs::file_size(svc.database().string() + "-wal"), 2 * 1000 * (4096 + 24));
}

TEST_F(Ordering, SettleThenAVoidFromAnotherModeratorFindsNothingToVoid) {
  auto [fast, slow] = both_ways(RACE_WITH_BETS, {{"Mod", "!settle 3", true}, {"Mia", "!betvoid", true}},
                                {"ann", "bob", "cid"});
  expect_same(fast, slow);
  EXPECT_THAT(fast.transcript, ::testing::Not(::testing::Contains(::testing::HasSubstr("wagers refunded"))));
  EXPECT_EQ(fast.balances["ann"], 900 + 338);
}

TEST_F(Ordering, ABetDuringTheOpeningAnnouncementIsAnsweredAfterIt) {
  auto [fast, slow] = both_ways({}, {{"Mod", "!betopen", true}, {"Ann", "!bet win 100"}}, {"ann"});
  expect_same(fast, slow);
  ASSERT_EQ(fast.transcript.size(), 4u);
  EXPECT_TRUE(fast.transcript[2].starts_with("INCIDENT BETS:"));
  EXPECT_TRUE(fast.transcript[3].starts_with("@Ann 100 on Win"));
}

TEST_F(Ordering, ABailoutAndItsBalanceLineStayTogether) {
  const std::vector<Line> setup = {{"Mod", "!betopen", true},
                                   {"Ann", "!bet win all"},
                                   {"Mod", "!settle 2", true},
                                   {"Mod", "!give ann -1000", true}};
  auto [fast, slow] =
      both_ways(setup, {{"Bob", "!points"}, {"Ann", "!balance"}, {"Cid", "!points"}}, {"ann", "bob", "cid"});
  expect_same(fast, slow);
  const auto& t = fast.transcript;
  auto quick = std::find(t.begin(), t.end(), "ann now has 0 Kerbcoins.");
  auto bailout = std::find_if(quick, t.end(), [](auto& l) { return l.starts_with("@Ann went broke!"); });
  ASSERT_NE(bailout, t.end());
  ASSERT_NE(bailout + 1, t.end());
  EXPECT_TRUE(bailout[1].starts_with("@Ann 1,000 Kerbcoins |")) << bailout[1];
}

// A webhook that never answers changes neither what chat sees nor when; its events arrive
// in order once it answers again.
TEST_F(Ordering, ADeadWebhookDelaysNothingButItsOwnQueue) {
  std::vector<std::string> live_transcript;
  {
    Service svc(root("live"));
    for (const Line& l : RACE_WITH_BETS) svc.send({l}), svc.settle_down();
    live_transcript = svc.said();
  }
  Service svc(root("dead"), true);
  std::vector<Clock::duration> delays;
  for (const Line& l : RACE_WITH_BETS) {
    const std::size_t before = svc.said().size();
    const auto sent = Clock::now();
    svc.send({l});
    ASSERT_TRUE(svc.pump_until([&] { return svc.said().size() > before; }));
    delays.push_back(Clock::now() - sent);
    svc.settle_down();
  }
  EXPECT_EQ(svc.said(), live_transcript);
  for (auto d : delays) EXPECT_LT(d, 150ms);  // the timeout of one request is 200 ms
  // The receiver comes back: every event, in the order they were emitted (a request that
  // timed out is sent again, so an event may arrive more than once in a row).
  svc.hook.stall = false;
  auto distinct = [&] {
    std::vector<std::string> seen;
    for (const auto& r : svc.hook.requests) {
      const Json body = Json::parse(r.body);
      const std::string key = body["event"].get<std::string>() + " " + body["data"].value("user", "");
      if (seen.empty() || seen.back() != key) seen.push_back(key);
    }
    return seen;
  };
  ASSERT_TRUE(svc.pump_until([&] { return distinct().size() >= 6; }, 20s));
  EXPECT_THAT(distinct(), ::testing::ElementsAre("session ", "market_open ", "bet_placed Ann",
                                                 "largest_wager Ann", "bet_placed Bob", "bet_placed Cid"));
}

}  // namespace
}  // namespace kerbcall::testing

namespace kerbcall::testing {
namespace {

// What the last run stored but never said (a kill, a power cut): said first at the start when
// recent, only logged when too old to matter; either way not left for the next start.
TEST_F(Ordering, AnnouncementsTheLastRunLeftUnsaidAreSaidFirstUnlessTooOld) {
  const fs::path where = root("resume");
  paths::Locations loc = paths::compute_locations({false, fs::path(KERBCALL_SOURCE_DIR), {}, {}, where});
  paths::ensure_user_dirs(loc);
  const fs::path db = settings_from_config(example_config(), loc.data_dir).database_path;
  {
    double at = system_unix_now() - 600;
    Ledger before(db, 1000, [&] { return at; });
    before.store_announcement("finished P4 - from ten minutes ago");
    at += 540;
    before.store_announcement("finished P1 - 3 winners");
    before.store_announcement("POST-RACE: Spa | Start P4 -> P1");
  }
  Service svc(where);
  ASSERT_TRUE(svc.pump_until([&] { return svc.said().size() >= 2; }));
  svc.settle_down();
  EXPECT_THAT(svc.said(),
              ::testing::ElementsAre("finished P1 - 3 winners", "POST-RACE: Spa | Start P4 -> P1"));
  EXPECT_TRUE(Ledger(db).unsaid_announcements().empty());
}

}  // namespace
}  // namespace kerbcall::testing
