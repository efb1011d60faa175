#include "app/twitch_chat/chat_sender.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/support/log.hpp"

namespace kerbcall {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

ChatSender::ChatSender(asio::any_io_executor executor, ChatSink& link, ChatSenderOptions options)
    : link_(link), options_(options), wake_(std::move(executor)) {}

void ChatSender::push(Line line) {
  queue_.push_back(std::move(line));
  wake_.cancel();
}

void ChatSender::say(std::string text) {
  push(Line{std::move(text), std::nullopt, Clock::now()});
}

void ChatSender::reply(std::string text) {
  say(std::move(text));
}

void ChatSender::confirm(std::string text, std::string short_form) {
  push(Line{std::move(text), std::move(short_form), Clock::now()});
}

void ChatSender::drop_stale(Clock::time_point now) {
  std::size_t dropped = 0;
  while (!queue_.empty() && now - queue_.front().queued_at > options_.max_wait) {
    queue_.pop_front();
    ++dropped;
  }
  if (dropped > 0)
    log::twitch().warn("dropped {} chat line(s) that waited more than {} s for the chat connection", dropped,
                       std::chrono::duration_cast<std::chrono::seconds>(options_.max_wait).count());
}

void ChatSender::drop_old_confirmations(Clock::time_point now) {
  while (!queue_.empty() && queue_.front().short_form &&
         now - queue_.front().queued_at > options_.confirmation_max_age) {
    queue_.pop_front();
    ++dropped_unreported_;
    ++dropped_total_;
  }
}

void ChatSender::report_dropped() {
  if (dropped_unreported_ == 0) return;
  log::twitch().info("chat is busy: {} bet and cash-out confirmation(s) not sent within a minute, skipped",
                     dropped_unreported_);
  dropped_unreported_ = 0;
}

std::pair<std::string, std::size_t> ChatSender::next_message() const {
  const Line& head = queue_.front();
  if (!head.short_form || queue_.size() <= options_.merge_after) return {head.text, 1};
  std::string text = *head.short_form;
  std::size_t length = code_points(text), taken = 1;
  for (; taken < queue_.size(); ++taken) {
    const Line& next = queue_[taken];
    if (!next.short_form) break;
    const std::size_t more = 3 + code_points(*next.short_form);
    if (length + more > options_.max_length) break;
    text += " | " + *next.short_form;
    length += more;
  }
  if (taken == 1) return {head.text, 1};
  return {std::move(text), taken};
}

asio::awaitable<void> ChatSender::pause(Clock::duration d) {
  wake_.expires_after(d);
  auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // woken early by a new line, or the time is up
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> ChatSender::run() {
  bool waited_for_connection = false;
  for (;;) {
    if (queue_.empty()) {
      report_dropped();
      co_await pause(std::chrono::hours(24));
      continue;
    }
    if (!link_.connected()) {
      waited_for_connection = true;
      co_await pause(options_.connection_poll);
      continue;
    }
    const auto now = Clock::now();
    if (waited_for_connection) {
      waited_for_connection = false;
      drop_stale(now);
      continue;
    }
    if (sent_once_ && now - last_send_ < options_.spacing) {
      co_await pause(options_.spacing - (now - last_send_));
      continue;
    }
    drop_old_confirmations(now);
    if (queue_.empty()) continue;
    auto [text, count] = next_message();
    bool sent = true;
    try {
      co_await link_.say(text);
    } catch (const std::exception& e) {
      // The connection ended under the write: the line waits for the next one.
      log::twitch().debug("chat line not sent: {}", e.what());
      sent = false;
    }
    if (!sent) {
      waited_for_connection = true;
      co_await pause(options_.connection_poll);
      continue;
    }
    last_send_ = Clock::now();
    sent_once_ = true;
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
  }
}

}  // namespace kerbcall
