#pragma once
// A lock for coroutines on one event loop: waiters are served in the order they asked.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>

namespace kerbcall {

namespace asio = boost::asio;

class AsyncLock {
 public:
  // Releases the lock when it goes out of scope.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }

   private:
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the lock. A cancelled waiter leaves the line and fails with operation_aborted.
  asio::awaitable<Guard> lock();

  bool locked() const { return held_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter;
  void unlock();

  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kerbcall
