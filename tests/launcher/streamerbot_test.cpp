// The Streamer.bot tab against a local HTTP receiver standing in for Streamer.bot.

#include <QStyleFactory>
#include <QtTest>

#include "app/paths/settings_form.hpp"
#include "e2e/http_receiver.hpp"
#include "launcher/launcher_fixture.hpp"

namespace kerbcall::testing {

class StreamerbotTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { QApplication::setStyle(QStyleFactory::create("Fusion")); }

  void rows_in_order() {
    WindowFixture f;
    auto* pages = f.find<QTabWidget>("streamerbot_pages");
    QStringList titles;
    for (int i = 0; i < pages->count(); ++i) titles << pages->tabText(i);
    QCOMPARE(titles, (QStringList{"Race Events", "Betting Events", "Viewer Events", "Controls"}));
    for (auto key : paths::ACTION_KEYS) {
      const std::string name = "action_" + std::string(key);
      QVERIFY2(f.window->findChild<QComboBox*>(name.c_str()), name.c_str());
    }
    QCOMPARE(f.find<QLabel>("streamerbot_status")->text(), QString("Not tested"));
    QCOMPARE(f.find<QPushButton>("test_manual_1")->text(), QString("Fire"));
    QCOMPARE(f.find<QPushButton>("test_finish_win")->text(), QString("Test"));
    f.show_tab("Streamer.bot");
    for (int i = 0; i < pages->count(); ++i) {
      pages->setCurrentIndex(i);
      QApplication::processEvents();
      save_screenshot(f.window.get(),
                      "window_streamer_bot_" + pages->tabText(i).toLower().replace(' ', '_').toStdString());
    }
  }

