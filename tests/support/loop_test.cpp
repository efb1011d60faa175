/*
 * One coroutine pops five values while the test pushes them in two batches between runs of the
 * event loop, checking that the consumer suspends on an empty queue and still receives everything
 * in push order.
 */
#include "app/support/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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

}  // namespace
}  // namespace kerbcall
