#pragma once
// Helpers for the service's single event loop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/support/log.hpp"

namespace kerbcall {

namespace asio = boost::asio;

// Starts a coroutine on the executor. A failure is logged on `logger` as `what` followed by
// the failure; cancellation at shutdown is not a failure.
template <class Executor>
void spawn_logged(Executor ex, asio::awaitable<void> work, spdlog::logger& logger, std::string what) {
  asio::co_spawn(std::move(ex), std::move(work), [&logger, what = std::move(what)](std::exception_ptr e) {
    if (e) log::failure(logger, what, e);
  });
}

// Waits for the given time on the current coroutine's executor.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs `fn` on `worker` (another thread) and resumes the calling coroutine on its own executor
// with what `fn` returned, or throws what it threw. Meanwhile the caller's loop goes on; `fn`
// must use nothing that the loop uses.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_on(asio::any_io_executor worker, Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  auto initiate = [](auto handler, asio::any_io_executor worker, asio::any_io_executor caller, Fn fn) {
    // The caller's loop keeps running while the work is away.
    auto back = asio::make_work_guard(caller);
    asio::post(worker, [handler = std::move(handler), back = std::move(back), fn = std::move(fn)]() mutable {
      std::exception_ptr failure;
      std::optional<Result> result;
      try {
        result.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
      asio::any_io_executor caller = back.get_executor();
      asio::post(caller, [handler = std::move(handler), back = std::move(back), failure,
                          result = std::move(result)]() mutable {
        if (failure)
          std::move(handler)(failure, Result{});
        else
          std::move(handler)(nullptr, std::move(*result));
      });
    });
  };
  auto caller = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
      initiate, asio::use_awaitable, std::move(worker), caller, std::move(fn));
}

// An unbounded first-in first-out queue on one event loop. `push` never waits; `pop` waits
// until an item is there. Meant for one consumer at a time.
template <class T>
class Queue {
 public:
  explicit Queue(asio::any_io_executor ex) : wake_(std::move(ex)) {}

  void push(T item) {
    items_.push_back(std::move(item));
    wake_.cancel();
  }

  asio::awaitable<T> pop() {
    while (items_.empty()) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;  // woken by push (operation_aborted) or spuriously: look again
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    T item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

  // The first item, if one is waiting; never waits.
  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::deque<T>& items() const { return items_; }

 private:
  std::deque<T> items_;
  asio::steady_timer wake_;
};

}  // namespace kerbcall
