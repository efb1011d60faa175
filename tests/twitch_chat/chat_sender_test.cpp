#include "app/twitch_chat/chat_sender.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/twitch_chat/test_tls.hpp"

namespace kerbcall {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LogCapture;

struct FakeLink : ChatSink {
  bool up = true;
  bool fail_next = false;
  std::vector<std::string> sent;
  std::vector<Clock::time_point> at;
  asio::awaitable<void> say(std::string text) override {
    if (fail_next) {
      fail_next = false;
      throw std::runtime_error("connection closed");
    }
    sent.push_back(std::move(text));
    at.push_back(Clock::now());
    co_return;
  }
  bool connected() const override { return up; }
};

class Sender : public ::testing::Test {
 protected:
  void start(ChatSenderOptions o) {
    sender = std::make_unique<ChatSender>(io.get_executor(), link, o);
    asio::co_spawn(io, sender->run(), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  }
  void TearDown() override {
    stop.emit(asio::cancellation_type::terminal);
    io.run_for(50ms);
  }
  void run_for(Clock::duration d) { io.run_for(d); }
  static ChatSenderOptions fast() {
    ChatSenderOptions o;
    o.spacing = 30ms;
    o.connection_poll = 5ms;
    return o;
  }
  LogCapture logs;
  asio::io_context io;
  FakeLink link;
  asio::cancellation_signal stop;
  std::unique_ptr<ChatSender> sender;
};

TEST_F(Sender, LinesLeaveInOrderAndSpaced) {
  start(fast());
  for (const char* l : {"one", "two", "three"}) sender->say(l);
  run_for(200ms);
  ASSERT_EQ(link.sent, (std::vector<std::string>{"one", "two", "three"}));
  for (std::size_t i = 1; i < link.at.size(); ++i) EXPECT_GE(link.at[i] - link.at[i - 1], 30ms);
}

TEST_F(Sender, LinesWaitForAConnectionAndStaleOnesAreDroppedWithOneWarning) {
  ChatSenderOptions o = fast();
  o.max_wait = 100ms;
  start(o);
  link.up = false;
  sender->say("old one");
  sender->say("old two");
  run_for(150ms);
  sender->say("fresh");
  link.up = true;
  run_for(100ms);
  EXPECT_EQ(link.sent, (std::vector<std::string>{"fresh"}));
  EXPECT_EQ(logs.matching("dropped 2 chat line(s) that waited more than").size(), 1u);

  link.fail_next = true;  // the connection ends under a write: the line goes out later
  sender->say("retried");
  run_for(100ms);
  EXPECT_EQ(link.sent.back(), "retried");
}

TEST_F(Sender, ABacklogMergesConfirmationsButNeverAnnouncements) {
  ChatSenderOptions o = fast();
  o.merge_after = 2;
  o.max_length = 40;
  start(o);
  link.up = false;  // let a backlog build up
  sender->say("BOOK OPEN");
  for (const char* v : {"@A 10 on win", "@B 20 on dnf", "@C 30 on top5", "@D 40 on win"})
    sender->confirm(std::string(v) + " (the whole confirmation)", v);
  sender->say("LOCKED");
  sender->confirm("@E alone", "@E");
  link.up = true;
  run_for(300ms);
  // Each merged line stays within 40 characters; the last one waits alone, so it goes whole.
  EXPECT_EQ(link.sent, (std::vector<std::string>{"BOOK OPEN", "@A 10 on win | @B 20 on dnf",
                                                 "@C 30 on top5 | @D 40 on win", "LOCKED", "@E alone"}));
}

TEST_F(Sender, ConfirmationsTooOldToMatterAreSkippedAndCountedOnce) {
  ChatSenderOptions o = fast();
  o.confirmation_max_age = 50ms;
  o.max_wait = 10s;
  start(o);
  link.up = false;
  sender->confirm("@A late", "@A");
  sender->say("RESULT");
  sender->confirm("@B late", "@B");
  run_for(100ms);
  link.up = true;
  run_for(200ms);
  EXPECT_EQ(link.sent, (std::vector<std::string>{"RESULT"}));
  EXPECT_EQ(sender->dropped_confirmations(), 2u);
  EXPECT_EQ(logs.matching("chat is busy: 2 bet and cash-out confirmation(s) not sent").size(), 1u);
}

}  // namespace
}  // namespace kerbcall
