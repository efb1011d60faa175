#include "launcher/kerbcall_launcher.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <variant>

#include "launcher/ui_parts.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace kerbcall {

using ui::q;

namespace {

constexpr int STOP_GRACE_MS = 3000;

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
    : loc_(std::move(loc)), options_(std::move(options)), cfg_(paths::_load_base_config(loc_)) {
  setWindowTitle(QString("Kerbcall v") + APP_VERSION);
  resize(960, 700);
  setMinimumSize(760, 540);
  const QString icon = QString::fromStdString(loc_.icon_path.string());
  if (QFileInfo::exists(icon)) setWindowIcon(QIcon(icon));

  paths::add_missing_sections(cfg_);
  net_ = new QNetworkAccessManager(this);
  net_->setProxy(QNetworkProxy::NoProxy);  // the service and Streamer.bot are local peers
  configure_style();
  build_ui();
  populate_fields();

  race_timer_ = new QTimer(this);
  race_timer_->setInterval(1000);
  connect(race_timer_, &QTimer::timeout, this, &KerbcallLauncher::poll_race_state);
  race_timer_->start();
}

KerbcallLauncher::~KerbcallLauncher() {
  if (proc_) {
    proc_->disconnect(this);
    if (proc_->state() != QProcess::NotRunning) {
      proc_->terminate();
      if (!proc_->waitForFinished(STOP_GRACE_MS)) {
        proc_->kill();
        proc_->waitForFinished(STOP_GRACE_MS);
      }
    }
  }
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

  tabs_ = new QTabWidget;
  tabs_->setObjectName("tabs");
  tabs_->addTab(scrolled(build_dashboard()), "Dashboard");
  tabs_->addTab(scrolled(build_race_control_tab()), "Race Control");
  tabs_->addTab(scrolled(build_twitch_tab()), "Twitch");
  tabs_->addTab(scrolled(build_currency_tab()), "Currency");
  tabs_->addTab(scrolled(build_betting_tab()), "Betting");
  tabs_->addTab(build_streamerbot_tab(), "Streamer.bot");
  tabs_->addTab(scrolled(build_streamer_tools_tab()), "Streamer Tools");
  tabs_->addTab(scrolled(build_overlays_tab()), "OBS Overlays");
  layout->addWidget(tabs_, 1);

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
  auto* status = new QLabel(service_status_);
  status->setObjectName("service_status");
  service_labels_.push_back(status);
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

QGroupBox* KerbcallLauncher::status_card(const QString& title, QLabel** value, int wrap) {
  auto* card = ui::group(title);
  auto* layout = new QVBoxLayout(card);
  *value = ui::label("", "heading");
  (*value)->setWordWrap(true);
  (*value)->setMinimumWidth(std::min(wrap, 140));
  layout->addWidget(*value);
  return card;
}

QWidget* KerbcallLauncher::build_dashboard() {
  QWidget* page;
  QVBoxLayout* layout = ui::page(&page);
  ui::tab_heading(layout, "Race Control Center",
                  "Your command post for Kerbcall, Twitch chat and the OBS overlays.");

  auto* cards = new QHBoxLayout;
  QLabel* service = nullptr;
  QLabel* twitch = nullptr;
  cards->addWidget(status_card("Kerbcall", &service, 220));
  cards->addWidget(status_card("Twitch", &twitch, 220));
  service->setObjectName("service_card");
  twitch->setObjectName("twitch_card");
  service_labels_.push_back(service);
  twitch_labels_.push_back(twitch);
  layout->addLayout(cards);

  auto* quick = ui::group("Quick Actions");
  auto* row = new QHBoxLayout(quick);
  auto* start = ui::button("Start Kerbcall", "accent");
  start->setObjectName("dashboard_start");
  auto* stop = ui::button("Stop");
  stop->setObjectName("dashboard_stop");
  auto* board = ui::button("Open Overlay Board", "secondary");
  board->setObjectName("open_board");
  auto* data = ui::button("Open Data Folder");
  data->setObjectName("open_data");
  connect(start, &QPushButton::clicked, this, &KerbcallLauncher::start_kerbcall);
  connect(stop, &QPushButton::clicked, this, &KerbcallLauncher::stop_kerbcall);
  connect(board, &QPushButton::clicked, this,
          [this] { open_url(QUrl(overlay_base() + "/overlay/board.html")); });
  connect(data, &QPushButton::clicked, this, &KerbcallLauncher::open_data_folder);
  for (QPushButton* b : {start, stop, board, data}) row->addWidget(b);
  row->addStretch(1);
  layout->addWidget(quick);

  if (!simulator_script().isEmpty()) {
    auto* dev = ui::group("Developer Testing");
    auto* dev_row = new QHBoxLayout(dev);
    dev_row->addWidget(
        ui::label("Use the simulated iRacing feed to test overlays without a live session.", "muted"));
    dev_row->addStretch(1);
    auto* launch = ui::button("Launch Simulator", "secondary");
    launch->setObjectName("launch_simulator");
    connect(launch, &QPushButton::clicked, this, &KerbcallLauncher::launch_simulator);
    dev_row->addWidget(launch);
    layout->addWidget(dev);
  }

  auto* log_group = ui::group("Live Kerbcall Log");
  auto* log_layout = new QVBoxLayout(log_group);
  log_view_ = new QPlainTextEdit;
  log_view_->setObjectName("log");
  log_view_->setReadOnly(true);
  log_view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  log_view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log_view_->setMinimumHeight(16 * QFontMetrics(log_view_->font()).lineSpacing() / 2);
  log_layout->addWidget(log_view_);
  layout->addWidget(log_group, 1);
  set_statuses(service_status_, twitch_status_, overlay_status_);
  return page;
}

// ---- supervision ----

bool KerbcallLauncher::service_running() const {
  return proc_ && proc_->state() != QProcess::NotRunning;
}

void KerbcallLauncher::set_statuses(const QString& service, const QString& twitch, const QString& overlay) {
  service_status_ = service;
  twitch_status_ = twitch;
  overlay_status_ = overlay;
  for (QLabel* l : service_labels_) l->setText(service);
  for (QLabel* l : twitch_labels_) l->setText(twitch);
  for (QLabel* l : overlay_labels_) l->setText(overlay);
}

void KerbcallLauncher::start_kerbcall() {
  if (service_running()) return;
  if (!save_settings(true)) return;

  auto* p = new QProcess(this);
  p->setProcessChannelMode(QProcess::MergedChannels);
  const auto& folder = loc_.is_frozen ? loc_.user_root : loc_.project_root;
  p->setWorkingDirectory(QString::fromStdString(folder.string()));
#ifdef _WIN32
  p->setCreateProcessArgumentsModifier(
      [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
  const QString program =
      options_.service_program.isEmpty() ? QCoreApplication::applicationFilePath() : options_.service_program;
  p->start(program, {"--run-service"});
  if (!p->waitForStarted(10000)) {
    const QString error = p->errorString();
    p->deleteLater();
    QMessageBox::critical(this, "Kerbcall", "Could not start Kerbcall:\n" + error);
    return;
  }
  proc_ = p;
  connect(p, &QProcess::readyReadStandardOutput, this, &KerbcallLauncher::read_process_output);
  connect(p, &QProcess::finished, this, &KerbcallLauncher::poll_process);
  set_statuses("Running", "Connecting...", "Starting overlay server...");
  start_button_->setEnabled(false);
  stop_button_->setEnabled(true);
  append_log("Starting Kerbcall...\n");
}

void KerbcallLauncher::read_process_output() {
  if (!proc_) return;
  while (proc_->canReadLine()) handle_log_line(QString::fromLocal8Bit(proc_->readLine()));
}

void KerbcallLauncher::handle_log_line(const QString& line) {
  append_log(line);
  const QString lower = line.toLower();
  if (lower.contains("joined #")) set_statuses(service_status_, "Connected", overlay_status_);
  if (lower.contains("overlays live at"))
    set_statuses(service_status_, twitch_status_, "Overlay server running");
}

void KerbcallLauncher::poll_process(int code, QProcess::ExitStatus status) {
  if (!proc_) return;
  read_process_output();
  const QByteArray rest = proc_->readAll();  // a last line without its line end
  if (!rest.isEmpty()) handle_log_line(QString::fromLocal8Bit(rest));
  proc_->deleteLater();
  proc_ = nullptr;
  // A process ended by a signal reports it as a negative code.
  const int shown = status == QProcess::CrashExit ? -code : code;
  set_statuses(shown == 0 ? "Stopped" : QString("Stopped (exit code %1)").arg(shown), "Not connected",
               "Overlay server stopped");
  stop_button_->setEnabled(false);
  start_button_->setEnabled(true);
}

void KerbcallLauncher::stop_kerbcall() {
  if (!service_running()) return;
  append_log("Stopping Kerbcall...\n");
#ifdef _WIN32
  proc_->kill();
#else
  // A terminate request lets the service close its ledger and connections; one that has not
  // ended after the grace period is killed.
  proc_->terminate();
  QTimer::singleShot(STOP_GRACE_MS, proc_.data(), [p = proc_] {
    if (p && p->state() != QProcess::NotRunning) p->kill();
  });
#endif
}

void KerbcallLauncher::closeEvent(QCloseEvent* event) {
  if (!service_running()) {
    event->accept();
    return;
  }
  if (QMessageBox::question(this, "Kerbcall", "Kerbcall is still running. Stop it and exit?") !=
      QMessageBox::Yes) {
    event->ignore();
    return;
  }
  append_log("Stopping Kerbcall...\n");
  event->accept();  // the destructor ends the service
}

void KerbcallLauncher::append_log(const QString& text) {
  QTextCursor end(log_view_->document());
  end.movePosition(QTextCursor::End);
  end.insertText(text);
  log_view_->verticalScrollBar()->setValue(log_view_->verticalScrollBar()->maximum());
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

QString KerbcallLauncher::simulator_script() const {
  if (loc_.is_frozen) return {};
  const QString script = QString::fromStdString((loc_.project_root / "scripts" / "simulate").string());
  return QFileInfo::exists(script) ? script : QString();
}

void KerbcallLauncher::launch_simulator() {
  const QString script = simulator_script();
  if (script.isEmpty()) {
    QMessageBox::warning(this, "Kerbcall Simulator",
                         "scripts/simulate was not found in this development build.");
    return;
  }
  QProcess p;
#ifdef _WIN32
  p.setProgram("python");
#else
  p.setProgram("python3");
#endif
  const QUrl base(service_base());
  p.setArguments({script, "--host", base.host(), "--port", QString::number(base.port())});
  p.setWorkingDirectory(QString::fromStdString(loc_.project_root.string()));
  p.setStandardOutputFile(QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  if (p.startDetached())
    append_log("Launched Kerbcall simulated iRacing feed for overlay testing.\n");
  else
    QMessageBox::critical(this, "Kerbcall Simulator", "Could not start simulator:\n" + p.errorString());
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

void KerbcallLauncher::bind_text(QWidget* widget, std::function<std::string&(Form&)> field) {
  texts_.push_back({std::move(field), widget});
}

QLineEdit* KerbcallLauncher::entry_row(QGridLayout* grid, int row, const QString& label, const char* name,
                                       std::function<std::string&(Form&)> field) {
  auto* l = new QLabel(label);
  auto* entry = new QLineEdit;
  entry->setObjectName(name);
  grid->addWidget(l, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
  grid->addWidget(entry, row, 1, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(7);
  bind_text(entry, std::move(field));
  return entry;
}

QCheckBox* KerbcallLauncher::check(const QString& text, const char* name, bool Form::*field) {
  auto* box = new QCheckBox(text);
  box->setObjectName(name);
  switches_.push_back({field, box});
  return box;
}

void KerbcallLauncher::populate_fields() {
  Form form = paths::form_from_config(cfg_);
  for (auto& t : texts_) {
    const QString text = q(t.field(form));
    if (auto* e = qobject_cast<QLineEdit*>(t.widget)) {
      e->setText(text);
    } else if (auto* c = qobject_cast<QComboBox*>(t.widget)) {
      if (c->isEditable()) {
        c->setEditText(text);
      } else {
        if (c->findText(text) < 0) c->addItem(text);
        c->setCurrentText(text);
      }
    }
  }
  for (auto& s : switches_) s.box->setChecked(form.*(s.field));
}

KerbcallLauncher::Form KerbcallLauncher::form_from_widgets() const {
  Form form;
  for (const auto& t : texts_) {
    std::string& field = t.field(form);
    if (auto* e = qobject_cast<QLineEdit*>(t.widget))
      field = ui::s(e->text());
    else if (auto* c = qobject_cast<QComboBox*>(t.widget))
      field = ui::s(c->currentText());
  }
  for (const auto& s : switches_) form.*(s.field) = s.box->isChecked();
  return form;
}

void KerbcallLauncher::session_preset_changed(int index) {
  auto length = paths::preset_length(ui::s(preset_list_->itemText(index)));
  if (!length) return;
  duration_entry_->setText(q(length->first));
  unit_list_->setCurrentText(q(length->second));
}

void KerbcallLauncher::toggle_token(bool show) {
  token_entry_->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
}

bool KerbcallLauncher::save_settings(bool quiet) {
  const Form form = form_from_widgets();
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
