// Overlay server figures for the real game, all on loopback and bounded in time:
//   1. GET /api/state requests per second over keep-alive connections, served by the real
//      game service (its ledger holding 100,000 viewers, both markets open with bets), beside
//      Debian's nginx serving the same bytes as a static file (same client, same run), and
//      the ratio of the two;
//   2. one change pushed to 200 and to 500 WebSocket clients, and to one: the time from the
//      POST of a control command that changes the board overlay until the last client has the
//      frame, and the server's CPU time per change (the command, the build, the sends); beside
//      it, in turns, a plain write loop on one thread (each POST answered after the same bytes
//      were written to every client with blocking writes), and the ratio of the two;
//   3. the cost of the state document in-process: a fresh build and encoding (what every
//      request and push paid before), a request between two changes, a build after a change;
//   4. the server's peak resident memory over the whole run.
// The service runs in a child process as in production (its loop on one thread); nginx runs with one
// worker from a configuration in a temporary folder and is stopped at the end.
//
//   build/bench_server [seconds per load phase, default 3]

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/game/engine.hpp"
#include "app/game/game.hpp"
#include "app/paths/locations.hpp"
#include "app/support/log.hpp"
#include "bench/nginx.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 16;
constexpr int kClientThreads = 2;
constexpr int kPushes = 20;
constexpr int kPushRounds = 3;  // each client count: the service and the plain loop in turns

constexpr int kViewers = 100'000;
// Keep this a multiple of 50, the step of the loop in prepare_ledger: 2,000 bets make 40 chat
// frames, while 2,010 would make 41 and place 2,050 bets.
constexpr int kRaceBets = 2'000;
// Incident bets come from the first of the race bettors, inside the same loop, so this cannot
// usefully exceed kRaceBets.
constexpr int kIncidentBets = 500;

struct NullOutbox : kerbcall::Outbox {
  void say(std::string) override {}
  void confirm(std::string, std::string) override {}
  void reply(std::string) override {}
  void event(std::string, kerbcall::Json) override {}
  void streamerbot(std::string, kerbcall::Json) override {}
  void state_changed() override {}
  void simulate(kerbcall::Json) override {}
};

// Starts from the example configuration, so the settings not replaced here are those the example
// ships with. Parsing throws when the example cannot be read.
json service_config(unsigned short port) {
  std::ifstream in(fs::path(KERBCALL_SOURCE_DIR) / "config.example.json");
  json cfg = json::parse(in);
  // The whole object is replaced, not merged: other keys the example has under it are dropped. The
  // same holds for the server object below.
  cfg["twitch"] = json{{"bot_username", ""}, {"oauth_token", ""}, {"channel", ""}};  // no chat
  cfg["server"] = json{{"host", "127.0.0.1"}, {"port", port}};
  return cfg;
}

// The names must match those prepare_ledger gives to ensure, or the bets would come from viewers
// other than the prepared ones.
kerbcall::ChatMessage viewer_line(int n, const std::string& text) {
  const std::string user = "viewer_" + std::to_string(n);
  return kerbcall::ChatMessage{user, "Viewer_" + std::to_string(n), text, false, false};
}

