#pragma once

#include <optional>

#include "daemon/core/app_config.h"
#include "daemon/core/entry.h"
#include "platform/base/pid_file.h"

namespace zuzudaz {

// The daemon's own start-up: the shared store, the system edits, the asset sync, the audit log and
// the server the wiring builds, then the main thread parked for good.
class DaemonStartup final : public StartupSteps {
 public:
  bool claimInstance() override;
  void loadStore() override;
  void removeLegacy() override;
  std::optional<AppConfig> readConfig() override;
  void apply(const std::optional<AppConfig>& config) override;
  void startAssets() override;
  void startAudit() override;
  void startXPC() override;
  void park() override;

 private:
  std::optional<platform::PidFile> held_;  // locked for the daemon's whole life
};

}  // namespace zuzudaz
