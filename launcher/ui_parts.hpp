#pragma once
// Small builders for the window's pages: the page itself, headings, notes, framed groups,
// buttons with their style role, and the text forms shared by the tabs.

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <string>

namespace kerbcall::ui {

// A tab page on the white background with 16 pixels of inner spacing; its layout is returned.
QVBoxLayout* page(QWidget** out);

// A label in one of the style sheet's roles: "heading", "big", "muted" or none.
QLabel* label(const QString& text, const char* role = nullptr, int wrap = 0);

QGroupBox* group(const QString& title);

// role: "accent", "secondary" or nullptr for a plain button.
QPushButton* button(const QString& text, const char* role = nullptr);

// The heading and the note under it that start every tab.
void tab_heading(QVBoxLayout* layout, const QString& heading, const QString& note);

inline QString q(const std::string& s) {
  return QString::fromStdString(s);
}
inline std::string s(const QString& q) {
  return q.toStdString();
}

}  // namespace kerbcall::ui
