// The game under load, on the real ledger:
//  1. a burst of 1,000 (and 10,000) distinct viewers' "!bet" lines from a local chat server,
//     50 lines a frame and one line a frame, through the real chat client and the input
//     queue: the time until every stake is durable in the ledger (replies still paced at 1.6 s,
//     merged when many wait), beside one bare durable commit on the same disk;
//  2. a market with 5,000 winning bets settled: the time until the money has moved and the
//     state shows the market settled, each round's median over several runs (`settle N`: N runs);
//  3. bets into books of 0, 5,000 and 20,000 stored bets through the engine on the real ledger,
//     each a chat line of a viewer new to the ledger: the time (wall and CPU) per bet, one
//     input per line (one commit each) and 50-line frames (one commit per frame);
//  4. the delay of a "!bet" reply (chat line received by the chat server) with the webhook
//     off and with a webhook that never answers;
//  5. a settlement of 5,000 winners in a ledger of 100,000 viewers through the real service (the
//     game on its own thread, requests on the loop), in two ledgers (`bigsettle N`: N runs of each,
//     each in a process of its own): the time from the moderator's "!settle" until GET /api/state
//     shows the market settled, and the longest wait of any state request sent every millisecond
//     meanwhile, beside the same money moved with plain SQL on the same tables and indexes.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/game/engine.hpp"
#include "app/game/game.hpp"
#include "tests/notify/receiver.hpp"
#include "tests/twitch_chat/chat_server.hpp"

namespace kerbcall {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Setup {
  fs::path root;
  paths::Locations loc;
  Json cfg;
  Setup() {
    root = fs::temp_directory_path() / ("kerbcall-bench-" + std::to_string(std::random_device{}()));
    loc = paths::compute_locations({false, fs::path(KERBCALL_SOURCE_DIR), {}, {}, root});
    paths::ensure_user_dirs(loc);
    std::ifstream in(fs::path(KERBCALL_SOURCE_DIR) / "config.example.json");
    cfg = Json::parse(in);
    cfg["twitch"] = Json{{"bot_username", "bot"}, {"oauth_token", "x"}, {"channel", "chan"}};
    cfg["server"]["port"] = 0;
  }
  ~Setup() { fs::remove_all(root); }
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string chat_line(const std::string& user, const std::string& text, bool mod) {
  return "@display-name=" + user + ";mod=" + (mod ? "1" : "0") + " :" + user + "!" + user + "@" + user +
         ".tmi.twitch.tv PRIVMSG #chan :" + text + "\r\n";
}

struct Service {
  Setup s;
  asio::io_context io;
  testing::ChatServer server{io, testing::ChatServer::Mode::plain};
  testing::Receiver hook{io};
  std::unique_ptr<Game> game;
  std::shared_ptr<testing::ChatServer::Conn> conn;