// The ledger as a busy channel leaves it: 100,000 viewers with spread balances, a race open
// with bets in both markets, the track and the streamer's car known.
void prepare_ledger(const kerbcall::paths::Locations& loc, const json& cfg) {
  const kerbcall::ServiceSettings settings = kerbcall::settings_from_config(cfg, loc.data_dir);
  // Local on purpose, like the engine below: both are gone when this function returns, so nothing
  // here still holds the database when build_cost and the server process open it. The engine
  // refers to the ledger and so is declared after it.
  kerbcall::Ledger ledger(settings.database_path, settings.starting_points);
  {
    // One batch, so the 100,000 viewers and their grants share a single commit; the block ends the
    // batch before the engine starts using the ledger.
    auto batch = ledger.batch();
    for (int n = 0; n < kViewers; ++n) {
      const std::string user = "viewer_" + std::to_string(n);
      ledger.ensure(user, "Viewer_" + std::to_string(n));
      // Spreads the grants without a random source, so each run gets the same balances: viewer 1
      // gets 7,919, viewer 32 gets 253,408 % 250,000 = 3,408. As 7,919 and 250,000 share no
      // factor, no two of the 100,000 viewers get the same grant.
      ledger.adjust(user, (static_cast<long long>(n) * 7919) % 250'000, "grant", "bench");
    }
    batch.commit();
  }
  kerbcall::Engine engine(settings, ledger, kerbcall::system_unix_now);
  NullOutbox out;
  // The session comes first, because the bets below need the markets of a race to go into.
  engine.apply(kerbcall::TelemetryEvent{json{{"type", "session"},
                                             {"track", "Okayama International Circuit"},
                                             {"kind", "race"},
                                             {"field_size", 24}}},
               out);
  const char* race[] = {"win", "top5", "finish", "dnf"};
  const char* incidents[] = {"clean", "low", "medium", "high"};
  // Fifty bettors go into each frame, so the engine takes the bets in groups, not one by one.
  for (int first = 0; first < kRaceBets; first += 50) {
    kerbcall::ChatFrame frame;
    for (int n = first; n < first + 50; ++n) {
      // The bucket follows n % 4 and the stake grows with n: viewer 6 sends "!bet finish 106",
      // viewer 1,999 sends "!bet dnf 2099". Each of the four buckets gets 500 bets.
      frame.messages.push_back(
          viewer_line(n, std::string("!bet ") + race[n % 4] + " " + std::to_string(100 + n)));
      // True for the first ten frames only, which therefore hold 100 messages each; viewer 6 also
      // sends "!ibet medium 50".
      if (n < kIncidentBets)
        frame.messages.push_back(viewer_line(n, std::string("!ibet ") + incidents[n % 4] + " 50"));
    }
    engine.apply(frame, out);
  }
  engine.apply(kerbcall::TelemetryEvent{json{{"type", "position"}, {"position", 7}}}, out);
  engine.apply(kerbcall::TelemetryEvent{json{{"type", "incidents"}, {"incidents", 2}}}, out);
}

// ---- the server process ----

[[noreturn]] void run_server_child(const kerbcall::paths::Locations& loc, const json& cfg,
                                   const fs::path& log) {
  // The service's log goes to a file, as when the control center reads the service.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // If the log file could not be opened, the service keeps writing to the stderr it shares with
  // the benchmark.
  if (log_fd >= 0) ::dup2(log_fd, STDERR_FILENO);
  ::unsetenv("KERBCALL_IRSDK_FILE");  // no simulator
  // The parent lowered its logging to warnings before the fork and the child inherited that; this
  // brings back the info lines, so their cost is part of the figures.
  kerbcall::log::kerbcall().set_level(spdlog::level::info);
  asio::io_context io;
  kerbcall::Game game(io.get_executor(), cfg, loc);
  // An exception from the game ends the loop and with it the process, which the parent then
  // notices as failed connections.
  asio::co_spawn(io, game.run(), [&io](std::exception_ptr e) {
    if (e) io.stop();
  });
  // The parent ends the service with SIGTERM; stopping the loop lets run() return and the process
  // exit by itself.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](auto, int) { io.stop(); });
  io.run();
  // Leaves without destructors or exit handlers. Returning instead would carry the child on into
  // main's own code, which starts nginx and deletes the shared folder.
  std::_Exit(0);
}

// ---- the reference: a plain WebSocket write loop ----

using PlainClients = std::vector<std::unique_ptr<websocket::stream<tcp::socket>>>;

// One connection to the plain loop: an upgrade is accepted and sent `frame` once; every other
// request is answered after `frame` has been written to every client, one blocking write each.
asio::awaitable<void> plain_connection(tcp::socket socket, const std::string* frame, PlainClients* clients) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    co_await http::async_read(socket, buffer, req, asio::use_awaitable);
    if (websocket::is_upgrade(req)) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
      co_await ws->async_accept(req, asio::use_awaitable);
      ws->text(true);
      ws->write(asio::buffer(*frame));
      clients->push_back(std::move(ws));
      co_return;
    }
    for (auto& ws : *clients) {
      beast::error_code ignored;
      ws->write(asio::buffer(*frame), ignored);
    }
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = R"({"ok":true})";
    res.prepare_payload();
    co_await http::async_write(socket, res, asio::use_awaitable);
  }
}

