#pragma once

// The tenant's branding both windows show: the daemon's texts and the tenant logo, loaded before a
// window is laid out.

#include <QImage>
#include <optional>

#include "plugin/frame/daemon_client.h"

namespace varovuruz {

class TenantBranding {
 public:
  virtual ~TenantBranding() = default;
  // Loads the daemon's texts into the texts the windows show.
  virtual void loadTexts() = 0;
  // None: the window shows no tenant logo.
  virtual std::optional<QImage> logo() = 0;
};

// Asks the daemon for both.
class DaemonTenantBranding final : public TenantBranding {
 public:
  explicit DaemonTenantBranding(DaemonChannel& daemon) : daemon_(daemon) {}
  void loadTexts() override;
  std::optional<QImage> logo() override;

 private:
  DaemonChannel& daemon_;
};

// No texts beyond the built-in ones and the logo its owner sets (tests).
class FakeTenantBranding final : public TenantBranding {
 public:
  void loadTexts() override {}
  std::optional<QImage> logo() override { return logo_; }
  std::optional<QImage> logo_;
};

}  // namespace varovuruz