  explicit Service(bool dead_webhook) {
    ::setenv("KERBCALL_TWITCH_URL", server.url().c_str(), 1);
    ::setenv("KERBCALL_IRSDK_FILE", "", 1);
    hook.stall = true;
    if (dead_webhook) s.cfg["webhook"] = Json{{"enabled", true}, {"url", hook.base() + "/hook"}};
    game = std::make_unique<Game>(io.get_executor(), s.cfg, s.loc);
    asio::co_spawn(io, game->run(), asio::detached);
    pump_until([&] { return !server.conns.empty() && server.conns.back()->has_line("JOIN #chan"); });
    conn = server.conns.back();
    server.send(conn, chat_line("mod", "!betopen", true));
    pump_until([&] { return game->state()["state"] == "open"; });
  }
  template <class Done>
  void pump_until(Done done) {
    while (!done()) io.run_for(std::chrono::milliseconds(1));
  }
};

// One bare durable commit on this disk, as the ledger makes them (WAL, synchronous FULL): the
// median of 200 one-row updates, the reference each burst is measured against.
double bare_commit_seconds(const fs::path& dir) {
  SQLite::Database bare((dir / "bare.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  bare.exec("PRAGMA journal_mode = WAL");
  bare.exec("PRAGMA synchronous = FULL");
  bare.exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v INTEGER NOT NULL)");
  bare.exec("INSERT OR REPLACE INTO t (id, v) VALUES (1, 0)");
  std::vector<double> took;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    bare.exec("BEGIN");
    bare.exec("UPDATE t SET v = v + 1 WHERE id = 1");
    bare.exec("COMMIT");
    took.push_back(seconds_since(start));
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

// `total` distinct viewers' bets from the chat server, `per_frame` lines in each frame it sends
// (Twitch may deliver a burst one line per frame), until every stake is stored: counted in the
// ledger file through a connection of its own whenever the game has nothing waiting, a look
// whose cost does not grow with the bettors already in the book.
void burst_of_bets(int total, int per_frame) {
  Service svc(false);
  const double bare = bare_commit_seconds(svc.s.root);
  SQLite::Database look(settings_from_config(svc.s.cfg, svc.s.loc.data_dir).database_path.string(),
                        SQLite::OPEN_READONLY);
  SQLite::Statement stored(look, "SELECT count(*) FROM book_bets");
  auto stored_bets = [&] {
    stored.reset();
    stored.executeStep();
    return stored.getColumn(0).getInt64();
  };
  const long long before = stored_bets();
  const char* buckets[] = {"win", "top5", "finish", "dnf"};
  const auto start = Clock::now();
  for (int frame = 0; frame < total / per_frame; ++frame) {
    std::string text;
    for (int i = 0; i < per_frame; ++i) {
      const int n = frame * per_frame + i;
      text += chat_line("viewer" + std::to_string(n), std::string("!bet ") + buckets[n % 4] + " 100", false);
    }
    svc.server.send(svc.conn, std::move(text));
  }
  // Stored, and the game's thread has handed the state of its last batch back to the loop.
  svc.pump_until([&] {
    return svc.game->waiting_inputs() == 0 && stored_bets() - before == total &&
           svc.game->state()["bettors"].get<long long>() == total;
  });
  const double took = seconds_since(start);
  std::printf(
      "burst of %5d !bet lines, %2d a frame: every stake durable after %.3f s (%.0f bets/s, %.2f of a bare "
      "commit of %.0f us per bet)\n",
      total, per_frame, took, total / took, took / total / bare, bare * 1e6);
  std::fflush(stdout);
  std::_Exit(0);
}

struct NullOutbox : Outbox {
  void say(std::string) override {}
  void confirm(std::string, std::string) override {}
  void reply(std::string) override {}
  void event(std::string, Json) override {}
  void streamerbot(std::string, Json) override {}
  void state_changed() override {}
  void simulate(Json) override {}
};

// One input as the game's loop runs it: the input, then the ledger upkeep it left due.
void run(Engine& engine, const Input& input, Outbox& out) {
  engine.apply(input, out);
  if (engine.checkpoint_due()) engine.checkpoint();
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A bet of 100 written straight into the ledger (the stake and the stored bet), as the game
// would have stored it.
void book_bet(Ledger& ledger, const std::string& user, const char* bucket, double multiplier, double bonus,
              int n) {
  if (!ledger.take_stake(user, 100, bucket)) std::abort();
  StoredBet bet;
  bet.user = user;
  bet.display = user;
  bet.bucket = bucket;
  bet.amount = 100;
  bet.multiplier = multiplier;
  bet.bonus = bonus;
  bet.placed_at = 1'700'000'000.0 + n;
  ledger.save_bet(bet);
}

// A book of `book` bets is written straight into the ledger (viewers, stakes and stored bets,
// one batch) behind a market the engine opened, then the engine that times the new bets
// restores it, as after a restart.
void intake_at(int book) {
  constexpr int kSingles = 1000;
  constexpr int kFrames = 40;
  Setup s;
  const ServiceSettings settings = settings_from_config(s.cfg, s.loc.data_dir);
  Ledger ledger(settings.database_path, settings.starting_points);
  NullOutbox out;
  {
    Engine opener(settings, ledger, system_unix_now);
    opener.apply(ControlRequest{"open", Json::object()}, out);
  }
  const char* buckets[] = {"win", "top5", "finish", "dnf"};
  {
    auto batch = ledger.batch();
    for (int i = 0; i < book; ++i) {
      const std::string user = "booked" + std::to_string(i);
      ledger.ensure(user, user);
      book_bet(ledger, user, buckets[i % 4], 2.0, 1.3, i);
    }
    batch.commit();
  }
  Engine engine(settings, ledger, system_unix_now);
  int next = 0;
  auto line = [&] {
    const std::string user = "viewer" + std::to_string(next);
    return ChatMessage{user, user, std::string("!bet ") + buckets[next++ % 4] + " 100", false, false};
  };
  // Pages each bet writes: the frames 100 single-line bets add to a freshly emptied log.
  {
    SQLite::Database other(settings.database_path.string(), SQLite::OPEN_READWRITE);
    other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  for (int i = 0; i < 100; ++i) run(engine, ChatFrame{{line()}}, out);
  const fs::path wal = settings.database_path.string() + "-wal";
  const double frames_per_bet = static_cast<double>(fs::file_size(wal) - 32) / (24 + 4096) / 100;
  auto t0 = Clock::now();
  double c0 = cpu_seconds();
  for (int i = 0; i < kSingles; ++i) run(engine, ChatFrame{{line()}}, out);
  const double single_wall = seconds_since(t0) / kSingles * 1e6;
  const double single_cpu = (cpu_seconds() - c0) / kSingles * 1e6;
  t0 = Clock::now();
  c0 = cpu_seconds();
  for (int f = 0; f < kFrames; ++f) {
    ChatFrame frame;
    for (int i = 0; i < 50; ++i) frame.messages.push_back(line());
    run(engine, frame, out);
  }
  const double frame_wall = seconds_since(t0) / (kFrames * 50) * 1e6;
  const double frame_cpu = (cpu_seconds() - c0) / (kFrames * 50) * 1e6;
  // With an overlay connected every input that changes the state is followed by its document
  // (built and encoded once per change).
  t0 = Clock::now();
  c0 = cpu_seconds();
  for (int i = 0; i < kSingles; ++i) {
    run(engine, ChatFrame{{line()}}, out);
    benchmark::DoNotOptimize(engine.state_text());
  }
  const double pushed_wall = seconds_since(t0) / kSingles * 1e6;
  const double pushed_cpu = (cpu_seconds() - c0) / kSingles * 1e6;
  if (engine.state()["bettors"].get<long long>() != book + 100 + 2 * kSingles + kFrames * 50) std::abort();
  std::printf(
      "bet intake into a book of %6d: one line per input %6.0f us wall %5.0f us cpu per bet (%.2f pages "
      "written); with the state document after each %6.0f us wall %5.0f us cpu; 50-line frames %5.0f us "
      "wall %5.0f us cpu per bet\n",
      book, single_wall, single_cpu, frames_per_bet, pushed_wall, pushed_cpu, frame_wall, frame_cpu);
  std::fflush(stdout);
}

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// One run of the three rounds on a fresh ledger; the time of each round's settlement.
std::vector<Timing> settle_rounds(int run_number) {
  Setup s;
  const ServiceSettings settings = settings_from_config(s.cfg, s.loc.data_dir);
  Ledger ledger(settings.database_path, settings.starting_points);
  Engine engine(settings, ledger, system_unix_now);
  NullOutbox out;
  std::vector<Timing> rounds;
  for (int round = 1; round <= 3; ++round) {
    run(engine, ControlRequest{"open", Json::object()}, out);
    for (int frame = 0; frame < 100; ++frame) {
      ChatFrame f;
      for (int i = 0; i < 50; ++i) {
        const std::string user = "viewer" + std::to_string(frame * 50 + i);
        f.messages.push_back(ChatMessage{user, user, "!bet win 100", false, false});
      }
      run(engine, f, out);
    }
    const auto start = Clock::now();
    const double c0 = cpu_seconds();
    engine.apply(ControlRequest{"settle", Json{{"args", {"1"}}}}, out);
    const auto text = engine.state_text();  // what the next push and /api/state carry
    const double took = seconds_since(start);
    const double cpu = cpu_seconds() - c0;
    // What the loop does next, once the announcements are on their way: the ledger file
    // catches up with the settlement.
    const auto checkpoint_start = Clock::now();
    if (!engine.checkpoint_due()) std::abort();
    engine.checkpoint();
    const double checkpoint = seconds_since(checkpoint_start);
    const Json state = Json::parse(text->text);
    if (state["state"] != "settled" || state["winners"] != 5000) std::abort();
    std::printf(
        "run %d, round %d: money moved and state settled after %.1f ms (%.1f ms cpu); handing the checkpoint "
        "after it to the ledger's thread %.1f ms\n",
        run_number, round, took * 1000, cpu * 1000, checkpoint * 1000);
    rounds.push_back({took * 1000, cpu * 1000});
  }
  return rounds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Three rounds with the same 5,000 viewers: the first pays each a first win (an achievement
// each), the second extends every streak to 2, the third to 3 (an achievement each again).
// Timed from the settle command until the money has moved, the batch is durable and the state
// document shows the market settled. The whole is run `runs` times (this machine's speed
// drifts from run to run), and each round's median is the figure.
void settle_five_thousand_winners(int runs) {
  std::vector<std::vector<Timing>> all;
  for (int r = 1; r <= runs; ++r) all.push_back(settle_rounds(r));
  for (std::size_t round = 0; round < 3; ++round) {
    std::vector<double> wall, cpu;
    for (const auto& one : all) {
      wall.push_back(one[round].wall_ms);
      cpu.push_back(one[round].cpu_ms);
    }
    std::printf(
        "settling 5,000 winning bets (round %zu, %s): median %.1f ms wall (%.1f to %.1f), %.1f ms cpu, over "
        "%d "
        "runs\n",
        round + 1,
        round == 0   ? "first wins"
        : round == 1 ? "streaks of 2"
                     : "streaks of 3",
        median(wall), *std::min_element(wall.begin(), wall.end()),
        *std::max_element(wall.begin(), wall.end()), median(cpu), runs);
  }
  std::fflush(stdout);
}

void reply_delay(bool dead) {
  Service svc(dead);
  svc.io.run_for(std::chrono::seconds(8));  // the opening announcement goes out
  double worst = 0, sum = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string user = "viewer" + std::to_string(i);
    const auto start = Clock::now();
    svc.server.send(svc.conn, chat_line(user, "!bet win 100", false));
    svc.pump_until([&] {
      for (const auto& l : svc.conn->lines)
        if (l.find("PRIVMSG #chan :@" + user + " 100 on") != std::string::npos) return true;
      return false;
    });
    const double d = seconds_since(start) * 1000;
    worst = std::max(worst, d);
    sum += d;
    svc.io.run_for(std::chrono::seconds(2));
  }
  std::printf("!bet reply delay, webhook %s: mean %.1f ms, worst %.1f ms (5 bets, 2 s apart)\n",
              dead ? "never answering" : "off", sum / 5, worst);
  std::fflush(stdout);
  std::_Exit(0);
}

// A port the OS has free now, for a server that must be told its port before it starts.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(a.sin_port);
}

// GET /api/state over one kept-alive connection, as an overlay polls it.
class StatePoller {
 public:
  explicit StatePoller(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~StatePoller() { ::close(fd_); }
  StatePoller(const StatePoller&) = delete;
  StatePoller& operator=(const StatePoller&) = delete;

  // The body of one answer.
  std::string get() {
    static const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) std::abort();
    std::string in;
    std::size_t body_at = std::string::npos, length = 0;
    char buf[65536];
    for (;;) {
      if (body_at == std::string::npos) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          body_at = end + 4;
          const auto cl = in.find("Content-Length: ");
          if (cl == std::string::npos || cl > end) std::abort();
          length = std::stoul(in.substr(cl + 16));
        }
      }
      if (body_at != std::string::npos && in.size() >= body_at + length) return in.substr(body_at, length);
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) std::abort();
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

constexpr int kViewers = 100'000;
constexpr int kWinners = 5'000;

// The two ledgers a settlement is measured in: balances spread as after many races, with the
// bettors spread over the whole table (`spread`); or every balance at the start and the first
// 5,000 viewers betting, whose rows lie together.
std::vector<long long> balances_before(bool spread) {
  std::mt19937 rng(11);
  std::vector<long long> points(kViewers, 0);
  if (spread)
    for (auto& p : points) p = 100 + static_cast<long long>(rng() % 20000);
  return points;
}

std::vector<int> bettors(bool spread) {
  std::vector<int> all(kViewers);
  for (int i = 0; i < kViewers; ++i) all[static_cast<std::size_t>(i)] = i;
  if (spread) std::shuffle(all.begin(), all.end(), std::mt19937(12));
  all.resize(kWinners);
  return all;
}

// The reference: the same money moved with plain SQL on the ledger's own viewers and history
// tables with their indexes (the rank index too), one prepared update and one history row per
// winner, one durable commit (WAL, synchronous FULL), on a ledger of the same size.
double bare_settlement_ms(const fs::path& dir, const std::vector<long long>& points,
                          const std::vector<int>& winners) {
  SQLite::Database bare((dir / "bare-settle.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  bare.exec("PRAGMA journal_mode = WAL");
  bare.exec("PRAGMA synchronous = FULL");
  bare.exec(R"sql(CREATE TABLE viewers ("user" TEXT PRIMARY KEY, display TEXT NOT NULL,
    points INTEGER NOT NULL DEFAULT 0, wagered INTEGER NOT NULL DEFAULT 0, won INTEGER NOT NULL DEFAULT 0,
    bets INTEGER NOT NULL DEFAULT 0, hits INTEGER NOT NULL DEFAULT 0, cashouts INTEGER NOT NULL DEFAULT 0,
    last_seen REAL NOT NULL DEFAULT 0))sql");
  bare.exec(R"sql(CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL NOT NULL,
    "user" TEXT NOT NULL, kind TEXT NOT NULL, delta INTEGER NOT NULL, note TEXT))sql");
  bare.exec(R"sql(CREATE INDEX idx_history_user ON history ("user"))sql");
  bare.exec("CREATE INDEX idx_viewers_rank ON viewers (points DESC, display)");
  {
    SQLite::Transaction t(bare);
    SQLite::Statement add(bare, R"sql(INSERT INTO viewers ("user", display, points) VALUES (?, ?, ?))sql");
    SQLite::Statement note(
        bare, R"sql(INSERT INTO history (ts, "user", kind, delta) VALUES (1, ?, 'signup', ?))sql");
    for (int i = 0; i < kViewers; ++i) {
      const std::string user = "viewer" + std::to_string(i);
      add.bind(1, user);
      add.bind(2, user);
      add.bind(3, static_cast<int64_t>(points[static_cast<std::size_t>(i)]));
      add.exec();
      add.reset();
      note.bind(1, user);
      note.bind(2, static_cast<int64_t>(points[static_cast<std::size_t>(i)]));
      note.exec();
      note.reset();
    }
    t.commit();
  }
  bare.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  SQLite::Statement pay(bare, R"sql(UPDATE viewers SET points = points + 500, won = won + 500, hits = hits + 1
                                    WHERE "user" = ?)sql");
  SQLite::Statement row(
      bare,
      R"sql(INSERT INTO history (ts, "user", kind, delta, note) VALUES (2, ?, 'payout', 500, 'win'))sql");
  const auto start = Clock::now();
  bare.exec("BEGIN");
  for (int w : winners) {
    const std::string user = "viewer" + std::to_string(w);
    pay.bind(1, user);
    pay.exec();
    pay.reset();
    row.bind(1, user);
    row.exec();
    row.reset();
  }
  bare.exec("COMMIT");
  return seconds_since(start) * 1000;
}

// One run: the ledger is written first (100,000 viewers with spread balances), then the
// service opens it, a moderator opens the race market in chat and 5,000 viewers spread over
// the table bet on "win" (50 lines a frame), a moderator settles P1 in chat, and the state is
// polled over HTTP from another thread meanwhile.
void big_settlement(bool spread) {
  Setup s;
  const int port = free_port();
  s.cfg["server"]["port"] = port;
  const ServiceSettings settings = settings_from_config(s.cfg, s.loc.data_dir);
  const std::vector<long long> points = balances_before(spread);
  const std::vector<int> winners = bettors(spread);
  const double reference_ms = bare_settlement_ms(s.root, points, winners);
  {
    Ledger ledger(settings.database_path, settings.starting_points);
    auto batch = ledger.batch();
    Ledger::Payouts spread;
    for (int i = 0; i < kViewers; ++i) {
      const std::string user = "viewer" + std::to_string(i);
      ledger.ensure(user, user);
      spread.emplace_back(user, points[static_cast<std::size_t>(i)]);
    }
    ledger.pay_out_all(spread, "earlier races");
    batch.commit();
  }
  asio::io_context io;
  ::setenv("KERBCALL_IRSDK_FILE", "", 1);
  testing::ChatServer chat{io, testing::ChatServer::Mode::plain};
  ::setenv("KERBCALL_TWITCH_URL", chat.url().c_str(), 1);
  Game game(io.get_executor(), s.cfg, s.loc);
  asio::co_spawn(io, game.run(), asio::detached);
  auto pump_until = [&](auto done) {
    while (!done()) io.run_for(std::chrono::milliseconds(1));
  };
  pump_until([&] { return !chat.conns.empty() && chat.conns.back()->has_line("JOIN #chan"); });
  chat.send(chat.conns.back(), chat_line("mod", "!betopen", true));
  pump_until([&] { return game.state()["state"] == "open"; });
  for (std::size_t first = 0; first < winners.size(); first += 50) {
    std::string frame;
    for (std::size_t i = first; i < std::min(winners.size(), first + 50); ++i)
      frame += chat_line("viewer" + std::to_string(winners[i]), "!bet win 100", false);
    chat.send(chat.conns.back(), std::move(frame));
  }
  pump_until([&] { return game.waiting_inputs() == 0 && game.state()["bettors"] == kWinners; });
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  StatePoller poller(port);
  struct Wait {
    double sent_ms;  // since the settle line went out
    double took_ms;
  };
  std::vector<Wait> waits;
  auto poll_for = [&](Clock::time_point since, double ms, bool stop_when_settled, double* settled_ms) {
    const auto until = Clock::now() + std::chrono::duration<double, std::milli>(ms);
    while (Clock::now() < until) {
      const auto sent = Clock::now();
      const std::string body = poller.get();
      const double took = seconds_since(sent) * 1000;
      waits.push_back({std::chrono::duration<double, std::milli>(sent - since).count(), took});
      if (settled_ms && *settled_ms < 0 && body.find(R"("state":"settled")") != std::string::npos) {
        *settled_ms = seconds_since(since) * 1000;
        if (stop_when_settled) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  poll_for(Clock::now(), 200, false, nullptr);  // the loop at rest
  double quiet_worst = 0;
  for (const Wait& w : waits) quiet_worst = std::max(quiet_worst, w.took_ms);
  waits.clear();
  const auto settle_sent = Clock::now();
  asio::post(io, [&] { chat.send(chat.conns.back(), chat_line("mod", "!settle 1", true)); });
  double settled_ms = -1;
  poll_for(settle_sent, 2000, true, &settled_ms);
  if (settled_ms < 0) std::abort();
  poll_for(settle_sent, 500, false, nullptr);  // what the loop does after the settlement
  double worst = 0;
  for (const Wait& w : waits) worst = std::max(worst, w.took_ms);
  const Json state = Json::parse(poller.get());
  if (state["state"] != "settled" || state["winners"] != kWinners) std::abort();
  std::printf(
      "settlement of %d winners among %d viewers: \"settled\" shown after %.1f ms (%.2fx the bare "
      "reference of %.1f ms); longest state request wait %.1f ms over %zu requests (%.1f ms at rest)\n",
      kWinners, kViewers, settled_ms, settled_ms / reference_ms, reference_ms, worst, waits.size(),
      quiet_worst);
  std::printf("figures %.3f %.3f %.3f\n", settled_ms, worst, reference_ms);
  std::fflush(stdout);
  std::_Exit(0);
}

// `runs` settlements in each of the two ledgers, each in a process of its own; min, median and
// max of each figure.
int big_settlements(const std::string& self, int runs) {
  for (const bool spread : {true, false}) {
    std::vector<double> settled, worst, reference;
    for (int r = 0; r < runs; ++r) {
      FILE* child = ::popen((self + (spread ? " bigsettle1 spread" : " bigsettle1 first")).c_str(), "r");
      if (!child) return 1;
      char line[512];
      while (std::fgets(line, sizeof line, child)) {
        double a = 0, b = 0, c = 0;
        if (std::sscanf(line, "figures %lf %lf %lf", &a, &b, &c) == 3) {
          settled.push_back(a);
          worst.push_back(b);
          reference.push_back(c);
        } else {
          std::printf("run %d: %s", r + 1, line);
        }
      }
      if (::pclose(child) != 0) return 1;
    }
    auto mmm = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      char out[96];
      std::snprintf(out, sizeof out, "%.1f / %.1f / %.1f", v.front(), median(v), v.back());
      return std::string(out);
    };
    std::printf(
        "100,000-viewer settlement, %s, over %d runs (min / median / max): \"settled\" shown %s ms; longest "
        "request wait %s ms; bare reference %s ms\n",
        spread ? "balances and winners spread" : "start balances, the first 5,000 win", runs,
        mmm(settled).c_str(), mmm(worst).c_str(), mmm(reference).c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace kerbcall

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  if (which == "settle") {
    kerbcall::settle_five_thousand_winners(argc > 2 ? std::max(1, std::atoi(argv[2])) : 7);
    return 0;
  }
  if (which == "intake") {
    for (int book : {0, 5000, 20000}) kerbcall::intake_at(book);
    return 0;
  }
  if (which == "burst") kerbcall::burst_of_bets(1000, 50);
  if (which == "burst10k") kerbcall::burst_of_bets(10000, 50);
  if (which == "lines") kerbcall::burst_of_bets(1000, 1);
  if (which == "lines10k") kerbcall::burst_of_bets(10000, 1);
  if (which == "bigsettle")
    return kerbcall::big_settlements(argv[0], argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  if (which == "bigsettle1") kerbcall::big_settlement(argc > 2 && std::string(argv[2]) == "spread");
  if (which == "delay") kerbcall::reply_delay(false);
  if (which == "deaddelay") kerbcall::reply_delay(true);
  // Each in its own process: the bursts leave their paced replies behind.
  const std::string self = argv[0];
  int rc = 0;
  for (const char* part :
       {"settle", "bigsettle", "intake", "burst", "burst10k", "lines", "lines10k", "delay", "deaddelay"})
    rc |= std::system((self + " " + part).c_str());
  return rc == 0 ? 0 : 1;
}