  void connection_test_loads_the_names() {
    BoxWatcher boxes;
    HttpReceiver bot;
    WindowFixture f;
    f.set_text("streamerbot_url", QString::fromStdString(" " + bot.base_url() + "/// "));
    f.find<QComboBox>("action_green_flag")->setEditText("Typed Name");
    bot.respond(200, R"({"count":8,"actions":[{"name":" Beta "},{"name":"alpha"},{"name":"Alpha"},
                        {"name":"beta"},{"name":"Beta"},{"name":""},{"name":null},{"id":"x"}]})");
    boxes.screenshot_name = "window_streamer_bot_connected_box";
    f.click("test_streamerbot");
    QCOMPARE(f.find<QLabel>("streamerbot_status")->text(), QString("Testing Streamer.bot..."));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), std::size_t(1), 5000);
    QCOMPARE(boxes.seen[0].title, QString("Streamer.bot"));
    QCOMPARE(boxes.seen[0].text,
             QString("Connected successfully. Loaded 4 actions.\n\nChoose an action for each "
                     "Kerbcall event, then click Save All Settings."));
    QCOMPARE(f.find<QLabel>("streamerbot_status")->text(),
             QString::fromUtf8("Connected \u2014 4 Streamer.bot actions loaded"));
    for (const char* name : {"action_green_flag", "action_market_void", "action_manual_3"}) {
      auto* list = f.find<QComboBox>(name);
      QStringList items;
      for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
      QCOMPARE(items, (QStringList{"", "Alpha", "alpha", "Beta", "beta"}));
    }
    QCOMPARE(f.find<QComboBox>("action_green_flag")->currentText(), QString("Typed Name"));
    const auto sent = bot.requests();
    QCOMPARE(sent.size(), std::size_t(1));
    QCOMPARE(sent[0].method, std::string("GET"));
    QCOMPARE(sent[0].target, std::string("/GetActions"));
    QCOMPARE(sent[0].headers.at("accept"), std::string("application/json"));
    QCOMPARE(sent[0].headers.at("user-agent"), std::string("Kerbcall/1.5.3"));

    // No "actions" member: zero names, every list offers only the empty entry.
    boxes.take();
    bot.respond(200, R"({"status":"ok"})");
    f.click("test_streamerbot");
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), std::size_t(1), 5000);
    QCOMPARE(f.find<QLabel>("streamerbot_status")->text(),
             QString::fromUtf8("Connected \u2014 0 Streamer.bot actions loaded"));
    QCOMPARE(f.find<QComboBox>("action_tow")->count(), 1);
  }

  void connection_failures() {
    BoxWatcher boxes;
    HttpReceiver bot;
    WindowFixture f;
    f.set_text("streamerbot_url", QString::fromStdString(bot.base_url()));
    const QString advice =
        "Kerbcall could not reach Streamer.bot.\n\nIn Streamer.bot open Servers/Clients > HTTP Server, "
        "enable "
        "Auto Start, and use the default 127.0.0.1:7474 unless you changed it.\n\nDetails: ";
    struct Case {
      int status;
      const char* body;
      const char* details;
    };
    const Case cases[] = {{400, "", "HTTP Error 400"},
                          {200, "not json", "the reply is not JSON"},
                          {200, "[1]", "the reply is not a JSON object"},
                          {200, R"({"actions":[1]})", "an action is not a JSON object"}};
    for (const Case& c : cases) {
      boxes.take();
      bot.respond(c.status, c.body);
      f.click("test_streamerbot");
      QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), std::size_t(1), 5000);
      QCOMPARE(boxes.seen[0].title, QString("Streamer.bot"));
      QVERIFY2(boxes.seen[0].text.startsWith(advice + c.details), qPrintable(boxes.seen[0].text));
      QCOMPARE(f.find<QLabel>("streamerbot_status")->text(), QString("Connection failed"));
    }
    // An address without a scheme is refused before any request.
    boxes.take();
    const std::size_t before = bot.requests().size();
    f.set_text("streamerbot_url", "127.0.0.1:7474");
    f.click("test_streamerbot");
    QTRY_COMPARE(boxes.seen.size(), std::size_t(1));
    QCOMPARE(boxes.seen[0].text, QString("Streamer.bot HTTP URL must start with http:// or https://."));
    f.find<QComboBox>("action_tow")->setEditText("Tow Truck");
    f.click("test_tow");
    QTRY_COMPARE(boxes.seen.size(), std::size_t(2));
    QCOMPARE(boxes.seen[1].text, QString("Streamer.bot HTTP URL must start with http:// or https://."));
    QCOMPARE(bot.requests().size(), before);
  }

  void action_test_and_fire() {
    BoxWatcher boxes;
    HttpReceiver bot;
    WindowFixture f;
    f.set_text("streamerbot_url", QString::fromStdString(bot.base_url() + "/"));

    // A blank row warns with its label and sends nothing.
    f.click("test_finish_win");
    QTRY_COMPARE(boxes.seen.size(), std::size_t(1));
    QCOMPARE(boxes.seen[0].title, QString("Streamer.bot"));
    QCOMPARE(boxes.seen[0].text, QString("Choose a Streamer.bot Action for Finish: WIN first."));
    f.click("test_manual_1");
    QTRY_COMPARE(boxes.seen.size(), std::size_t(2));
    QCOMPARE(boxes.seen[1].text, QString("Choose a Streamer.bot Action for this manual button first."));
    QVERIFY(bot.requests().empty());
    boxes.take();

    bot.respond(204);
    f.find<QComboBox>("action_finish_win")->setEditText("  Win Party ");
    f.click("test_finish_win");
    QCOMPARE(f.find<QLabel>("streamerbot_status")->text(), QString("Testing action: Win Party..."));
    QTRY_COMPARE_WITH_TIMEOUT(f.find<QLabel>("streamerbot_status")->text(),
                              QString::fromUtf8("Last action: Win Party \u2014 SUCCESS (HTTP 204)"), 5000);
    auto sent = bot.requests();
    QCOMPARE(sent.back().method, std::string("POST"));
    QCOMPARE(sent.back().target, std::string("/DoAction"));
    QCOMPARE(sent.back().headers.at("content-type"), std::string("application/json"));
    QCOMPARE(sent.back().headers.at("user-agent"), std::string("Kerbcall/1.5.3"));
    QCOMPARE(sent.back().body, std::string(R"({"action":{"name":"Win Party"},"args":{"source":"Kerbcall",)"
                                           R"("event":"manual_test","label":"Finish: WIN","test":true}})"));

    bot.respond(200);
    f.find<QComboBox>("action_manual_2")->setEditText("Cheer");
    f.click("test_manual_2");
    QTRY_COMPARE_WITH_TIMEOUT(f.find<QLabel>("streamerbot_status")->text(),
                              QString::fromUtf8("Last action: Cheer \u2014 SUCCESS (HTTP 200)"), 5000);
    QCOMPARE(bot.requests().back().body,
             std::string(R"({"action":{"name":"Cheer"},"args":{"source":"Kerbcall","event":"manual_test",)"
                         R"("label":"Manual 2","test":true}})"));

    bot.respond(500, "boom");
    f.click("test_manual_2");
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), std::size_t(1), 5000);
    QCOMPARE(f.find<QLabel>("streamerbot_status")->text(),
             QString::fromUtf8("Last action: Cheer \u2014 FAILED"));
    QVERIFY2(boxes.seen[0].text.startsWith("Kerbcall could not fire 'Cheer'.\n\nHTTP Error 500"),
             qPrintable(boxes.seen[0].text));
    QVERIFY(boxes.seen[0].text.contains("boom"));
    QVERIFY(!f.window->service_running());  // none of this needs the service
  }
};

}  // namespace kerbcall::testing

QTEST_MAIN(kerbcall::testing::StreamerbotTest)
#include "streamerbot_test.moc"
