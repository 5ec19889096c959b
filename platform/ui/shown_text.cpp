/*
 * Prepares text for Qt by replacing C1 controls first and then doubling the marks that Qt would
 * interpret in a button or window title.
 */
#include "platform/ui/shown_text.h"

namespace platform::ui {

QString shownText(QString text) {
  for (QChar& c : text) {
    if (c.unicode() >= 0x80 && c.unicode() <= 0x9F) c = QChar::ReplacementCharacter;
  }
  return text;
}

QString shownText(std::string_view utf8) {
  return shownText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

QString buttonTitle(QString text) {
  return shownText(std::move(text)).replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString titleShown(QString buttonText) {
  // Pairs are taken left to right without overlap, so "&&&&x&&" becomes "&&x&".
  return buttonText.replace(QLatin1String("&&"), QLatin1String("&"));
}

QString windowTitle(QString text) {
  // A title bar shows one "[*]" of each doubled pair.
  return shownText(std::move(text)).replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
}

}  // namespace platform::ui
