/*
 * Turns Qt's list of the system locale's interface languages into UTF-8 strings, keeping its
 * order.
 */
#include "plugin/frame/preferred_languages.h"

#include <QLocale>
#include <QStringList>

namespace varovuruz {

std::vector<std::string> QtPreferredLanguages::languages() const {
  std::vector<std::string> out;
  for (const QString& language : QLocale::system().uiLanguages()) {
    out.push_back(language.toStdString());
  }
  return out;
}

}  // namespace varovuruz
