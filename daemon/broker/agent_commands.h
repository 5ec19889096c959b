#pragma once

#include <functional>
#include <string>

#include "daemon/broker/broker_tables.h"

namespace zuzudaz {

// The broker's operations behind the agent service's commands, each of the same name.
class AgentCommands {
 public:
  virtual ~AgentCommands() = default;

  virtual Dict status(Mode mode) = 0;
  virtual Dict passwordFallback() = 0;
  virtual Dict qrStart(Mode mode) = 0;
  virtual Dict qrPoll(const std::string& id) = 0;
  virtual Dict enroll(const std::string& grant, const std::string& user,
                      const std::string& password) = 0;
  virtual Dict pushStart(Mode mode, const std::string& user) = 0;
  // Run inside withLock().
  virtual Dict pushPoll(Tables& tables, const std::string& id) = 0;
  // Run inside withLock().
  virtual void pushCancel(Tables& tables, const std::string& id) = 0;
  virtual Dict offline(const std::string& user, const std::string& code, Mode mode) = 0;
  virtual Dict unlockPoll() = 0;
  virtual Dict touchIdStart(const std::string& reason) = 0;
  // Run inside withLock().
  virtual Dict touchIdPoll(Tables& tables, const std::string& id) = 0;
  virtual Dict touchIdCancel(const std::string& id) = 0;
  virtual Dict touchIdSetupRequest() = 0;
  // Runs fn(Tables&) holding the broker's lock.
  virtual void withLock(const std::function<void(Tables&)>& fn) = 0;
};

}  // namespace zuzudaz