asio::awaitable<void> plain_acceptor(tcp::acceptor* acceptor, const std::string* frame,
                                     PlainClients* clients) {
  for (;;) {
    tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor->get_executor(), plain_connection(std::move(socket), frame, clients),
                   asio::detached);
  }
}

[[noreturn]] void run_plain_child(unsigned short port, const std::string& frame) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  PlainClients clients;
  asio::co_spawn(io, plain_acceptor(&acceptor, &frame, &clients), asio::detached);
  io.run();
  std::_Exit(0);
}

// The CPU time the child's threads have had so far, in milliseconds: the loop, the game's own
// thread and the ledger's checkpoints.
double cpu_ms(pid_t pid) {
  unsigned long long on_cpu_ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) on_cpu_ns += ns;
  }
  return static_cast<double>(on_cpu_ns) / 1e6;
}

// One blocking GET on a connection of its own. main uses the body twice: as the file nginx serves
// and as the size the load clients expect.
std::string fetch(unsigned short port, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  if (res.result_int() != 200)
    throw std::runtime_error(target + " answered " + std::to_string(res.result_int()));
  return res.body();
}

// ---- the load ----

asio::awaitable<void> keep_alive_client(unsigned short port, std::string target, std::size_t expected_size,
                                        Clock::time_point end, std::shared_ptr<std::atomic<long>> done) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::use_awaitable);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.keep_alive(true);
  // Kept across rounds, since a read may take in bytes beyond the current response and the next
  // read must find them.
  beast::flat_buffer buffer;
  // The deadline is checked only between requests. One already sent at the deadline is still
  // completed and counted, which the caller allows for by dividing by the time really elapsed.
  while (Clock::now() < end) {
    co_await http::async_write(stream, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    const std::size_t size = res.body().size();
    // The size may differ by 16 bytes either way: with 5,000 expected, 4,984 to 5,016 pass. Adding
    // 16 on the left avoids an unsigned subtraction that would wrap for small sizes. A response
    // that closes the connection also fails, as the loop reuses it.
    if (res.result_int() != 200 || size + 16 < expected_size || size > expected_size + 16 ||
        !res.keep_alive()) {
      // Ends this connection alone; the exception reaches the co_spawn handler in
      // requests_per_second, and the others run on until the deadline.
      throw std::runtime_error("unexpected answer from " + target);
    }
    // Relaxed order is enough for a plain count: the total is read after the threads are joined,
    // and the join makes every increment visible.
    done->fetch_add(1, std::memory_order_relaxed);
  }
}

double requests_per_second(unsigned short port, const std::string& target, std::size_t expected_size,
                           double seconds) {
  auto done = std::make_shared<std::atomic<long>>(0);
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  std::atomic<bool> failed = false;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      // Thread 0 takes connections 0, 2, ... 14 and thread 1 takes 1, 3, ... 15, each on its own
      // io_context, so no connection is shared between threads.
      for (int c = t; c < kConnections; c += kClientThreads) {
        asio::co_spawn(io, keep_alive_client(port, target, expected_size, end, done),
                       [&](std::exception_ptr e) {
                         if (e) failed = true;
                       });
      }
      io.run();
    });
  }
  for (auto& t : threads) t.join();
  // Taken after the joins, so it includes connecting and the last answers: 30,000 requests in a 3
  // s phase that took 3.01 s count as about 9,967 per second.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Checked only after the joins: throwing while a thread is still joinable would terminate the
  // program.
  if (failed) throw std::runtime_error("a load connection failed on " + target);
  return static_cast<double>(done->load()) / elapsed;
}

// Shared by push_driver and its readers, all on one io_context run by one thread, so `last` and
// `sockets` need no lock. Each coroutine holds the shared_ptr, which keeps the sockets alive while
// a reader uses its raw pointer.
struct PushRun {
  std::atomic<int> received{0};
  Clock::time_point last{};
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> sockets;
  std::vector<double> latencies_ms;
  pid_t server_pid = 0;
  int clients = 0;
  double cpu_ms = 0;  // the server's CPU time over every change
};

