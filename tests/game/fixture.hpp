#pragma once
// A controller on a real ledger in a temporary folder, with recording fakes for chat,
// external events and the state push.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/game/kerbcall.hpp"

namespace kerbcall::testing {

namespace fs = std::filesystem;

struct FakeChat : ChatSink {
  std::vector<std::string> lines;
  asio::awaitable<void> say(std::string text) override {
    lines.push_back(std::move(text));
    co_return;
  }
};

struct SentEvent {
  std::string name;
  Json payload;
  bool streamerbot_only = false;
};

struct FakeEvents : ExternalEvents {
  std::vector<SentEvent> sent;
  asio::awaitable<void> external_event(std::string name, Json payload) override {
    sent.push_back({std::move(name), std::move(payload), false});
    co_return;
  }
  asio::awaitable<void> streamerbot_event(std::string name, Json payload) override {
    sent.push_back({std::move(name), std::move(payload), true});
    co_return;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : sent) out.push_back(e.name);
    return out;
  }
  const SentEvent* find(const std::string& name) const {
    for (const auto& e : sent)
      if (e.name == name) return &e;
    return nullptr;
  }
};

inline Json example_config() {
  std::ifstream in(fs::path(KERBCALL_SOURCE_DIR) / "config.example.json");
  Json cfg = Json::parse(in);
  cfg["points"]["name"] = "Kerbcoins";
  cfg["points"]["starting"] = 1000;
  return cfg;
}

class Game : public ::testing::Test {
 protected:
  fs::path root;
  paths::Locations loc;
  asio::io_context io;
  FakeChat chat;
  FakeEvents events;
  std::vector<Json> pushes;
  double now = 1'800'000'000.0;
  std::unique_ptr<Kerbcall> game;

  void SetUp() override {
    root = fs::temp_directory_path() / ("kerbcall-game-" + std::to_string(std::random_device{}()));
    loc = paths::compute_locations({false, fs::path(KERBCALL_SOURCE_DIR), {}, {}, root});
    paths::ensure_user_dirs(loc);
  }
  void TearDown() override {
    game.reset();
    fs::remove_all(root);
  }

  // Builds (or rebuilds, on the same ledger file) the controller from `cfg`.
  void start(Json cfg = example_config()) {
    game.reset();
    KerbcallOptions o;
    o.clock = [this] { return now; };
    o.chat = &chat;
    o.events = &events;
    o.broadcast = [this](Json doc) -> asio::awaitable<void> {
      pushes.push_back(std::move(doc));
      co_return;
    };
    game = std::make_unique<Kerbcall>(io.get_executor(), std::move(cfg), loc, std::move(o));
  }

  // Runs one coroutine of the controller to its end; its failure fails the test.
  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) result = std::move(v);
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  void run(asio::awaitable<void> work) {
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
  }

  // A chat line from a viewer (login = display lower-cased).
  void say(const std::string& display, const std::string& text, bool mod = false) {
    std::string login = display;
    for (char& c : login) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    run(game->handle_message(ChatMessage{login, display, text, mod, false}));
  }
  void mod(const std::string& text) { say("Mod", text, true); }
  void event(Json e) { run(game->handle_event(std::move(e))); }

  // The chat lines said since the last call.
  std::vector<std::string> lines() { return std::exchange(chat.lines, {}); }
  std::string last_line() { return chat.lines.empty() ? "" : chat.lines.back(); }
  long long balance(const std::string& user) { return game->ledger->balance(user); }

  // Runs SQL on the ledger file through a second connection (e.g. a trigger that makes
  // some writes fail, as a full disk would).
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(game->settings.database_path.string().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
};

}  // namespace kerbcall::testing
