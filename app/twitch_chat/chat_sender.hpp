#pragma once
// The outbound chat queue: every line the game says waits here and goes out in the order it
// was said, one at a time, spaced for Twitch's rate limit.
//
// - Lines wait for a connection; after a wait for one, lines older than `max_wait` are dropped
//   (one warning for all of them).
// - A bet or cash-out confirmation carries a short form of itself. When more than
//   `merge_after` lines wait, consecutive confirmations at the head of the queue go out as one
//   line of their short forms, up to the chat's length limit. Confirmations older than
//   `confirmation_max_age` are not sent at all; how many is logged in one line once the
//   backlog clears. Every other line is always sent whole and in its place.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "app/twitch_chat/twitch_chat.hpp"

namespace kerbcall {

struct ChatSenderOptions {
  std::chrono::steady_clock::duration spacing = std::chrono::milliseconds(1600);
  std::chrono::steady_clock::duration max_wait = std::chrono::seconds(30);
  std::chrono::steady_clock::duration confirmation_max_age = std::chrono::seconds(60);
  std::size_t merge_after = 4;
  std::size_t max_length = 480;  // characters (UTF-8 code points) of one chat message
  // How often a sender without a connection looks again.
  std::chrono::steady_clock::duration connection_poll = std::chrono::milliseconds(50);
};

class ChatSender {
 public:
  ChatSender(asio::any_io_executor executor, ChatSink& link, ChatSenderOptions options = {});

  ChatSender(const ChatSender&) = delete;
  ChatSender& operator=(const ChatSender&) = delete;

  // Queues a line that is always sent whole.
  void say(std::string text);
  // Queues a confirmation: `text` when it goes out alone, `short_form` inside a merged line.
  void confirm(std::string text, std::string short_form);
  // Queues a reply to one viewer's command.
  void reply(std::string text);

  // Sends what waits, forever; returns only when cancelled.
  asio::awaitable<void> run();

  std::size_t waiting() const { return queue_.size(); }
  // Confirmations not sent because they were too old, since the start.
  std::size_t dropped_confirmations() const { return dropped_total_; }

 private:
  struct Line {
    std::string text;
    std::optional<std::string> short_form;  // set for a confirmation
    std::chrono::steady_clock::time_point queued_at;
  };

  void push(Line line);
  void drop_stale(std::chrono::steady_clock::time_point now);
  void drop_old_confirmations(std::chrono::steady_clock::time_point now);
  void report_dropped();
  // The next message and how many queued lines it sends.
  std::pair<std::string, std::size_t> next_message() const;
  asio::awaitable<void> pause(std::chrono::steady_clock::duration d);

  ChatSink& link_;
  ChatSenderOptions options_;
  std::deque<Line> queue_;
  asio::steady_timer wake_;
  std::chrono::steady_clock::time_point last_send_{};
  bool sent_once_ = false;
  std::size_t dropped_unreported_ = 0;
  std::size_t dropped_total_ = 0;
};

}  // namespace kerbcall
