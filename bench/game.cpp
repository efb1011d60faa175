// The game under load, on the real ledger and the real chat client:
//  1. a burst of 1,000 distinct viewers' "!bet" lines from a local chat server: the time until
//     every bet is accepted (replies still paced at 1.6 s);
//  2. a market with 5,000 winning bets settled: the time until the money has moved.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/game/kerbcall.hpp"
#include "tests/twitch_chat/chat_server.hpp"

namespace kerbcall {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct NoEvents : ExternalEvents {
  asio::awaitable<void> external_event(std::string, Json) override { co_return; }
  asio::awaitable<void> streamerbot_event(std::string, Json) override { co_return; }
};

struct TimedChat : ChatSink {
  std::optional<Clock::time_point> first;
  asio::awaitable<void> say(std::string) override {
    if (!first) first = Clock::now();
    co_return;
  }
};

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
  }
  ~Setup() { fs::remove_all(root); }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void burst_of_bets() {
  Setup s;
  asio::io_context io;
  testing::ChatServer server(io, testing::ChatServer::Mode::plain);
  ::setenv("KERBCALL_TWITCH_URL", server.url().c_str(), 1);
  ::setenv("KERBCALL_IRSDK_FILE", "", 1);
  NoEvents events;
  KerbcallOptions o;
  o.events = &events;
  o.broadcast = [](Json) -> asio::awaitable<void> { co_return; };
  auto game = std::make_unique<Kerbcall>(io.get_executor(), s.cfg, s.loc, std::move(o));
  asio::co_spawn(io, game->run(), asio::detached);
  auto pump_until = [&](auto done) {
    while (!done()) io.run_for(std::chrono::milliseconds(1));
  };
  pump_until([&] { return !server.conns.empty() && server.conns.back()->has_line("JOIN #chan"); });
  auto conn = server.conns.back();
  auto line = [](const std::string& user, const std::string& text, bool mod) {
    return "@display-name=" + user + ";mod=" + (mod ? "1" : "0") + " :" + user + "!" + user + "@" + user +
           ".tmi.twitch.tv PRIVMSG #chan :" + text + "\r\n";
  };
  server.send(conn, line("mod", "!betopen", true));
  pump_until([&] { return game->round.state == "open"; });

  const char* buckets[] = {"win", "top5", "finish", "dnf"};
  const auto start = Clock::now();
  for (int frame = 0; frame < 20; ++frame) {
    std::string text;
    for (int i = 0; i < 50; ++i) {
      const int n = frame * 50 + i;
      text += line("viewer" + std::to_string(n), std::string("!bet ") + buckets[n % 4] + " 100", false);
    }
    server.send(conn, std::move(text));
  }
  pump_until([&] { return game->round.bets.size() == 1000; });
  const double took = seconds_since(start);
  std::printf("burst of 1,000 !bet lines: all accepted after %.3f s (%.0f bets/s); bettors in the state: %s\n", took,
              1000 / took, game->state()["bettors"].dump().c_str());
  std::fflush(stdout);
  // The 1,000 paced replies would take half an hour: leave without waiting for them.
  std::_Exit(0);
}

void settle_five_thousand_winners() {
  Setup s;
  asio::io_context io;
  NoEvents events;
  TimedChat chat;
  KerbcallOptions o;
  o.events = &events;
  o.chat = &chat;
  o.broadcast = [](Json) -> asio::awaitable<void> { co_return; };
  Kerbcall game(io.get_executor(), s.cfg, s.loc, std::move(o));
  asio::co_spawn(io, game.handle_control("open", Json::object()), asio::detached);
  io.run();
  {
    auto batch = game.ledger->batch();
    for (int i = 0; i < 5000; ++i) {
      const std::string user = "viewer" + std::to_string(i);
      game.ledger->ensure(user, user);
      game.ledger->take_stake(user, 100, "win");
      game.round.place(user, user, "win", 100).value();
    }
    batch.commit();
  }
  chat.first.reset();
  const auto start = Clock::now();
  asio::co_spawn(io, game.settle(1, false), asio::detached);
  io.restart();
  io.run();
  const double moved = std::chrono::duration<double>(*chat.first - start).count();
  const double all = seconds_since(start);
  std::printf("settling 5,000 winning bets: money moved after %.1f ms; whole settlement %.1f ms (instant chat)\n",
              moved * 1000, all * 1000);
}

}  // namespace
}  // namespace kerbcall

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  if (which == "settle") {
    kerbcall::settle_five_thousand_winners();
    return 0;
  }
  if (which == "burst") kerbcall::burst_of_bets();
  // Both, each in its own process: the burst leaves its paced replies behind.
  const std::string self = argv[0];
  int rc = std::system((self + " settle").c_str());
  rc |= std::system((self + " burst").c_str());
  return rc == 0 ? 0 : 1;
}
