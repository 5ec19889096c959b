#pragma once

namespace zuzudaz {

// The timer that puts the Ziruvod sign-in back once a user is at the console.
class ConsoleRestore {
 public:
  virtual ~ConsoleRestore() = default;
  // Starts (or restarts) the timer; returns at once.
  virtual void startConsoleRestore() = 0;
};

}  // namespace zuzudaz
