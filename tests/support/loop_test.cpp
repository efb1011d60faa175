#include "app/support/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kerbcall {
namespace {

TEST(Queue, ConsumerGetsItemsInOrderAndProducersNeverWait) {
  asio::io_context io;
  Queue<int> queue(io.get_executor());
  std::vector<int> got;
  asio::co_spawn(
      io,
      [](Queue<int>& q, std::vector<int>& out) -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) out.push_back(co_await q.pop());
      }(queue, got),
      asio::detached);
  // Nothing has been pushed, so the consumer must now be suspended in its first pop.
  io.poll();
  EXPECT_TRUE(got.empty());
  for (int i = 0; i < 3; ++i) queue.push(i);  // several before the consumer runs again
  io.poll();
  queue.push(3);
  queue.push(4);
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(queue.empty());
}

// The loop goes on while the work is away: the work below ends only once the loop has run the
// handler queued behind the caller (were the loop held, neither would ever end), and the caller
// resumes on the loop's own thread with what the work returned or threw.
TEST(RunOn, TheLoopGoesOnWhileTheWorkRunsElsewhere) {
  asio::io_context io;
  asio::thread_pool worker(1);
  std::promise<void> loop_ran;
  std::shared_future<void> loop_ran_seen = loop_ran.get_future().share();
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [](asio::any_io_executor worker, std::shared_future<void> loop_ran_seen, std::thread::id loop_thread,
         std::vector<std::string>& got) -> asio::awaitable<void> {
        auto work = [loop_ran_seen] {
          loop_ran_seen.wait();
          return std::string("done elsewhere");
        };
        got.push_back(co_await run_on(worker, std::move(work)));
        got.push_back(std::this_thread::get_id() == loop_thread ? "back on the loop" : "on another thread");
        auto failing = []() -> int { throw std::runtime_error("the work failed"); };
        try {
          co_await run_on(worker, std::move(failing));
          got.push_back("no failure");
        } catch (const std::runtime_error& e) {
          got.push_back(e.what());
        }
      }(worker.get_executor(), loop_ran_seen, loop_thread, got),
      asio::detached);
  asio::post(io, [&] { loop_ran.set_value(); });
  io.run();
  worker.join();
  EXPECT_EQ(got, (std::vector<std::string>{"done elsewhere", "back on the loop", "the work failed"}));
}

}  // namespace
}  // namespace kerbcall
