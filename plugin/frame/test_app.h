#pragma once

// The one application object of a frame test program, offscreen.

#include <QApplication>
#include <cstdlib>

namespace varovuruz::testing {

inline QApplication& testApp() {
  static int argc = 1;
  static char name[] = "varovuruz_frame_test";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *instance;
}

}  // namespace varovuruz::testing
