#include "launcher/kerbcall_launcher.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPixmap>
#include <QScrollArea>
#include <QTabWidget>

#include <algorithm>
#include <variant>

#include "launcher/dashboard_tab.hpp"
#include "launcher/race_control_tab.hpp"
#include "launcher/settings_tabs.hpp"
#include "launcher/streamerbot_tab.hpp"

namespace kerbcall {

using ui::q;

namespace {

QString first_family(const QStringList& wanted, QFontDatabase::SystemFont fallback) {
  const QStringList have = QFontDatabase::families();
  for (const QString& f : wanted)
    if (have.contains(f, Qt::CaseInsensitive)) return f;
  return QFontDatabase::systemFont(fallback).family();
}

// The page inside a scroll area, so that a small window still reaches every field.
QWidget* scrolled(QWidget* page) {
  auto* area = new QScrollArea;
  area->setWidget(page);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  return area;
}

}  // namespace

KerbcallLauncher::KerbcallLauncher(paths::Locations loc, Options options)
    : loc_(std::move(loc)), cfg_(paths::_load_base_config(loc_)) {
  setWindowTitle(QString("Kerbcall v") + APP_VERSION);
  resize(960, 700);
  setMinimumSize(760, 540);
  const QString icon = QString::fromStdString(loc_.icon_path.string());
  if (QFileInfo::exists(icon)) setWindowIcon(QIcon(icon));

  paths::add_missing_sections(cfg_);
  const QString program =
      options.service_program.isEmpty() ? QCoreApplication::applicationFilePath() : options.service_program;
  const auto& folder = loc_.is_frozen ? loc_.user_root : loc_.project_root;
  service_ = new ServiceProcess(program, QString::fromStdString(folder.string()), this);
  connect(service_, &ServiceProcess::started, this, &KerbcallLauncher::service_started);
  connect(service_, &ServiceProcess::stopped, this, &KerbcallLauncher::service_stopped);
  net_ = new QNetworkAccessManager(this);
  net_->setProxy(QNetworkProxy::NoProxy);  // the service and Streamer.bot are local peers
  configure_style();
  build_ui();
  const paths::SettingsForm form = paths::form_from_config(cfg_);
  for (SettingsTab* tab : settings_tabs_) tab->fill(form);
}

void KerbcallLauncher::configure_style() {
  const QString sans = first_family({"Segoe UI"}, QFontDatabase::GeneralFont);
  const QString mono = first_family({"Consolas"}, QFontDatabase::FixedFont);
  QFont base(sans, 10);
  setFont(base);
  QString css = R"(
    QMainWindow, #outer, #header { background: #0B1F3A; }
    #title { color: #F7F9FC; font-size: 26pt; font-weight: bold; }
    #subtitle, #version, #service_status { color: #DCE7F5; font-size: 10pt; }
    #stripe { background: #C8202F; }
    QTabWidget::pane { background: #0B1F3A; border: 0; }
    QTabBar::tab { background: #102B50; color: #F7F9FC; font-size: 10pt; font-weight: bold;
                   padding: 9px 15px; border: 0; margin-right: 2px; }
    QTabBar::tab:selected { background: #C8202F; }
    QTabBar::tab:hover:!selected { background: #991B25; }
    #page, QScrollArea, QScrollArea > QWidget > QWidget { background: #F7F9FC; }
    QGroupBox { background: #F7F9FC; border: 1px solid #C9D2DF; border-radius: 3px;
                margin-top: 14px; padding: 8px 6px 6px 6px; color: #0B1F3A;
                font-size: 10pt; font-weight: bold; }
    QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0 3px; color: #0B1F3A; }
    QLabel, QCheckBox { color: #111827; background: transparent; font-weight: normal; }
    QCheckBox::indicator { width: 13px; height: 13px; border: 1px solid #5B6472; border-radius: 2px;
                           background: white; }
    QCheckBox::indicator:checked { background: #C8202F; border-color: #991B25; }
    QLabel[role="heading"] { color: #0B1F3A; font-size: 12pt; font-weight: bold; }
    QLabel[role="big"] { color: #0B1F3A; font-size: 18pt; font-weight: bold; }
    QLabel[role="muted"] { color: #5B6472; }
    QLineEdit, QComboBox { background: white; color: #111827; border: 1px solid #C9D2DF; padding: 5px;
                           font-weight: normal; lineedit-password-character: 8226; }
    QPushButton { padding: 6px 10px; font-weight: normal; }
    QPushButton[role="accent"] { background: #C8202F; color: #F7F9FC; font-size: 10pt; font-weight: bold;
                                 padding: 8px 14px; border: 0; border-radius: 3px; }
    QPushButton[role="accent"]:hover, QPushButton[role="accent"]:pressed { background: #991B25; }
    QPushButton[role="accent"]:disabled { background: #8C5A63; color: #DCE7F5; }
    QPushButton[role="secondary"] { background: #102B50; color: #F7F9FC; font-size: 10pt; font-weight: bold;
                                    padding: 7px 12px; border: 0; border-radius: 3px; }
    QPushButton[role="secondary"]:hover, QPushButton[role="secondary"]:pressed { background: #0B1F3A; }
    QPushButton[role="secondary"]:disabled { background: #5B6472; }
    QPlainTextEdit#log { background: #07111F; color: #EAF2FF; selection-background-color: #C8202F;
                         font-size: 9pt; padding: 8px; }
  )";
  css += "QPlainTextEdit#log { font-family: \"" + mono + "\"; }";
  setStyleSheet(css);
}

void KerbcallLauncher::build_ui() {
  auto* outer = new QWidget;
  outer->setObjectName("outer");
  auto* layout = new QVBoxLayout(outer);
  layout->setContentsMargins(14, 10, 14, 14);
  layout->setSpacing(0);
  layout->addWidget(build_header());

  auto* stripe = new QFrame;
  stripe->setObjectName("stripe");
  stripe->setFixedHeight(4);
  layout->addSpacing(8);
  layout->addWidget(stripe);
  layout->addSpacing(8);

  dashboard_ = new DashboardTab(loc_, service_base(), overlay_base(), *service_);
  connect(dashboard_, &DashboardTab::start_requested, this, &KerbcallLauncher::start_kerbcall);
  connect(dashboard_, &DashboardTab::stop_requested, this, &KerbcallLauncher::stop_kerbcall);
  connect(dashboard_, &DashboardTab::open_requested, this, &KerbcallLauncher::open_url);
  connect(dashboard_, &DashboardTab::data_folder_requested, this, &KerbcallLauncher::open_data_folder);
  auto* race_control = new RaceControlTab(service_base(), *service_, *net_);
  connect(race_control, &RaceControlTab::open_requested, this, &KerbcallLauncher::open_url);
  auto* twitch = new TwitchTab;
  auto* currency = new CurrencyTab;
  auto* betting = new BettingTab;
  auto* streamerbot = new StreamerbotTab(service_base(), *net_);
  auto* streamer_tools = new StreamerToolsTab(QUrl(service_base()).port());
  auto* overlays = new OverlaysTab(overlay_base(), *service_);
  connect(overlays, &OverlaysTab::open_requested, this, &KerbcallLauncher::open_url);
  settings_tabs_ = {twitch, currency, betting, streamerbot, streamer_tools, overlays};

  auto* tabs = new QTabWidget;
  tabs->setObjectName("tabs");
  tabs->addTab(scrolled(dashboard_), "Dashboard");
  tabs->addTab(scrolled(race_control), "Race Control");
  tabs->addTab(scrolled(twitch), "Twitch");
  tabs->addTab(scrolled(currency), "Currency");
  tabs->addTab(scrolled(betting), "Betting");
  tabs->addTab(streamerbot, "Streamer.bot");
  tabs->addTab(scrolled(streamer_tools), "Streamer Tools");
  tabs->addTab(scrolled(overlays), "OBS Overlays");
  layout->addWidget(tabs, 1);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(0, 10, 0, 0);
  auto* save = ui::button("Save All Settings", "secondary");
  save->setObjectName("save_all");
  connect(save, &QPushButton::clicked, this, [this] { save_settings(false); });
  footer->addWidget(save);
  footer->addStretch(1);
  layout->addLayout(footer);
  setCentralWidget(outer);
}

QWidget* KerbcallLauncher::build_header() {
  auto* header = new QWidget;
  header->setObjectName("header");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);

  QPixmap logo(QString::fromStdString(loc_.logo_path.string()));
  if (!logo.isNull()) {
    const int factor = std::max(logo.width(), logo.height()) / 86;
    if (factor > 1)
      logo = logo.scaled((logo.width() + factor - 1) / factor, (logo.height() + factor - 1) / factor,
                         Qt::IgnoreAspectRatio, Qt::FastTransformation);
    auto* image = new QLabel;
    image->setObjectName("logo");
    image->setPixmap(logo);
    row->addWidget(image);
    row->addSpacing(12);
  }
  auto* titles = new QVBoxLayout;
  auto* title = new QLabel("KERBCALL");
  title->setObjectName("title");
  auto* subtitle =
      new QLabel(QString::fromUtf8("iRacing predictions \u2022 Twitch chat \u2022 Race-day action"));
  subtitle->setObjectName("subtitle");
  titles->addStretch(1);
  titles->addWidget(title);
  titles->addWidget(subtitle);
  titles->addStretch(1);
  row->addLayout(titles);
  row->addStretch(1);

  auto* right = new QVBoxLayout;
  auto* version = new QLabel(QString("v") + APP_VERSION);
  version->setObjectName("version");
  version->setAlignment(Qt::AlignRight);
  right->addWidget(version);
  auto* controls = new QHBoxLayout;
  auto* status = new QLabel(service_->service_status());
  status->setObjectName("service_status");
  connect(service_, &ServiceProcess::service_status_changed, status, &QLabel::setText);
  start_button_ = ui::button("Start Kerbcall", "accent");
  start_button_->setObjectName("start");
  stop_button_ = ui::button("Stop", "secondary");
  stop_button_->setObjectName("stop");
  stop_button_->setEnabled(false);
  connect(start_button_, &QPushButton::clicked, this, &KerbcallLauncher::start_kerbcall);
  connect(stop_button_, &QPushButton::clicked, this, &KerbcallLauncher::stop_kerbcall);
  controls->addWidget(status);
  controls->addSpacing(8);
  controls->addWidget(start_button_);
  controls->addWidget(stop_button_);
  right->addLayout(controls);
  row->addLayout(right);
  return header;
}

// ---- supervision ----

bool KerbcallLauncher::service_running() const {
  return service_->running();
}

QString KerbcallLauncher::service_status() const {
  return service_->service_status();
}

QString KerbcallLauncher::twitch_status() const {
  return service_->twitch_status();
}

QString KerbcallLauncher::overlay_status() const {
  return service_->overlay_status();
}

void KerbcallLauncher::start_kerbcall() {
  if (service_running()) return;
  if (!save_settings(true)) return;
  service_->start();
}

void KerbcallLauncher::service_started() {
  start_button_->setEnabled(false);
  stop_button_->setEnabled(true);
  dashboard_->append_log("Starting Kerbcall...\n");
}

void KerbcallLauncher::service_stopped(const ServiceProcess::Stop& why) {
  if (why.kind == ServiceProcess::Stop::Kind::failed_to_start) {
    QMessageBox::critical(this, "Kerbcall", "Could not start Kerbcall:\n" + why.error);
    return;
  }
  stop_button_->setEnabled(false);
  start_button_->setEnabled(true);
  if (closing_) close();
}

void KerbcallLauncher::stop_kerbcall() {
  if (!service_running()) return;
  dashboard_->append_log("Stopping Kerbcall...\n");
  service_->stop();
}

void KerbcallLauncher::closeEvent(QCloseEvent* event) {
  if (!service_running()) {
    event->accept();
    return;
  }
  event->ignore();  // the window closes once the service has ended
  if (closing_) return;
  if (QMessageBox::question(this, "Kerbcall", "Kerbcall is still running. Stop it and exit?") !=
      QMessageBox::Yes)
    return;
  closing_ = true;
  stop_kerbcall();
}

void KerbcallLauncher::open_url(const QUrl& url) {
  if (url_opener)
    url_opener(url);
  else
    QDesktopServices::openUrl(url);
}

void KerbcallLauncher::open_data_folder() {
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(loc_.user_root.string()));
  if (url_opener) {
    url_opener(folder);
    return;
  }
  if (!QDesktopServices::openUrl(folder))
    QMessageBox::critical(this, "Kerbcall", "Could not open data folder:\n" + folder.toLocalFile());
}

// ---- addresses ----

namespace {

int configured_port(const paths::Json& cfg) {
  auto server = cfg.find("server");
  if (server != cfg.end() && server->is_object()) {
    auto port = server->find("port");
    if (port != server->end() && port->is_number_integer()) {
      const long long p = port->get<long long>();
      if (p > 0 && p <= 65535) return static_cast<int>(p);
    }
  }
  return 8777;
}

}  // namespace

QString KerbcallLauncher::service_base() const {
  return QString("http://127.0.0.1:%1").arg(configured_port(cfg_));
}

QString KerbcallLauncher::overlay_base() const {
  QString host = "127.0.0.1";
  auto server = cfg_.find("server");
  if (server != cfg_.end() && server->is_object()) {
    auto h = server->find("host");
    if (h != server->end() && h->is_string()) {
      const QString text = q(h->get<std::string>()).trimmed();
      // A wildcard address listens everywhere, loopback included.
      if (!text.isEmpty() && text != "0.0.0.0" && text != "::")
        host = text.contains(':') ? "[" + text + "]" : text;
    }
  }
  return QString("http://%1:%2").arg(host).arg(configured_port(cfg_));
}

// ---- the form ----

bool KerbcallLauncher::save_settings(bool quiet) {
  paths::SettingsForm form;
  for (const SettingsTab* tab : settings_tabs_) tab->write(form);
  auto result = paths::validated_values(form);
  if (auto* error = std::get_if<paths::FormError>(&result)) {
    QMessageBox::critical(this, "Kerbcall Settings", q(error->message));
    return false;
  }
  paths::apply_settings(cfg_, form, std::get<paths::SettingsValues>(result));
  try {
    paths::_write_config(cfg_, loc_.config_path);
  } catch (const std::exception& e) {
    QMessageBox::critical(this, "Kerbcall Settings", QString("Could not write config.json:\n") + e.what());
    return false;
  }
  if (!quiet) QMessageBox::information(this, "Kerbcall", "All settings saved.");
  return true;
}

}  // namespace kerbcall
