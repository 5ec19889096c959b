#pragma once

// How the window talks to the daemon. Each request runs on the small worker queue the program hands
// in and gives its reply back to the GUI thread, so a request that never ends (an approval left
// open, a daemon that does not answer) never blocks the window; a reply that comes after the window
// is gone is dropped.

#include <functional>
#include <memory>
#include <string>

#include "config-app/admin_client.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/main_thread.h"

namespace diruzivaz {

inline constexpr char kNotRunning[] = "The Ziruvod Identity service is not running.";
inline constexpr char kWaiting[] = "Waiting for administrator approval\u2026";

std::string valueOf(const Reply& reply, const std::string& key);
bool succeeded(const Reply& reply);
// The daemon's own words for a failed request, or `otherwise` when it gave none.
std::string failureMessage(const Reply& reply, const std::string& otherwise);

class RequestRunner {
 public:
  // `requests` must outlive every request sent (a program's queue that is never destroyed, as
  // requests may never end).
  RequestRunner(platform::ui::MainThread& mainThread, std::shared_ptr<AdminChannel> admin,
                platform::dispatch::Queue& requests);
  // Drops every reply still to come.
  ~RequestRunner();
  RequestRunner(const RequestRunner&) = delete;
  RequestRunner& operator=(const RequestRunner&) = delete;

  // Runs one request on the request queue and hands its reply to `done` on the GUI thread.
  void run(const std::string& cmd, Args args, bool authorize,
           std::function<void(const Reply&)> done);

 private:
  class Dispatcher;

  std::shared_ptr<AdminChannel> admin_;
  platform::dispatch::Queue& requests_;
  std::shared_ptr<Dispatcher> dispatcher_;
};

}  // namespace diruzivaz
