#pragma once
// The control center: the main window that composes the tabs, keeps config.json's document
// and saves the form into it, and starts and stops the game service (a ServiceProcess)
// from its header and the dashboard.

#include <QMainWindow>
#include <QString>
#include <QUrl>

#include <functional>
#include <vector>

#include "app/paths/config_file.hpp"
#include "app/paths/locations.hpp"
#include "launcher/service_process.hpp"
#include "launcher/ui_parts.hpp"

class QNetworkAccessManager;
class QPushButton;

namespace kerbcall {

class DashboardTab;
class SettingsTab;

class KerbcallLauncher : public QMainWindow {
  Q_OBJECT

 public:
  struct Options {
    QString service_program;  // empty: this executable
  };

  // Runs the configuration bootstrap first: throws paths::ConfigError when the shipped
  // example is missing or broken, before any widget exists. Destroying the window kills a
  // service still running.
  explicit KerbcallLauncher(paths::Locations loc, Options options = {});

  // Saves the form quietly, then asks the service to start; nothing while it runs.
  void start_kerbcall();
  void stop_kerbcall();
  // Validates the form and writes config.json; true when the file was written.
  bool save_settings(bool quiet = false);

  bool service_running() const;
  QString service_status() const;
  QString twitch_status() const;
  QString overlay_status() const;
  const paths::Json& config() const { return cfg_; }
  // "http://{host}:{port}" of the overlays, and of the service's control interface.
  QString overlay_base() const;
  QString service_base() const;

  // Where "Open" buttons send their address (the default browser unless replaced).
  std::function<void(const QUrl&)> url_opener;

 protected:
  // While the service runs, asks first; on Yes the window stays until the service has ended.
  void closeEvent(QCloseEvent* event) override;

 private:
  void configure_style();
  void build_ui();
  QWidget* build_header();
  void service_started();
  void service_stopped(const ServiceProcess::Stop& why);
  void open_url(const QUrl& url);
  void open_data_folder();

  paths::Locations loc_;
  paths::Json cfg_;
  ServiceProcess* service_ = nullptr;
  QNetworkAccessManager* net_ = nullptr;
  bool closing_ = false;  // closing once the service has ended

  DashboardTab* dashboard_ = nullptr;
  std::vector<SettingsTab*> settings_tabs_;
  QPushButton* start_button_ = nullptr;
  QPushButton* stop_button_ = nullptr;
};

}  // namespace kerbcall
