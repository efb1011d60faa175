#pragma once
// Small builders for the window's pages: the page itself, headings, notes, framed groups,
// status cards, buttons with their style role, and the text forms and version shared by the
// tabs.

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <string>

namespace kerbcall {

// The build sets it from the project's version, the one `kerbcall --version` prints.
inline constexpr char APP_VERSION[] = KERBCALL_VERSION;

}  // namespace kerbcall

namespace kerbcall::ui {

// Makes `w` a tab page on the white background with 16 pixels of inner spacing; its layout
// is returned.
QVBoxLayout* page(QWidget* w);

// A label in one of the style sheet's roles: "heading", "big", "muted" or none.
QLabel* label(const QString& text, const char* role = nullptr, int wrap = 0);

QGroupBox* group(const QString& title);

// A framed card holding one heading-sized value label, returned in `value`, that wraps
// beyond `wrap` pixels.
QGroupBox* status_card(const QString& title, QLabel** value, int wrap);

// role: "accent", "secondary" or nullptr for a plain button.
QPushButton* button(const QString& text, const char* role = nullptr);

// A framed group with a muted note at the left and `button` at the right.
QGroupBox* note_with_button(const QString& title, const QString& note, QPushButton* button);

// The heading and the note under it that start every tab.
void tab_heading(QVBoxLayout* layout, const QString& heading, const QString& note);

inline QString q(const std::string& s) {
  return QString::fromStdString(s);
}
inline std::string s(const QString& q) {
  return q.toStdString();
}

}  // namespace kerbcall::ui
