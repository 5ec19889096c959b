#include "config-app/secret_field.h"

namespace diruzivaz {

SecretField::SecretField() { setEchoMode(QLineEdit::Password); }

void SecretField::showLoaded(bool keyStored) {
  clear();
  appKeySet = keyStored;
  setPlaceholderText(keyStored ? "Saved" : "");
}

void SecretField::showStored() { showLoaded(true); }

}  // namespace diruzivaz
