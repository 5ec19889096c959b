// The audit queue file, as the audit log's upload tick reads it: the input is the whole file. Each
// input runs one tick of the daemon's audit log on a manual clock, against a service that knows
// every event type and takes every batch; the link replaces the transport's one function (see
// CMakeLists.txt) by that service. A tick that sent its batch removes exactly the batch's lines
// and keeps every line after them; what it sends is a list of events whose members are texts.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/core/store.h"
#include "daemon/service/audit_log.h"
#include "daemon/service/http_transport.h"
#include "daemon/service/rorezov_client.h"
#include "fixed_system.h"
#include "fuzz_support.h"
#include "platform/base/clock.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/random.h"
#include "platform/system/system_info.h"

namespace http = zuzudaz::http;
namespace json = platform::json;
using zuzudaz::AuditLog;

namespace {

constexpr size_t kBatch = 100;
const std::string kQueue = std::string(zuzudaz::Paths::dataDir) + "/audit-queue.jsonl";

using fuzz::FixedSystem;

std::mutex mutex;
std::condition_variable changed;
uint64_t ticks = 0;
// The bodies of the batches the service was sent during the tick.
std::vector<std::optional<std::string>> batches;

json::Json auditTypes() {
  json::Json list = json::Json::array();
  for (auto type :
       {AuditLog::EventType::UserLoginSuccess, AuditLog::EventType::UserLoginError,
        AuditLog::EventType::UserLoginSuccessWithMFA, AuditLog::EventType::UserLoginErrorWithMFA,
        AuditLog::EventType::OfflineAuthLocked, AuditLog::EventType::EnrollmentCompleted,
        AuditLog::EventType::EnrollmentFailed, AuditLog::EventType::UserDeviceRemoved,
        AuditLog::EventType::LocalAdminChanged}) {
    std::string name(AuditLog::rawValue(type));
    list.push_back({{"Name", name}, {"AuditTypeId", "T-" + name}});
  }
  return list;
}

struct Daemon {
  platform::ManualClock clock;
  FixedSystem system;
  zuzudaz::ResponseVerifier::ReplayCache replays;
  std::unique_ptr<AuditLog> audit;

  Daemon() {
    zuzudaz::AppConfig config;
    config.AccountURL = "https://tenant.example.com/api";
    config.AppId = "fuzz-app";
    config.AppKey = "fuzz-app-key";
    zuzudaz::ServiceContext context(clock, system, platform::Random::system(), replays);
    AuditLog::Options options;
    options.root = fuzz::systemRoot();
    options.client = [config, context] { return zuzudaz::RorezovClient::make(config, context); };
    options.tickEnded = [] {
      std::lock_guard<std::mutex> lock(mutex);
      ++ticks;
      changed.notify_all();
    };
    audit = std::make_unique<AuditLog>(clock, platform::Random::system(), system, options);
  }

  // Runs the next tick of the upload timer and waits for its end.
  void tick() {
    static bool started = false;
    uint64_t before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = ticks;
    }
    if (!started) {
      audit->start();
      started = true;
      clock.advance(std::chrono::seconds(20));
    } else {
      clock.advance(std::chrono::seconds(30));
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return ticks > before; })) {
      fuzz::broken("the upload tick did not run");
    }
  }
};

std::vector<std::string> lines(std::string_view content) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    if (end > start) out.emplace_back(content.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// The service: every event type for the type list, success for every batch.
http::Outcome fuzzPerform(const http::Request& request) __asm__(
    "__wrap__ZN7zuzudaz4http7performERKNS0_7RequestE");
http::Outcome fuzzPerform(const http::Request& request) {
  http::Outcome outcome;
  outcome.response = http::Response{};
  outcome.response->status = 200;
  json::Json answer = {{"Success", true}};
  if (request.method == "GET" && request.url.ends_with("/v1.4/audit-types")) {
    answer["Data"] = auditTypes();
  } else if (request.method == "POST" && request.url.ends_with("/v1.4/audit/bulk")) {
    std::lock_guard<std::mutex> lock(mutex);
    batches.push_back(request.body);
  } else {
    fuzz::broken("the audit log asks the service for something else");
  }
  outcome.response->body = json::dump(answer);
  return outcome;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Daemon* daemon = new Daemon();
  std::string_view input = fuzz::text(data, size);
  fuzz::writeFile(kQueue, input, 0600);
  {
    std::lock_guard<std::mutex> lock(mutex);
    batches.clear();
  }
  daemon->tick();

  std::vector<std::string> queued = lines(input);
  std::vector<std::optional<std::string>> sent;
  {
    std::lock_guard<std::mutex> lock(mutex);
    sent.swap(batches);
  }
  if (sent.size() > 1) fuzz::broken("one tick sent more than one batch");
  if (!sent.empty()) {
    if (!sent[0]) fuzz::broken("a batch went out without a body");
    auto list = json::parse(*sent[0]);
    if (!list || !list->is_array() || list->empty() ||
        list->size() > std::min(queued.size(), kBatch)) {
      fuzz::broken("a batch is not a list of the queued events");
    }
    for (const auto& event : *list) {
      for (const char* key :
           {"AuditId", "AuditTypeId", "UserId", "ActorUserId", "Description", "Data"}) {
        if (!json::getString(event, key)) fuzz::broken("an event of a batch lacks a text member");
      }
    }
  }

  // A file without a line is left as it is. Otherwise every tick here ends with its batch taken
  // (sent, or not sendable at all): the lines after it stay, in order.
  std::string kept(input);
  if (!queued.empty()) {
    kept.clear();
    for (size_t i = std::min(queued.size(), kBatch); i < queued.size(); ++i) {
      kept += queued[i] + "\n";
    }
  }
  auto after = platform::readFile(fuzz::systemRoot() + kQueue);
  if (!after) fuzz::broken("the queue file cannot be read after a tick");
  if (*after != kept) fuzz::broken("a tick did not remove exactly its batch");
  return 0;
}
