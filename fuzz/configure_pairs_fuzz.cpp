// The root command line's arguments, as "zuzudaz --configure name=value ..." hands them over: the
// input is the argument vector after the program path, its elements separated by NUL bytes (an
// argument cannot hold one). The pairs go to the daemon's side of the command line as its client
// sends them, against a store whose items live in memory and that holds one whole configuration
// before every input. A change that is refused leaves the stored configuration as it was; one
// that is taken stores an account address the service client can use.
#include <string>
#include <vector>

#include "daemon/core/entry.h"
#include "daemon/core/root_cli.h"
#include "daemon/core/store.h"
#include "fuzz_support.h"
#include "platform/base/clock.h"
#include "platform/base/random.h"
#include "platform/keychain/fake_keychain.h"

using zuzudaz::AppConfig;
using zuzudaz::Dict;
using zuzudaz::RootCLI;
using zuzudaz::Store;

namespace {

// The daemon's parts as the command line sees them, doing nothing beyond the store.
class QuietServices : public RootCLI::Services {
 public:
  QuietServices(Store& store, platform::Clock& clock) : store_(store), clock_(clock) {}
  Store& store() const override { return store_; }
  platform::Clock& clock() const override { return clock_; }
  void apply(const std::optional<AppConfig>&) const override {}
  std::string sudoHookState(const std::optional<AppConfig>&) const override { return "on"; }
  bool consoleUsesZiruvod() const override { return true; }
  void refreshAssets() const override {}
  std::string touchIdDiagnosis() const override { return {}; }
  void withConfigLock(const std::function<void()>& fn) const override { fn(); }

 private:
  Store& store_;
  platform::Clock& clock_;
};

struct Daemon {
  platform::keychain::FakeKeychain keychain;
  platform::ManualClock clock;
  Store store{keychain, clock, platform::Random::system(), fuzz::systemRoot()};
  QuietServices services{store, clock};
  AppConfig stored;

  Daemon() {
    store.load();
    stored.AccountURL = "https://tenant.example.com/api";
    stored.AppId = "id";
    stored.AppKey = "key";
    stored.TenantId = "t";
    stored.AuthMode = "ziruvod";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Daemon* daemon = new Daemon();
  std::string_view input = fuzz::text(data, size);
  std::vector<std::string> args{"/usr/local/bin/zuzudaz"};
  while (true) {
    size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  for (const auto& [name, value] : zuzudaz::configurePairs(args)) {
    if (name.empty() || name.find('=') != std::string::npos) {
      fuzz::broken("a pair's name is empty or holds an equals sign");
    }
  }
  zuzudaz::Invocation invocation = zuzudaz::parseInvocation(args);
  if (invocation.kind != zuzudaz::Invocation::Kind::Command || invocation.command != "configure") {
    return 0;
  }

  // The fake item store notes every call; the notes of one input are dropped with it.
  daemon->keychain.clearCalls();
  daemon->keychain.set(Store::keychainService, Store::configAccount, daemon->stored.encode());
  Dict request{{"cmd", "configure"}};
  for (const auto& [name, value] : invocation.arguments) request["arg." + name] = value;
  Dict answer = RootCLI::handle(0, request, daemon->services);
  std::optional<AppConfig> now = daemon->store.config();
  if (!now) fuzz::broken("the configuration does not read back after a change");
  std::string exit = answer["exit"];
  if (exit == "0") {
    if (!AppConfig::normalize(now->AccountURL)) fuzz::broken("a change stores an unusable address");
  } else if (exit == "1") {
    if (!(*now == daemon->stored)) fuzz::broken("a refused change changed the configuration");
  } else {
    fuzz::broken("the answer's exit status is neither 0 nor 1");
  }
  return 0;
}
