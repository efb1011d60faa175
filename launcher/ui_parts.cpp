#include "launcher/ui_parts.hpp"

#include <QHBoxLayout>

#include <algorithm>

namespace kerbcall::ui {

QVBoxLayout* page(QWidget* w) {
  w->setObjectName("page");
  w->setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(8);
  return layout;
}

QLabel* label(const QString& text, const char* role, int wrap) {
  auto* l = new QLabel(text);
  if (role) l->setProperty("role", role);
  if (wrap > 0) {
    l->setWordWrap(true);
    l->setMaximumWidth(wrap);
  }
  return l;
}

QGroupBox* group(const QString& title) {
  return new QGroupBox(title);
}

QGroupBox* status_card(const QString& title, QLabel** value, int wrap) {
  auto* card = group(title);
  auto* layout = new QVBoxLayout(card);
  *value = label("", "heading");
  (*value)->setWordWrap(true);
  (*value)->setMinimumWidth(std::min(wrap, 140));
  layout->addWidget(*value);
  return card;
}

QPushButton* button(const QString& text, const char* role) {
  auto* b = new QPushButton(text);
  if (role) b->setProperty("role", role);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QGroupBox* note_with_button(const QString& title, const QString& note, QPushButton* button) {
  auto* box = group(title);
  auto* row = new QHBoxLayout(box);
  row->addWidget(label(note, "muted"));
  row->addStretch(1);
  row->addWidget(button);
  return box;
}

void tab_heading(QVBoxLayout* layout, const QString& heading, const QString& note) {
  layout->addWidget(label(heading, "heading"));
  auto* n = label(note, "muted");
  n->setWordWrap(true);
  layout->addWidget(n);
}

}  // namespace kerbcall::ui
