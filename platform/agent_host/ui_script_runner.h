#pragma once

// Runs the part of the UI script authd handed this host (see ui_script.h) on the application's
// main thread, one step after the other, beside whatever the plug-ins show. A step that cannot be
// done stops the script and is logged; nothing else in the host depends on it.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <string>
#include <vector>

#include "platform/authorization/ui_script.h"

class QWidget;

namespace platform::agent_host {

class UiScriptRunner : public QObject {
 public:
  UiScriptRunner(std::vector<authorization::UiStep> steps, QObject* parent = nullptr);

  // The first step runs from the event loop.
  void start();
  bool finished() const { return next_ >= steps_.size() || !failure_.empty(); }
  // Why the script stopped early; empty while it runs or once every step was done.
  const std::string& failure() const { return failure_; }

 private:
  void tick();
  // Does one step; false when it must be tried again later (a wait still waiting).
  bool perform(const authorization::UiStep& step);
  void stop(const authorization::UiStep& step, const std::string& why);

  std::vector<authorization::UiStep> steps_;
  size_t next_ = 0;
  std::string failure_;
  QTimer timer_;
  QElapsedTimer waiting_;  // since the current wait began
  bool inWait_ = false;
  // The widgets earlier steps acted on or waited for; fresh looks past them. A widget deleted
  // since drops out by itself, so a new one at its address still counts as fresh.
  std::vector<QPointer<QWidget>> matched_;
};

// The visible widget of that object name in any top-level window; null when none shows.
QWidget* findVisibleWidget(const QString& name);
// The same, passing over the widgets of `skip`.
QWidget* findVisibleWidget(const QString& name, const std::vector<QPointer<QWidget>>& skip);

}  // namespace platform::agent_host
