#include "launcher/ui_parts.hpp"

namespace kerbcall::ui {

QVBoxLayout* page(QWidget** out) {
  auto* w = new QWidget;
  w->setObjectName("page");
  w->setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(8);
  *out = w;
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

QPushButton* button(const QString& text, const char* role) {
  auto* b = new QPushButton(text);
  if (role) b->setProperty("role", role);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

void tab_heading(QVBoxLayout* layout, const QString& heading, const QString& note) {
  layout->addWidget(label(heading, "heading"));
  auto* n = label(note, "muted");
  n->setWordWrap(true);
  layout->addWidget(n);
}

}  // namespace kerbcall::ui
