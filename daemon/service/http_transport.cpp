#include "daemon/service/http_transport.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/service/curl_transfer.h"
#include "platform/base/ascii.h"
#include "platform/base/paths.h"

namespace zuzudaz::http {
namespace {

// An answer larger than this is not a plausible service answer; it ends the transfer.
constexpr size_t kMaxBody = 32u * 1024 * 1024;
// Idle connection holders kept for reuse between calls.
constexpr size_t kMaxPooled = 8;

using platform::ascii::equalsIgnoringCase;

// One connection holder: a multi handle, which keeps its finished connections and TLS sessions
// for the next request, and the easy handle its requests run on, reset between them.
struct Holder {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::chrono::steady_clock::time_point idleSince{};
};

// The shared "session": a process-wide pool of connection holders. A holder is used by one thread
// at a time, so no connection is ever shared between concurrent transfers.
class Pool {
 public:
  static Pool& shared() {
    static Pool* pool = new Pool();  // lives for the process, like the session it stands for
    return *pool;
  }

  // A holder whose easy handle starts from libcurl's defaults; both handles null when out of
  // memory.
  Holder take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        Holder h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h.easy);
        return h;
      }
    }
    Holder h{curl_multi_init(), curl_easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      release(h);
      return {};
    }
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 2L);
    return h;
  }

  void give(Holder h) {
    h.idleSince = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.size() < kMaxPooled) {
        idle_.push_back(h);
        return;
      }
    }
    release(h);
  }

  void releaseSurplus(std::chrono::steady_clock::duration unusedFor) {
    std::vector<Holder> surplus;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.size() <= 1) return;
      // The last one given back is the next one taken: it stays.
      const auto before = std::chrono::steady_clock::now() - unusedFor;
      auto unused = [before](const Holder& h) { return h.idleSince <= before; };
      auto keep = std::stable_partition(idle_.begin(), idle_.end() - 1,
                                        [&unused](const Holder& h) { return !unused(h); });
      surplus.assign(keep, idle_.end() - 1);
      idle_.erase(keep, idle_.end() - 1);
    }
    for (const Holder& h : surplus) release(h);
  }

  size_t idleCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
  }

 private:
  Pool() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void release(Holder h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  }
  std::mutex mutex_;
  std::vector<Holder> idle_;
};

struct Transfer {
  Response response;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response.body.size() + n > kMaxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new (possibly final) answer begins
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(std::string(name), std::string(value));
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string trustedCABundle() { return platform::systemPath("/etc/ssl/certs/ca-certificates.crt"); }

bool unsafeHeaderText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::string> Response::header(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [n, v] : headers) {
    if (!equalsIgnoringCase(n, name)) continue;
    if (out) {
      *out += ", " + v;
    } else {
      out = v;
    }
  }
  return out;
}

Outcome perform(const Request& request) {
  Outcome outcome;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || unsafeHeaderText(name) || unsafeHeaderText(value) ||
        name.find(':') != std::string::npos) {
      outcome.error = "unsafe request header";
      return outcome;
    }
  }
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(),
                                             [](char c) { return c >= 'A' && c <= 'Z'; })) {
    outcome.error = "unsupported method";
    return outcome;
  }

  Transfer transfer;
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  // Headers: exactly the given ones. libcurl's own "Accept" and "Expect" are switched off by
  // naming them without a value; an empty value is sent with the "Name;" form.
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
    return next != nullptr;
  };
  bool listOk = true;
  bool hasAccept = false, hasExpect = false;
  for (const auto& [name, value] : request.headers) {
    hasAccept = hasAccept || equalsIgnoringCase(name, "Accept");
    hasExpect = hasExpect || equalsIgnoringCase(name, "Expect");
    listOk = listOk && add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hasAccept) listOk = listOk && add("Accept:");
  if (!hasExpect) listOk = listOk && add("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headerList(list);
  if (!listOk) {
    outcome.error = "out of memory";
    return outcome;
  }

  Pool& pool = Pool::shared();
  Holder holder = pool.take();
  if (holder.multi == nullptr) {
    outcome.error = "out of memory";
    return outcome;
  }
  // The holder goes back to the pool however this request ends.
  struct GiveBack {
    Pool& pool;
    Holder holder;
    ~GiveBack() { pool.give(holder); }
  } giveBack{pool, holder};
  CURL* e = holder.easy;

  long idleMs = std::max<long>(1, static_cast<long>(request.idleTimeout.count()));
  long capMs = std::max<long>(1, static_cast<long>(request.transferCap.count()));
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  std::string bundle = trustedCABundle();
  applySecureOptions(e, bundle, idleMs, capMs);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);

  if (request.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  }

  TransferEnd end = runTransfer(holder.multi, e, [&request] {
    return request.clock != nullptr && request.clock->now() >= request.deadline;
  });
  outcome.timedOut = end.stopped;
  const bool finished = end.finished;
  const CURLcode result = end.result;

  if (outcome.timedOut) {
    outcome.error = "The request timed out.";
    return outcome;
  }
  if (!finished || result != CURLE_OK) {
    if (transfer.tooLarge) {
      outcome.error = "answer too large";
    } else if (errorBuffer[0] != '\0') {
      outcome.error = errorBuffer;
    } else {
      outcome.error = curl_easy_strerror(result);
    }
    return outcome;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  outcome.response = std::move(transfer.response);
  return outcome;
}

void releaseSurplusConnections(std::chrono::steady_clock::duration unusedFor) {
  Pool::shared().releaseSurplus(unusedFor);
}

size_t pooledConnectionHolders() { return Pool::shared().idleCount(); }

}  // namespace zuzudaz::http
