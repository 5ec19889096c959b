#pragma once

// The field of the application key, the one secret the window handles. The daemon never sends the
// secret back: the field only shows whether one is stored. A typed secret stays in the (masked)
// field until the daemon has stored it, so a refused or cancelled save sends it again when retried,
// and settings that come after it was typed leave it alone.

#include <QLineEdit>

namespace diruzivaz {

class SecretField : public QLineEdit {
 public:
  SecretField();

  // The daemon's settings arrived, saying whether it holds a key; what was typed stays.
  void showLoaded(bool keyStored);
  // The daemon stored a key: the window keeps the secret it sent no longer. One typed after that
  // save left (`typedSince`) stays for the next save.
  void showStored(bool typedSince);

  // Whether the daemon holds an application key.
  bool appKeySet = false;
};

}  // namespace diruzivaz