asio::awaitable<void> ws_reader(websocket::stream<beast::tcp_stream>* ws, std::shared_ptr<PushRun> run) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // Closing the socket is the normal way to end a reader; the error is taken as a value so that
    // it does not throw.
    if (ec) co_return;
    buffer.consume(buffer.size());
    // No suspension lies between this and the count, so once the driver sees the full count,
    // `last` is already the time of the frame that completed it.
    run->last = Clock::now();
    ++run->received;
  }
}

asio::awaitable<void> push_driver(unsigned short port, std::shared_ptr<PushRun> run) {
  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  // Clients connect one after another, and each takes its initial state frame here. Left unread,
  // those frames would be counted by ws_reader as the first change.
  for (int i = 0; i < run->clients; ++i) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ex);
    co_await beast::get_lowest_layer(*ws).async_connect(server, asio::use_awaitable);
    co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), "/ws", asio::use_awaitable);
    beast::flat_buffer first;
    co_await ws->async_read(first, asio::use_awaitable);  // the state on connect
    run->sockets.push_back(std::move(ws));
  }
  for (auto& ws : run->sockets) asio::co_spawn(ex, ws_reader(ws.get(), run), asio::detached);

  // One keep-alive connection carries all the commands, so no latency includes a connect.
  beast::tcp_stream control(ex);
  co_await control.async_connect(server, asio::use_awaitable);
  beast::flat_buffer buffer;
  asio::steady_timer tick(ex);
  for (int k = 0; k < kPushes; ++k) {
    // Reset before the command is sent: frames can arrive before its HTTP answer does, and a later
    // reset would lose them.
    run->received = 0;
    http::request<http::string_body> req{http::verb::post, "/api/command", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.body() = k % 2 == 0 ? R"({"command":"hide_board"})" : R"({"command":"show_board"})";
    req.prepare_payload();
    const double cpu_before = cpu_ms(run->server_pid);
    // Taken after the CPU reading, so that opening and reading the /proc file does not count as
    // latency.
    const auto start = Clock::now();
    co_await http::async_write(control, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(control, buffer, res, asio::use_awaitable);
    if (res.result_int() != 200)
      throw std::runtime_error("the command answered " + std::to_string(res.result_int()));
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    // The wait must suspend: the readers run on this same thread and progress only while the
    // driver is waiting. The 1 ms step does not coarsen the result, because the latency comes from
    // the readers' own time stamp.
    while (run->received < run->clients && Clock::now() < give_up) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    if (run->received < run->clients)
      throw std::runtime_error("change " + std::to_string(k) + " reached " +
                               std::to_string(run->received.load()) + " of the clients");
    // A last frame at 4.2 ms that the loop notices at 5 ms is recorded as 4.2 ms.
    run->latencies_ms.push_back(std::chrono::duration<double, std::milli>(run->last - start).count());
    run->cpu_ms += cpu_ms(run->server_pid) - cpu_before;
  }
  // Drops the TCP connections without a WebSocket close handshake; the readers' pending reads fail
  // and they return.
  for (auto& ws : run->sockets) beast::get_lowest_layer(*ws).close();
}

// ---- nginx ----

bool wait_listening(unsigned short port) {
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Takes a copy, so sorting leaves the caller's order alone. For an even count it gives the upper
// of the two middle values: the 11th smallest of 20.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The in-process cost of the state document: a fresh build with its encoding.
void build_cost(const kerbcall::paths::Locations& loc, const json& cfg) {
  const kerbcall::ServiceSettings settings = kerbcall::settings_from_config(cfg, loc.data_dir);
  kerbcall::Ledger ledger(settings.database_path, settings.starting_points);
  kerbcall::Engine engine(settings, ledger, kerbcall::system_unix_now);
  constexpr int rounds = 2000;
  // Adding up the sizes keeps the results in use, so the timed work is not optimized away. The
  // average is printed before the later loops add to it.
  std::size_t bytes = 0;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) bytes += engine.state().dump().size();  // as every request did
  const double fresh_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  std::printf("state document built and encoded afresh:  %10.1f us (%zu bytes)\n", fresh_us, bytes / rounds);

  // What the server asks for between two changes: the same encoded object.
  constexpr int asks = 1'000'000;
  // Encodes the document once before the clock starts, so the loop measures only repeated
  // requests.
  engine.state_text();
  start = Clock::now();
  for (int i = 0; i < asks; ++i) bytes += engine.state_text()->text.size();
  const double cached_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / asks;
  // After an input (the points-session check, which changes nothing): built and encoded once.
  NullOutbox out;
  start = Clock::now();
  // Times the ticks alone. The next loop does the same ticks plus the document, and the difference
  // is the document's share: 50 us minus 10 us would print as 40 us.
  for (int i = 0; i < rounds; ++i) engine.apply(kerbcall::SessionTick{}, out);
  const double tick_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    engine.apply(kerbcall::SessionTick{}, out);
    bytes += engine.state_text()->text.size();
  }
  const double rebuilt_us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds - tick_us;
  std::printf("state document between two changes:      %10.3f us (the same object)\n", cached_ns / 1000);
  std::printf("state document after a change:           %10.1f us (one ledger read, encoded once)\n",
              rebuilt_us);
}

