#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/service/rorezov_client.h"
#include "daemon/service/tenant_assets.h"
#include "platform/base/clock.h"
#include "platform/base/random.h"
#include "platform/dispatch/dispatch.h"
#include "protocol/texts.h"

namespace zuzudaz {

// The daemon's keeper of the texts of the sign-in windows and of the tenant's logo. It loads the
// last downloaded copies at start-up, downloads fresh ones once a day, after every configuration
// change and shortly after the service announces a new version, and serves them from memory to
// the agent service. Downloads run one at a time on the asset queue; unforced ones back off after
// failures.
class AssetSync final : public AssetHints, public TenantAssets {
 public:
  using Texts = TenantAssets::Texts;

  // The served languages, in download order.
  static constexpr std::array<std::string_view, 2> languages{"en", "tr"};
  // Every text key of the plug-in's windows begins with this.
  static constexpr std::string_view textKeyPrefix = protocol::kTextKeyPrefix;

  // Makes the client for one download from the configuration of the moment; none when no
  // configuration is stored or it gives no client.
  using ClientFactory = std::function<std::optional<RorezovClient>()>;

  struct Options {
    std::string root;      // system root; empty: the system root of the moment
    ClientFactory client;  // none: no downloads
    // One logo download ends when no byte has moved for `logoIdleTimeout`; its caller waits at
    // most `logoWait` (on the clock) for it.
    std::chrono::milliseconds logoIdleTimeout{15'000};
    std::chrono::milliseconds logoWait{20'000};
    // For tests: called on the asset queue when a texts or a logo download has ended ("texts"
    // or "logo"), also when the back-off or a missing configuration stopped it at once.
    std::function<void(std::string_view kind)> downloadEnded;
  };

  // The daemon's instance, built by the daemon's wiring.
  static AssetSync& shared();

  // `clock` and `random` must outlive the sync.
  AssetSync(platform::Clock& clock, platform::Random& random, Options options);
  ~AssetSync() override;  // stops the timers and waits for a download under way
  AssetSync(const AssetSync&) = delete;
  AssetSync& operator=(const AssetSync&) = delete;

  // Start-up: loads the stored texts and logo, deletes the previous generation's logo file and
  // starts the daily timer (first run 5 to 60 s from now). Returns once the files are loaded.
  void start();
  // Queues a forced texts download followed by a forced logo download; returns at once.
  void refreshNow() override;
  // The asset versions a lock-status answer announced (none: the header was missing). Returns at
  // once; a changed version queues an unforced download 0 to 300 s later.
  void hint(const std::optional<std::string>& languageVersion,
            const std::optional<std::string>& brandingVersion) override;

  // The texts of a language; a language that is not served reads as "en". Empty when none are
  // held. Any thread.
  Texts texts(std::string_view language) const override;
  // A copy of the held logo (PNG), or none. Any thread.
  std::optional<std::string> logo() const override;

  // A text the plug-in may show: not empty, at most 300 characters as people count them, and no
  // control or format character other than the line feed.
  static bool acceptable(std::string_view text);
  // The addresses to try for the watermark value of the branding answer, in order: an https
  // address as it stands; a path under the service's web root, then under the API base.
  static std::vector<std::string> candidateURLs(std::string_view watermark,
                                                std::string_view apiBase);
  // The logo to keep for downloaded image bytes: a PNG or JPEG of 1 to 8,192 pixels per edge and
  // at most 16 MiB, turned upright and scaled down to at most 256 pixels on its longer edge,
  // encoded as PNG. None for anything else.
  static std::optional<std::string> normalize(std::string_view bytes);

 private:
  // Both run on the queue; `kind` is "texts" or "logo".
  void download(std::string_view kind, bool force);
  void fetchTexts(bool force);
  void fetchLogo(bool force);
  bool due(const std::string& kind, bool force);
  void done(const std::string& kind, bool ok);
  void noteVersion(const std::string& kind, const std::optional<std::string>& version);
  void write(std::string_view data, const std::string& path) const;
  std::pair<int64_t, std::optional<std::string>> get(const std::string& address) const;
  void setLogo(std::optional<std::string> next);
  std::optional<RorezovClient> client() const;
  std::string dataFile(std::string_view name) const;
  std::string resolve(std::string_view absolutePath) const;

  Options options_;
  platform::Clock& clock_;
  platform::Random& random_;
  std::atomic<bool> stopping_{false};

  // Guarded by lock_; read from any thread.
  mutable std::mutex lock_;
  std::map<std::string, Texts> texts_;
  std::optional<std::string> logo_;

  // Touched only on queue_ (timer_ also by start() and the destructor).
  std::map<std::string, platform::Clock::TimePoint> lastFetch_;
  std::map<std::string, int64_t> failures_;
  std::map<std::string, std::string> versions_;
  std::unique_ptr<platform::dispatch::Timer> timer_;
  struct Deferred;  // a download queued by a version change
  std::vector<std::unique_ptr<Deferred>> deferred_;

  // Last, so that it is the first to go: its remaining tasks still find every field above.
  platform::dispatch::SerialQueue queue_{"com.ziruvod.identity.assets"};
};

}  // namespace zuzudaz
