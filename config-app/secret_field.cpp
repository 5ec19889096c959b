#include "config-app/secret_field.h"

namespace diruzivaz {

SecretField::SecretField() { setEchoMode(QLineEdit::Password); }

void SecretField::showLoaded(bool keyStored) {
  // The daemon's settings are asked for once, when the window opens: a key stored by a save since
  // is newer than what they say.
  appKeySet = appKeySet || keyStored;
  setPlaceholderText(appKeySet ? "Saved" : "");
}

void SecretField::showStored(bool typedSince) {
  if (!typedSince) clear();
  appKeySet = true;
  setPlaceholderText("Saved");
}

}  // namespace diruzivaz
