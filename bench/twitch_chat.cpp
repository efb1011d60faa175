// Chat intake: a burst of 10,000 PRIVMSG lines, in frames of 50, from the in-test TLS chat
// server to a client whose callback only counts. Reported as items (lines) per second.

#include <benchmark/benchmark.h>

#include <boost/asio/bind_cancellation_slot.hpp>

#include "app/twitch_chat/twitch_chat.hpp"
#include "tests/twitch_chat/chat_server.hpp"

namespace {

using namespace kerbcall;
using Clock = std::chrono::steady_clock;

// Must stay a multiple of kPerFrame: 10000 / 50 gives 200 full frames, while a remainder would be
// dropped by the division and the wait for kLines would time out.
constexpr int kLines = 10000;
constexpr int kPerFrame = 50;

template <class Pred>
bool run_until(asio::io_context& io, Pred pred, Clock::duration timeout) {
  auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    // An io_context that ran out of work stays stopped, and run_one_for would then return at once
    // without running later handlers.
    if (io.stopped()) io.restart();
    // The 10 ms cap brings control back to the predicate and the deadline even when no handler is
    // ready.
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

void BM_ChatBurst(benchmark::State& state) {
  std::vector<std::string> frames;
  for (int f = 0; f < kLines / kPerFrame; ++f) {
    std::string frame;
    for (int i = 0; i < kPerFrame; ++i) {
      int n = f * kPerFrame + i;
      frame += "@badges=subscriber/12;color=#1E90FF;display-name=Viewer" + std::to_string(n) +
               ";emotes=;mod=0;room-id=1;subscriber=1;tmi-sent-ts=1766275200000;turbo=0;user-id=" +
               std::to_string(n) + ";user-type= :viewer" + std::to_string(n) + "!viewer" + std::to_string(n) +
               "@viewer" + std::to_string(n) + ".tmi.twitch.tv PRIVMSG #streamer :!bet win 100\r\n";
    }
    frames.push_back(std::move(frame));
  }

  for (auto _ : state) {
    asio::io_context io;
    testing::ChatServer server(io);
    setenv("KERBCALL_TWITCH_URL", server.url().c_str(), 1);
    int counter = 0;
    TwitchChat chat("bot", "token", "streamer", [&counter](std::vector<ChatMessage> frame) {
      counter += static_cast<int>(frame.size());
    });
    asio::cancellation_signal stop;
    asio::co_spawn(io, chat.run(), asio::bind_cancellation_slot(stop.slot(), asio::detached));
    // The clock starts after the server has received four lines, so connecting and logging in stay
    // out of the measured time.
    if (!run_until(
            io, [&] { return !server.conns.empty() && server.conns[0]->lines.size() >= 4; },
            std::chrono::seconds(10))) {
      state.SkipWithError("no login");
      break;
    }
    auto conn = server.conns[0];
    auto start = Clock::now();
    for (const auto& frame : frames) server.send(conn, frame);
    if (!run_until(
            io, [&] { return counter == kLines; }, std::chrono::seconds(60))) {
      state.SkipWithError("lines missing");
      break;
    }
    // UseManualTime reports this value, which leaves out the set-up above and the shutdown below.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());

    // The cancelled coroutine still uses chat and the server, so the context runs on for up to ten
    // seconds to let it finish before these locals are destroyed. restart is needed in case the
    // context has already stopped.
    stop.emit(asio::cancellation_type::terminal);
    server.stop();
    io.restart();
    io.run_for(std::chrono::seconds(10));
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BM_ChatBurst)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
