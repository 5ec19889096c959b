// The asset sync's reading of the identity service's texts and branding answers. The input is
// three answers, each ended by a line "====" (the last by the end of the input): to the English
// texts request, to the Turkish texts request and to the branding request. An answer is its status
// on the first line ("-": no answer at all) and the body after it.
//
// One asset sync runs for the whole run, as in the daemon, and each input is one forced download
// of each kind. The link replaces the service client's transport by the input's answers, and the
// logo download's transfer by one that gets no answer (see CMakeLists.txt), so nothing leaves the
// process. A text that is served after a download that changed it must be one the plug-in may
// show, and the file written for it must hold what is served.
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/core/store.h"
#include "daemon/service/asset_sync.h"
#include "daemon/service/curl_transfer.h"
#include "daemon/service/http_transport.h"
#include "fixed_system.h"
#include "fuzz_support.h"
#include "platform/base/clock.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/random.h"
#include "platform/system/system_info.h"

namespace http = zuzudaz::http;
using zuzudaz::AssetSync;

namespace {

constexpr std::string_view kServiceBase = "https://tenant.example.com/api";

using fuzz::FixedSystem;

struct Answer {
  bool none = true;
  http::Response response;
};

// The answers of the input, by request; read by the transport on the asset queue while the
// fuzzer's thread waits for the downloads to end.
Answer english, turkish, branding;

platform::ManualClock& fuzzClock() {
  static platform::ManualClock instance;
  return instance;
}

std::optional<zuzudaz::RorezovClient> makeClient() {
  static FixedSystem system;
  zuzudaz::AppConfig config;
  config.AccountURL = std::string(kServiceBase);
  config.AppId = "fuzz-app";
  config.AppKey = "fuzz-app-key-0123456789";
  config.TenantId = "t";
  static zuzudaz::ResponseVerifier::ReplayCache replays;
  zuzudaz::ServiceContext context(fuzzClock(), system, platform::Random::system(), replays);
  context.appVersion = "1.0.0";
  return zuzudaz::RorezovClient::make(config, context);
}

std::string dataFile(const std::string& name) {
  return fuzz::systemRoot() + std::string(zuzudaz::Paths::dataDir) + "/" + name;
}

// Downloads ended since the count was last reset.
std::mutex mutex;
std::condition_variable changed;
int ended = 0;

std::unique_ptr<AssetSync> makeSync() {
  AssetSync::Options options;
  options.root = fuzz::systemRoot();
  options.client = makeClient;
  options.downloadEnded = [](std::string_view) {
    std::lock_guard<std::mutex> guard(mutex);
    ++ended;
    changed.notify_all();
  };
  std::filesystem::create_directories(dataFile(""));
  std::filesystem::permissions(dataFile(""), std::filesystem::perms::owner_all);
  auto sync =
      std::make_unique<AssetSync>(fuzzClock(), platform::Random::system(), std::move(options));
  sync->start();
  return sync;
}

std::string_view part(std::string_view& input) {
  constexpr std::string_view kEnd = "\n====\n";
  size_t end = input.find(kEnd);
  std::string_view out = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + kEnd.size());
  return out;
}

Answer answer(std::string_view text) {
  Answer out;
  if (text.empty()) return out;
  size_t end = text.find('\n');
  std::string_view status = text.substr(0, end);
  if (status == "-") return out;
  out.none = false;
  int64_t value = 0;
  std::from_chars(status.data(), status.data() + status.size(), value);
  out.response.status = value;
  out.response.body = end == std::string_view::npos ? "" : std::string(text.substr(end + 1));
  return out;
}

}  // namespace

// The service client's transport: the input's answer to each of the three requests.
http::Outcome fuzzPerform(const http::Request& request) __asm__(
    "__wrap__ZN7zuzudaz4http7performERKNS0_7RequestE");
http::Outcome fuzzPerform(const http::Request& request) {
  if (!request.url.starts_with(kServiceBase)) {
    fuzz::broken("a request leaves the service's address");
  }
  const Answer* given = nullptr;
  if (request.url.find("/v1.4/Languages") != std::string::npos) {
    given = request.url.find("name=tr") != std::string::npos ? &turkish : &english;
  } else if (request.url.find("/v1.4/branding") != std::string::npos) {
    given = &branding;
  } else {
    fuzz::broken("the asset sync asks for something other than texts and branding");
  }
  http::Outcome outcome;
  if (given->none) {
    outcome.error = "no answer";
  } else {
    outcome.response = given->response;
  }
  return outcome;
}

// The logo's own transfer: never an answer.
http::TransferEnd fuzzTransfer(CURLM*, CURL*, const std::function<bool()>&) __asm__(
    "__wrap__ZN7zuzudaz4http11runTransferEPvS1_RKSt8functionIFbvEE");
http::TransferEnd fuzzTransfer(CURLM*, CURL*, const std::function<bool()>&) {
  return http::TransferEnd{};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  english = answer(part(input));
  turkish = answer(part(input));
  branding = answer(part(input));

  static const std::unique_ptr<AssetSync> sync = makeSync();
  std::map<std::string, AssetSync::Texts> before;
  for (std::string_view language : AssetSync::languages) {
    before[std::string(language)] = sync->texts(language);
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ended = 0;
  }
  sync->refreshNow();
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [] { return ended >= 2; });
  }
  if (sync->logo()) fuzz::broken("a logo is kept without a logo download");

  for (std::string_view language : AssetSync::languages) {
    AssetSync::Texts served = sync->texts(language);
    if (served == before[std::string(language)]) continue;
    if (served.empty()) fuzz::broken("a download takes every text away");
    for (const auto& [key, text] : served) {
      if (!key.starts_with(AssetSync::textKeyPrefix)) {
        fuzz::broken("a text is kept under a foreign key");
      }
      if (!AssetSync::acceptable(text)) {
        fuzz::broken("a text is kept that the plug-in may not show");
      }
    }
    auto file = platform::readFile(dataFile("texts-" + std::string(language) + ".json"));
    auto stored = file ? platform::json::parseObject(*file) : std::nullopt;
    if (!stored || stored->size() != served.size()) {
      fuzz::broken("a texts file differs from its texts");
    }
    for (const auto& [key, text] : served) {
      if (platform::json::getString(*stored, key) != text) {
        fuzz::broken("a texts file differs from its texts");
      }
    }
  }
  return 0;
}
