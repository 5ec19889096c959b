#include "daemon/service/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <set>

#include "daemon/core/store.h"
#include "daemon/service/data_file.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/paths.h"
#include "platform/base/utf8.h"

namespace zuzudaz {

namespace json = platform::json;
using json::Json;

namespace {

constexpr std::string_view kQueueFileName = "audit-queue.jsonl";
// Above this size the queue takes no more events.
constexpr off_t kQueueLimit = 20'971'520;
constexpr size_t kBatchSize = 100;
// The rejection (without a success in between) that gives a batch up.
constexpr int64_t kGiveUpAfter = 5;
constexpr int64_t kMaxLookupBackoff = 64;
constexpr std::string_view kNoUser = "00000000-0000-0000-0000-000000000000";

// The queue file may hold a little more than the limit; reading stops well above it.
constexpr size_t kMaxQueueRead = 64u << 20;

// A queue line: a JSON object whose members are all texts. A line that is not UTF-8 is not one.
std::optional<std::map<std::string, std::string>> parseLine(const std::string& line) {
  if (!platform::utf8::valid(line)) return std::nullopt;
  auto object = json::parseObject(line);
  if (!object) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : object->items()) {
    if (!value.is_string()) return std::nullopt;
    out[key] = value.get<std::string>();
  }
  return out;
}

std::string iso8601(platform::Clock::TimePoint when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

// Writes all of `data` at `offset`; false on any failure.
bool writeAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Answers that say the service is overloaded or away rather than that it refuses the batch.
bool transient(int64_t status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

std::string_view AuditLog::rawValue(EventType type) {
  switch (type) {
    case EventType::UserLoginSuccess:
      return "USER_LOGIN_SUCCESS";
    case EventType::UserLoginError:
      return "USER_LOGIN_ERROR";
    case EventType::UserLoginSuccessWithMFA:
      return "USER_LOGIN_SUCCESS_WITH_MFA";
    case EventType::UserLoginErrorWithMFA:
      return "USER_LOGIN_ERROR_WITH_MFA";
    case EventType::OfflineAuthLocked:
      return "CP_OFFLINE_AUTH_LOCKED";
    case EventType::EnrollmentCompleted:
      return "CP_ENROLLMENT_COMPLETED";
    case EventType::EnrollmentFailed:
      return "CP_ENROLLMENT_FAILED";
    case EventType::UserDeviceRemoved:
      return "USER_DEVICE_REMOVED";
    case EventType::LocalAdminChanged:
      return "CP_LOCAL_ADMIN_CHANGED";
  }
  return "";
}

AuditLog::AuditLog(platform::Clock& clock, platform::Random& random,
                   const platform::system::SystemInfo& system, Options options)
    : options_(std::move(options)), clock_(clock), random_(random), system_(system) {}

AuditLog::~AuditLog() {
  stopping_ = true;
  timer_.reset();
  queue_.sync([] {});
}

std::optional<RorezovClient> AuditLog::client() const {
  if (!options_.client) return std::nullopt;
  return options_.client();
}

std::string AuditLog::queueFile() const {
  std::string dir;
  if (options_.root.empty()) {
    dir = platform::systemPath(Paths::dataDir);
  } else if (options_.root == "/") {
    dir = std::string(Paths::dataDir);
  } else {
    dir = options_.root + std::string(Paths::dataDir);
  }
  return dir + "/" + std::string(kQueueFileName);
}

std::string AuditLog::newUuid() { return random_.uuid(false); }

// --- recording --------------------------------------------------------------------------------

void AuditLog::record(EventType type, const std::string& user, const std::string& userId,
                      const std::string& provider, const std::string& mode,
                      const std::string& context, const std::string& reason,
                      const std::optional<std::string>& description, const Extra& extra) {
  std::string machine = system_.computerName();
  Json data = {{"platform", "macos"},
               {"provider", provider},
               {"mode", mode},
               {"context", context},
               {"reason", reason},
               {"machine", machine.empty() ? "Mac" : machine},
               {"occurredAt", iso8601(clock_.now())}};
  for (const auto& [key, value] : extra) data[key] = value;

  std::string text = description.value_or(
      "macOS " + std::string(context == "privilege" ? "administrator approval" : "sign-in") + ": " +
      provider + ", " + reason);
  Json event = {{"auditId", newUuid()}, {"type", std::string(rawValue(type))},
                {"userName", user},     {"userId", userId},
                {"description", text},  {"data", json::dump(data)}};
  std::string line = json::dump(event) + "\n";

  std::lock_guard<std::mutex> guard(lock_);
  std::string path = queueFile();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_size > kQueueLimit) {
    dlog().error("audit queue full; event dropped");
    return;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  off_t end = st.st_size;
  // A line cut short earlier (a full disk, a crash) must not swallow this one.
  char last = '\n';
  if (end > 0 && ::pread(fd, &last, 1, end - 1) != 1) last = '\n';
  if (last != '\n') line.insert(line.begin(), '\n');
  // A short append is taken back whole, so the file never ends in half a line of ours.
  if (!writeAt(fd, line, end)) {
    if (::ftruncate(fd, end) != 0) {
      // Nothing more can be done; the next append starts on a fresh line.
    }
  }
  ::close(fd);
}

// --- draining ---------------------------------------------------------------------------------

void AuditLog::start() {
  timer_.reset();
  timer_ = std::make_unique<platform::dispatch::Timer>(queue_, clock_, std::chrono::seconds(20),
                                                       std::chrono::seconds(30), [this] {
                                                         if (!stopping_) drain();
                                                         if (options_.tickEnded)
                                                           options_.tickEnded();
                                                       });
}

std::vector<std::string> AuditLog::readLines() const {
  std::vector<std::string> lines;
  // Missing or unreadable reads as empty.
  auto content = platform::readFile(queueFile(), kMaxQueueRead);
  if (!content) return lines;
  size_t start = 0;
  while (start < content->size()) {
    size_t end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    if (end > start) lines.emplace_back(content->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void AuditLog::backOff() {
  typeLookupBackoff_ =
      typeLookupBackoff_ == 0 ? 1 : std::min(typeLookupBackoff_ * 2, kMaxLookupBackoff);
  skipCycles_ = typeLookupBackoff_;
}

void AuditLog::drain() {
  if (skipCycles_ > 0) {
    --skipCycles_;
    return;
  }
  auto service = client();
  if (!service) return;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> guard(lock_);
    lines = readLines();
  }
  if (lines.empty()) return;

  if (typeIds_.empty()) {
    auto result = service->call("GET", "/v1.4/audit-types", {}, std::nullopt, std::nullopt, {}, 15);
    const Json* list =
        result && result->success() ? json::getArray(*result->json, "Data") : nullptr;
    if (list != nullptr &&
        !std::all_of(list->begin(), list->end(), [](const Json& e) { return e.is_object(); })) {
      list = nullptr;
    }
    if (list == nullptr) {
      backOff();
      return;
    }
    typeLookupBackoff_ = 0;
    for (const Json& type : *list) {
      auto name = json::getString(type, "Name");
      auto id = json::getString(type, "AuditTypeId");
      if (name && id) typeIds_[*name] = *id;
    }
  }

  std::vector<std::string> batch(
      lines.begin(), lines.begin() + static_cast<long>(std::min(lines.size(), kBatchSize)));
  Json entries = Json::array();
  std::vector<std::string> unknown;
  for (const std::string& line : batch) {
    auto event = parseLine(line);
    if (!event) continue;  // removed with its batch, unreported
    auto type = event->find("type");
    auto id = typeIds_.find(type == event->end() ? std::string() : type->second);
    if (id == typeIds_.end()) {
      unknown.push_back(type == event->end() ? "?" : type->second);
      continue;
    }
    auto member = [&event](const char* key) -> std::optional<std::string> {
      auto it = event->find(key);
      if (it == event->end()) return std::nullopt;
      return it->second;
    };
    std::string auditId = member("auditId").value_or("");
    if (!member("auditId")) {
      auditId = newUuid();
      std::transform(auditId.begin(), auditId.end(), auditId.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    std::string userId = member("userId").value_or("");
    if (userId.empty()) userId = kNoUser;
    entries.push_back({{"AuditId", auditId},
                       {"AuditTypeId", id->second},
                       {"UserId", userId},
                       {"ActorUserId", userId},
                       {"Description", member("description").value_or("")},
                       {"Data", member("data").value_or("{}")}});
  }

  bool remove = entries.empty();  // nothing in the batch can be sent
  if (!entries.empty()) {
    auto result = service->call("POST", "/v1.4/audit/bulk", {}, entries, std::nullopt, {}, 20);
    if (!result) return;  // no answer: the same batch goes out on the next tick
    if (result->success()) {
      rejections_ = 0;
      dlog().info("audit: sent %{public}ld event(s)", {static_cast<int64_t>(entries.size())});
      remove = true;
    } else {
      std::string why = result->message().value_or("HTTP " + std::to_string(result->status));
      dlog().error("audit batch rejected (%{public}s)", {why});
      // An outage, an overloaded service or a proxy in trouble says nothing about the batch: it
      // waits like a batch without an answer, and only real refusals count toward giving it up.
      if (transient(result->status)) return;
      ++rejections_;
      if (result->status == 401 || result->status == 403) typeIds_.clear();
      if (rejections_ >= kGiveUpAfter) {
        rejections_ = 0;
        remove = true;
      }
    }
  }

  if (!unknown.empty()) {
    std::set<std::string> names(unknown.begin(), unknown.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
    dlog().error(
        "audit: dropped %{public}ld event(s) of unknown type %{public}s (%{public}ld types known)",
        {static_cast<int64_t>(unknown.size()), joined, static_cast<int64_t>(typeIds_.size())});
  }
  if (remove) removeBatch(batch);
}

void AuditLog::removeBatch(const std::vector<std::string>& batch) {
  std::lock_guard<std::mutex> guard(lock_);
  // Lines appended while the batch was out are kept: the batch goes only while it is still the
  // file's beginning. A file that cannot be read now reads as empty, so no line of the batch can
  // stay behind.
  std::vector<std::string> current = readLines();
  size_t keepFrom = 0;
  if (current.size() >= batch.size() && std::equal(batch.begin(), batch.end(), current.begin())) {
    keepFrom = batch.size();
  }
  std::string kept;
  for (size_t i = keepFrom; i < current.size(); ++i) kept += current[i] + "\n";
  replaceDataFile(queueFile(), kept);
}

}  // namespace zuzudaz
