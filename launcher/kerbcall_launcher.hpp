#pragma once
// The control center: one window that edits config.json, starts and stops the game service
// as a child process (this same executable with --run-service), shows its log, steers a
// running race over the service's local HTTP interface and tests Streamer.bot.

#include <QMainWindow>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <string>
#include <vector>

#include "app/paths/config_file.hpp"
#include "app/paths/locations.hpp"
#include "app/paths/settings_form.hpp"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTimer;

namespace kerbcall {

// The build sets it from the project's version, the one `kerbcall --version` prints.
inline constexpr char APP_VERSION[] = KERBCALL_VERSION;

class KerbcallLauncher : public QMainWindow {
  Q_OBJECT

 public:
  struct Options {
    QString service_program;  // empty: this executable
  };

  // Runs the configuration bootstrap first: throws paths::ConfigError when the shipped
  // example is missing or broken, before any widget exists.
  explicit KerbcallLauncher(paths::Locations loc, Options options = {});
  ~KerbcallLauncher() override;

  void start_kerbcall();
  void stop_kerbcall();
  // Validates the form and writes config.json; true when the file was written.
  bool save_settings(bool quiet = false);

  bool service_running() const;
  QString service_status() const { return service_status_; }
  QString twitch_status() const { return twitch_status_; }
  QString overlay_status() const { return overlay_status_; }
  const paths::Json& config() const { return cfg_; }
  // "http://{host}:{port}" of the overlays, and of the service's control interface.
  QString overlay_base() const;
  QString service_base() const;

  // Where "Open" buttons send their address (the default browser unless replaced).
  std::function<void(const QUrl&)> url_opener;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  using Form = paths::SettingsForm;
  struct TextBinding {
    std::function<std::string&(Form&)> field;
    QWidget* widget;  // QLineEdit or QComboBox
  };
  struct SwitchBinding {
    bool Form::*field;
    QCheckBox* box;
  };

  void configure_style();
  void build_ui();
  QWidget* build_header();
  QWidget* build_dashboard();
  QWidget* build_race_control_tab();
  QWidget* build_twitch_tab();
  QWidget* build_currency_tab();
  QWidget* build_betting_tab();
  QWidget* build_streamerbot_tab();
  QWidget* build_streamer_tools_tab();
  QWidget* build_overlays_tab();
  QGroupBox* status_card(const QString& title, QLabel** value, int wrap);
  QLineEdit* entry_row(QGridLayout* grid, int row, const QString& label, const char* name,
                       std::function<std::string&(Form&)> field);
  QCheckBox* check(const QString& text, const char* name, bool Form::*field);
  QWidget* overlay_row(const QString& name, const QString& path);
  void bind_text(QWidget* widget, std::function<std::string&(Form&)> field);

  void populate_fields();
  Form form_from_widgets() const;
  void session_preset_changed(int index);
  void toggle_token(bool show);

  void read_process_output();
  void handle_log_line(const QString& line);
  void poll_process(int code, QProcess::ExitStatus status);
  void append_log(const QString& text);
  void set_statuses(const QString& service, const QString& twitch, const QString& overlay);
  void open_url(const QUrl& url);
  void open_data_folder();
  void launch_simulator();
  QString simulator_script() const;

  // Race control.
  void race_command(const QString& command, const QStringList& args = {});
  void manual_settle_dialog();
  void poll_race_state();
  void show_race_state(const QByteArray& body);

  // Streamer.bot.
  void add_map(QGridLayout* grid, int row, const QString& label, std::size_t action, const QString& help,
               bool manual);
  QString streamerbot_base() const;
  bool streamerbot_address_ok();
  void test_streamerbot();
  void streamerbot_test_success(const QStringList& names);
  void streamerbot_test_failed(const QString& error);
  void test_streamerbot_action(const QString& action, const QString& label = "Action");
  void streamerbot_action_success(const QString& action, int status);
  void streamerbot_action_failed(const QString& action, const QString& error);
  void fire_streamerbot_manual(std::size_t action);

  paths::Locations loc_;
  Options options_;
  paths::Json cfg_;
  QPointer<QProcess> proc_;
  QNetworkAccessManager* net_ = nullptr;

  QString service_status_ = "Stopped";
  QString twitch_status_ = "Not connected";
  QString overlay_status_ = "Overlay server stopped";
  std::vector<QLabel*> service_labels_, twitch_labels_, overlay_labels_;

  QTabWidget* tabs_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QPlainTextEdit* log_view_ = nullptr;

  std::vector<TextBinding> texts_;
  std::vector<SwitchBinding> switches_;
  QLineEdit* token_entry_ = nullptr;
  QComboBox* preset_list_ = nullptr;
  QLineEdit* duration_entry_ = nullptr;
  QComboBox* unit_list_ = nullptr;

  // Race panel.
  QLabel* track_ = nullptr;
  QLabel* position_ = nullptr;
  QLabel* lap_ = nullptr;
  QLabel* incidents_ = nullptr;
  QLabel* market_ = nullptr;
  QLabel* recap_ = nullptr;
  QTimer* race_timer_ = nullptr;
  QPointer<QNetworkReply> state_reply_;

  // Streamer.bot tab.
  std::vector<QComboBox*> action_lists_;
  QLabel* streamerbot_status_ = nullptr;
};

}  // namespace kerbcall