struct PushFigures {
  double median_ms = 0, worst_ms = 0;  // from the POST until the last client has the frame
  double cpu_ms = 0;                   // the server's CPU time a change
};

// kPushes changes, each pushed to `clients` WebSocket clients of the server at `port`.
PushFigures push_phase(unsigned short port, pid_t server_pid, int clients) {
  asio::io_context io;
  auto run = std::make_shared<PushRun>();
  bool push_failed = false;
  run->server_pid = server_pid;
  run->clients = clients;
  // The readers end once the driver closes their sockets, and then io.run() returns.
  asio::co_spawn(io, push_driver(port, run), [&](std::exception_ptr e) {
    if (!e) return;
    push_failed = true;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "push phase: %s\n", failure.what());
    }
    for (auto& ws : run->sockets) beast::get_lowest_layer(*ws).close();
  });
  io.run();
  if (push_failed) throw std::runtime_error("push phase failed");
  return {median(run->latencies_ms), *std::max_element(run->latencies_ms.begin(), run->latencies_ms.end()),
          run->cpu_ms / kPushes};
}

std::string spread(std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  char text[128];
  std::snprintf(text, sizeof text, " min %.3f, median %.3f, max %.3f %s", v.front(), v[v.size() / 2],
                v.back(), unit);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0 || seconds > 30) {
    std::fprintf(stderr, "seconds per phase: between 0 and 30\n");
    return 2;
  }
  ::alarm(static_cast<unsigned>(seconds * 4 + 180));  // never hang the machine

  char pattern[] = "/tmp/kerbcall_bench_XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const fs::path dir = pattern;
  ::chmod(dir.c_str(), 0755);  // nginx's worker reads the file as an unprivileged user
  fs::create_directories(dir / "www");
  const auto loc =
      kerbcall::paths::compute_locations({false, fs::path(KERBCALL_SOURCE_DIR), {}, {}, dir / "user"});
  kerbcall::paths::ensure_user_dirs(loc);
  const unsigned short server_port = kerbcall::bench::free_port();
  const json cfg = service_config(server_port);

  kerbcall::log::kerbcall().set_level(spdlog::level::warn);  // the preparation's market lines
  const auto prepare_start = Clock::now();
  prepare_ledger(loc, cfg);
  std::printf("ledger: %d viewers, %d race and %d incident bets open (prepared in %.1f s)\n", kViewers,
              kRaceBets, kIncidentBets, std::chrono::duration<double>(Clock::now() - prepare_start).count());
  build_cost(loc, cfg);
  std::fflush(stdout);

  pid_t server_pid = ::fork();
  if (server_pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    run_server_child(loc, cfg, dir / "server.log");
  }
  if (!wait_listening(server_port)) {
    std::fprintf(stderr, "the service did not start (see %s/server.log)\n", dir.c_str());
    ::kill(server_pid, SIGTERM);
    return 1;
  }

  int status = 0;
  pid_t nginx_pid = -1;
  try {
    const std::string bytes = fetch(server_port, "/api/state");
    std::ofstream(dir / "www" / "state.json", std::ios::binary) << bytes;
    ::chmod((dir / "www").c_str(), 0755);
    ::chmod((dir / "www" / "state.json").c_str(), 0644);
    const unsigned short nginx_port = kerbcall::bench::free_port();
    nginx_pid = kerbcall::bench::start_nginx(dir, nginx_port);
    const bool nginx_up = wait_listening(nginx_port);

    const double ours = requests_per_second(server_port, "/api/state", bytes.size(), seconds);
    std::printf("state document: %zu bytes, %d keep-alive connections, %d client threads, %.1f s per phase\n",
                bytes.size(), kConnections, kClientThreads, seconds);
    std::printf("/api/state (kerbcall, one loop thread):  %10.0f requests/s\n", ours);
    if (nginx_up) {
      const double theirs = requests_per_second(nginx_port, "/state.json", bytes.size(), seconds);
      std::printf("/state.json (nginx, one worker, static): %10.0f requests/s\n", theirs);
      std::printf("ratio kerbcall / nginx:                  %10.2f\n", ours / theirs);
    } else {
      std::printf("nginx did not start (see %s/error.log); no ratio\n", dir.c_str());
      status = 1;
    }

    for (const int clients : {200, 500}) {
      std::vector<double> ours_ms, plain_ms, ours_cpu, plain_cpu, ratio_ms, ratio_cpu;
      for (int round = 0; round < kPushRounds; ++round) {
        const PushFigures ours_run = push_phase(server_port, server_pid, clients);
        const unsigned short plain_port = kerbcall::bench::free_port();
        const pid_t plain_pid = ::fork();
        if (plain_pid == 0) {
          ::prctl(PR_SET_PDEATHSIG, SIGTERM);
          run_plain_child(plain_port, bytes);
        }
        PushFigures plain_run{};
        try {
          if (!wait_listening(plain_port)) throw std::runtime_error("the plain write loop did not start");
          plain_run = push_phase(plain_port, plain_pid, clients);
        } catch (...) {
          ::kill(plain_pid, SIGKILL);
          ::waitpid(plain_pid, nullptr, 0);
          throw;
        }
        ::kill(plain_pid, SIGKILL);
        ::waitpid(plain_pid, nullptr, 0);
        ours_ms.push_back(ours_run.median_ms);
        plain_ms.push_back(plain_run.median_ms);
        ours_cpu.push_back(ours_run.cpu_ms);
        plain_cpu.push_back(plain_run.cpu_ms);
        ratio_ms.push_back(ours_run.median_ms / plain_run.median_ms);
        ratio_cpu.push_back(ours_run.cpu_ms / plain_run.cpu_ms);
      }
      std::printf(
          "one change pushed to %d WebSocket clients, %d changes a round, %d rounds (min/median/max):\n",
          clients, kPushes, kPushRounds);
      std::printf("  last client has it, kerbcall:   %s\n", spread(ours_ms, "ms").c_str());
      std::printf("  last client has it, plain loop: %s\n", spread(plain_ms, "ms").c_str());
      std::printf("  server CPU a change, kerbcall:  %s\n", spread(ours_cpu, "ms").c_str());
      std::printf("  server CPU a change, plain loop:%s\n", spread(plain_cpu, "ms").c_str());
      std::printf("  kerbcall / plain, time:         %s\n", spread(ratio_ms, "x").c_str());
      std::printf("  kerbcall / plain, CPU:          %s\n", spread(ratio_cpu, "x").c_str());
    }
    const PushFigures one = push_phase(server_port, server_pid, 1);
    std::printf(
        "one change pushed to   1 WebSocket client: median %.2f ms, worst %.2f ms over %d changes;"
        " server CPU %.3f ms a change\n",
        one.median_ms, one.worst_ms, kPushes, one.cpu_ms);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }

  if (nginx_pid > 0) {
    ::kill(nginx_pid, SIGQUIT);
    ::waitpid(nginx_pid, nullptr, 0);
  }
  ::kill(server_pid, SIGTERM);
  int child_status = 0;
  struct rusage usage {};
  ::wait4(server_pid, &child_status, 0, &usage);
  std::printf("server peak memory (max RSS):            %10.1f MB\n", usage.ru_maxrss / 1024.0);
  fs::remove_all(dir);
  return status;
}
