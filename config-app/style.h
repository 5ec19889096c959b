#pragma once

// The configuration window's look, shared by its parts: fonts in the window's points, colours,
// and the few building blocks every pane uses (captions, help texts, lines, stacks).

#include <QFont>
#include <QString>
#include <string>

#include "config-app/config_model.h"
#include "platform/ui/shown_text.h"

class QColor;
class QFrame;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace diruzivaz {

// The window keeps its system title bar, so its content needs no room for title-bar buttons.
constexpr int kTopMargin = 20;
// The working area's width inside its margins.
constexpr int kPaneWidth = 660 - 210 - 2 * 24;

inline QString q(const std::string& text) { return QString::fromStdString(text); }
// Text from outside (the daemon's messages, the service's names) as a label shows it: each C1
// control character replaced. A field keeps its value as the daemon gave it.
inline QString shown(const std::string& text) { return platform::ui::shownText(text); }

// Sizes are given in the window's points, one pixel each.
QFont pointFont(int size, QFont::Weight weight = QFont::Normal);
void setTextColor(QWidget* widget, Rgb rgb);
void setBackground(QWidget* widget, QColor color);
QLabel* label(const QString& text, int size, QFont::Weight weight, Rgb color);
// A help text wrapped at `width`, sized to its lines, so layouts never squeeze it.
QLabel* wrapping(const QString& text, int width = kPaneWidth);
QFrame* separator();
QVBoxLayout* stack(int spacing);

}  // namespace diruzivaz
