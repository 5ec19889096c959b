/*
 * Keeps a set of texts per language and a logo image, held in memory, stored in the data directory
 * and refreshed from the service. Start-up loads the stored files and sets a daily timer; explicit
 * refreshes and version hints queue further downloads. A download passes the back-off check,
 * fetches, swaps the new value in, writes the file and then records success or failure. Downloads
 * and their bookkeeping run on the queue, while the held texts and logo are shared with readers
 * and therefore guarded by the lock.
 */
#include "daemon/service/asset_sync.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>

#include "daemon/core/store.h"
#include "daemon/service/backoff.h"
#include "daemon/service/curl_transfer.h"
#include "daemon/service/data_file.h"
#include "daemon/service/http_transport.h"
#include "daemon/service/logo_image.h"
#include "platform/base/ascii.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/paths.h"
#include "platform/text/icu.h"
#include "platform/text/text.h"
#include "protocol/texts.h"

namespace zuzudaz {

namespace json = platform::json;
using json::Json;

namespace {

// The kind of a download is also the key of versions_, lastFetch_ and failures_, so texts and logo
// back off independently.
constexpr std::string_view kTexts = "texts";
constexpr std::string_view kLogo = "logo";
constexpr std::string_view kLogoFileName = "branding-logo.png";

// Back-off of unforced downloads: 10 minutes after a success, doubled per failure, at most 6 h.
constexpr int64_t kBackoffBase = 600;
// Doubling 600 s gives 19,200 s after five failures in a row; a sixth would give 38,400 s and is
// held at this cap.
constexpr int64_t kBackoffCap = 21'600;

// 16 MiB, checked while the bytes arrive and again before decoding.
constexpr size_t kMaxImageBytes = 16'777'216;
constexpr int kMaxImageEdge = 8'192;
constexpr int kLogoEdge = 256;
// The largest picture the decoder may allocate, in MiB: an 8,192-pixel square at 32 bits.
constexpr int kDecoderLimitMiB = 256;

using platform::ascii::endsWithIgnoringCase;
using platform::ascii::startsWithIgnoringCase;

// Blanks around a watermark value: the tab and the space separators, not line breaks.
bool isBlank(UChar32 c) {
  return c == 0x09 || platform::text::icu::charType(c) == U_SPACE_SEPARATOR;
}

std::string trimBlanks(std::string_view text) {
  return std::string(platform::text::trimWhere(text, isBlank));
}

// An address the URL parser accepts, with a host.
bool parses(const std::string& address) {
  // With flags 0 libcurl guesses no scheme, so an address without one is refused.
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  bool ok = curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK;
  char* host = nullptr;
  ok = ok && curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
       host[0] != '\0';
  // host is still null when the address was refused, which curl_free accepts.
  curl_free(host);
  curl_url_cleanup(url);
  return ok;
}

// "Data" when it is a list whose elements are all objects.
const Json* listOfObjects(const Json& object, std::string_view key) {
  const Json* list = json::getArray(object, key);
  if (list == nullptr) return nullptr;
  // An empty list passes; a single element of another type refuses the whole list.
  for (const Json& element : *list) {
    if (!element.is_object()) return nullptr;
  }
  return list;
}

// The texts a language answer offers: none when the language failed, else the accepted pairs
// (possibly none).
std::optional<AssetSync::Texts> offeredTexts(const std::optional<HTTPResult>& result) {
  if (!result || result->status != 200 || !result->json) return std::nullopt;
  if (json::getBool(*result->json, "Success") != true) return std::nullopt;
  const Json* data = listOfObjects(*result->json, "Data");
  if (data == nullptr) return std::nullopt;
  AssetSync::Texts kept;
  // From here on the answer counts as good even if it offers nothing: fetchTexts() then keeps what
  // it holds and records no failure.
  if (data->empty()) return kept;
  const Json* values = listOfObjects(data->front(), "Values");
  if (values == nullptr) return kept;
  for (const Json& value : *values) {
    auto key = json::getString(value, "Key");
    auto text = json::getString(value, "Value");
    if (!key || !text) continue;
    // Pairs are dropped one at a time, so a refused text does not cost the others. If a key comes
    // twice, its last accepted text stays.
    if (!key->starts_with(AssetSync::textKeyPrefix) || !AssetSync::acceptable(*text)) continue;
    kept[*key] = *text;
  }
  return kept;
}

// A stored texts file: a JSON object whose members are all texts.
std::optional<AssetSync::Texts> decodeTexts(const std::string& content) {
  auto object = json::parseObject(content);
  if (!object) return std::nullopt;
  AssetSync::Texts texts;
  for (const auto& [key, value] : object->items()) {
    // One member that is not a text refuses the whole file, and start() then leaves that language
    // without texts.
    if (!value.is_string()) return std::nullopt;
    texts[key] = value.get<std::string>();
  }
  return texts;
}

// Collects a logo download. tooLarge lets get() tell a transfer ended by the size limit from one
// that failed.
struct Body {
  std::string bytes;
  bool tooLarge = false;
};

size_t onLogoBytes(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  // With 16,777,000 bytes held, a piece of 216 bytes still fits; one of 217 sets tooLarge and is
  // not appended.
  if (body->bytes.size() + n > kMaxImageBytes) {
    body->tooLarge = true;
    return 0;  // ends the transfer; the status stays known
  }
  body->bytes.append(data, n);
  return n;
}

}  // namespace

// One delayed download. The timer's handler shares ownership of fired and only sets it;
// noteVersion() later removes the entries whose flag is set, so a handler never destroys the timer
// it is running from.
struct AssetSync::Deferred {
  std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<platform::dispatch::Timer> timer;
};

AssetSync::AssetSync(platform::Clock& clock, platform::Random& random, Options options)
    : options_(std::move(options)), clock_(clock), random_(random) {}

AssetSync::~AssetSync() {
  // Set before waiting on the queue: it makes get() give up a logo transfer under way and turns
  // downloads still queued into no-ops.
  stopping_ = true;
  timer_.reset();
  // Deferred timers belong to the queue; the download under way, if any, ends first.
  queue_.sync([this] { deferred_.clear(); });
}

std::optional<RorezovClient> AssetSync::client() const {
  if (!options_.client) return std::nullopt;
  return options_.client();
}

// The path must begin with a slash, since it is appended as it stands: root "/tmp/x" and "/etc/a"
// give "/tmp/x/etc/a". A root of "/" is handled apart because it would double the slash.
std::string AssetSync::resolve(std::string_view absolutePath) const {
  if (options_.root.empty()) return platform::systemPath(absolutePath);
  if (options_.root == "/") return std::string(absolutePath);
  return options_.root + std::string(absolutePath);
}

std::string AssetSync::dataFile(std::string_view name) const {
  return resolve(Paths::dataDir) + "/" + std::string(name);
}

// --- start-up and schedule --------------------------------------------------------------------

void AssetSync::start() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A language whose file is absent or does not decode gets no entry, and texts() answers with
    // an empty set for it.
    for (std::string_view language : languages) {
      auto content = platform::readFile(dataFile("texts-" + std::string(language) + ".json"));
      if (!content) continue;
      // What was accepted once is served as stored until a download replaces it.
      if (auto texts = decodeTexts(*content)) texts_[std::string(language)] = std::move(*texts);
    }
    logo_ = platform::readFile(dataFile(kLogoFileName));
  }

  // The previous client generation's logo; its directory may be writable by others, so the
  // entry is removed without following a link.
  std::string legacy = resolve(Paths::logoFile);
  size_t slash = legacy.find_last_of('/');
  if (auto dir = platform::SafeDir::open(legacy.substr(0, slash))) {
    dir->remove(legacy.substr(slash + 1));
  }

  // The random part keeps daemons started at the same moment from all asking the service at once.
  auto first = std::chrono::seconds(5 + static_cast<int64_t>(random_.uniform(0, 55)));
  timer_ = std::make_unique<platform::dispatch::Timer>(queue_, clock_, first,
                                                       std::chrono::hours(24), [this] {
                                                         // Forced, so the daily round ignores the back-off,
                                                         // yet it still moves the time from which the next
                                                         // unforced download is measured.
                                                         download(kTexts, true);
                                                         download(kLogo, true);
                                                       });
}

void AssetSync::refreshNow() {
  queue_.async([this] {
    download(kTexts, true);
    download(kLogo, true);
  });
}

void AssetSync::hint(const std::optional<std::string>& languageVersion,
                     const std::optional<std::string>& brandingVersion) {
  // The versions are captured by value because the block may run after the caller's strings are
  // gone.
  queue_.async([this, languageVersion, brandingVersion] {
    noteVersion(std::string(kTexts), languageVersion);
    noteVersion(std::string(kLogo), brandingVersion);
  });
}

// Schedules a download when the version of a kind changes. For versions a, a, b the first is
// recorded, the second returns early and the third sets a timer.
void AssetSync::noteVersion(const std::string& kind, const std::optional<std::string>& version) {
  if (!version || version->empty()) return;
  auto known = versions_.find(kind);
  if (known != versions_.end() && known->second == *version) return;
  bool first = known == versions_.end();
  // Recorded before any download is tried, so the same version does not schedule again if that
  // download fails; the daily round still fetches.
  versions_[kind] = *version;
  // The first version seen since start-up is only the baseline.
  if (first || stopping_) return;

  std::erase_if(deferred_, [](const std::unique_ptr<Deferred>& d) { return d->fired->load(); });
  // The delay spreads out clients that learn of a new version together. The download is unforced,
  // so due() may still turn it down when the timer fires.
  auto delay = std::chrono::seconds(static_cast<int64_t>(random_.uniform(0, 300)));
  auto deferred = std::make_unique<Deferred>();
  deferred->timer = std::make_unique<platform::dispatch::Timer>(
      queue_, clock_, delay, platform::Clock::Duration::zero(),
      [this, kind, fired = deferred->fired] {
        fired->store(true);
        download(kind, false);
      });
  deferred_.push_back(std::move(deferred));
}

void AssetSync::download(std::string_view kind, bool force) {
  if (stopping_) return;
  if (kind == kTexts) {
    fetchTexts(force);
  } else {
    fetchLogo(force);
  }
  // Also reached when the fetch was not due or failed: it reports the end of an attempt, not the
  // arrival of new data.
  if (options_.downloadEnded) options_.downloadEnded(kind);
}

// Decides whether a kind may be fetched now and, if so, records the attempt, so call it once per
// attempt. After two failures the interval is 2,400 s: an unforced call 2,000 s after the last
// attempt gets false and leaves the recorded time alone.
bool AssetSync::due(const std::string& kind, bool force) {
  auto now = clock_.now();
  if (!force) {
    auto last = lastFetch_.find(kind);
    if (last != lastFetch_.end()) {
      auto failed = failures_.find(kind);
      int64_t interval =
          backoffDelay(kBackoffBase, failed == failures_.end() ? 0 : failed->second, kBackoffCap);
      if (now - last->second < std::chrono::seconds(interval)) return false;
    }
  }
  lastFetch_[kind] = now;
  return true;
}

// Success clears the count, which returns the interval to its base. The count stops at the largest
// value because signed overflow is undefined.
void AssetSync::done(const std::string& kind, bool ok) {
  int64_t& failed = failures_[kind];
  if (ok) {
    failed = 0;
  } else if (failed < std::numeric_limits<int64_t>::max()) {
    ++failed;
  }
}

void AssetSync::write(std::string_view data, const std::string& path) const {
  replaceDataFile(path, data);
}

// --- texts ------------------------------------------------------------------------------------

void AssetSync::fetchTexts(bool force) {
  if (!due(std::string(kTexts), force)) return;
  auto service = client();
  if (!service) return;
  // One failed language marks the round as failed, but the remaining ones are still fetched and
  // kept.
  bool ok = true;
  for (std::string_view language : languages) {
    std::string code(language);
    auto result = service->call("GET", "/v1.4/Languages",
                                {{"name", code}, {"prefix", std::string(textKeyPrefix)}},
                                std::nullopt, std::nullopt, {}, 10);
    auto kept = offeredTexts(result);
    if (!kept) {
      ok = false;
      continue;
    }
    // An empty offer does not clear the texts already held.
    if (kept->empty()) continue;
    bool changed;
    {
      // The lock covers only the comparison and the swap. The file is written after its release,
      // so readers do not wait for the disk.
      std::lock_guard<std::mutex> guard(lock_);
      auto held = texts_.find(code);
      changed = held == texts_.end() || held->second != *kept;
      texts_[code] = *kept;
    }
    if (changed) write(json::dump(Json(*kept)), dataFile("texts-" + code + ".json"));
  }
  done(std::string(kTexts), ok);
}

AssetSync::Texts AssetSync::texts(std::string_view language) const {
  // A language that is not served falls back to the first in the list. A served one without texts
  // gives an empty set, not the fallback's texts.
  bool served = std::find(languages.begin(), languages.end(), language) != languages.end();
  std::string code(served ? language : languages.front());
  std::lock_guard<std::mutex> guard(lock_);
  auto held = texts_.find(code);
  return held == texts_.end() ? Texts{} : held->second;
}

bool AssetSync::acceptable(std::string_view text) { return protocol::acceptableText(text); }

// --- logo -------------------------------------------------------------------------------------

void AssetSync::fetchLogo(bool force) {
  const std::string kind(kLogo);
  if (!due(kind, force)) return;
  auto service = client();
  if (!service) return;
  auto result = service->call("GET", "/v1.4/branding", {}, std::nullopt, std::nullopt, {}, 15);
  if (!result || !result->success()) {
    done(kind, false);
    return;
  }
  std::string address;
  // Missing data or a missing field ends up as an empty address and clears the logo, whereas the
  // failed call above leaves the logo in place.
  if (const Json* data = result->data()) {
    address = trimBlanks(json::getString(*data, "QrCodeWatermarkUrl").value_or(""));
  }
  std::vector<std::string> candidates;
  if (!address.empty()) candidates = candidateURLs(address, service->baseURL());
  if (candidates.empty()) {
    // The tenant has no logo, or none that can be fetched.
    setLogo(std::nullopt);
    done(kind, true);
    return;
  }
  int64_t lastStatus = 0;
  // The first 200 with a non-empty body settles the round, even if normalize() refuses the image;
  // the logo is then cleared and the round still counts as a success.
  for (const std::string& candidate : candidates) {
    auto [status, body] = get(candidate);
    lastStatus = status;
    if (status == 200 && body && !body->empty()) {
      setLogo(normalize(*body));
      done(kind, true);
      return;
    }
  }
  // Only the last candidate's status decides: 500 then 404 clears the logo, while 404 then 500
  // keeps it and counts a failure.
  if (lastStatus == 404) {
    setLogo(std::nullopt);
    done(kind, true);
  } else {
    done(kind, false);
  }
}

// Turns the watermark value into the addresses to try, in order. For "img/a.png" and an API base
// B/api/ these are B/img/a.png and then B/api/img/a.png; a base without the /api ending gives one
// address. An absolute HTTPS address is used alone.
std::vector<std::string> AssetSync::candidateURLs(std::string_view watermark,
                                                  std::string_view apiBase) {
  std::vector<std::string> out;
  if (startsWithIgnoringCase(watermark, "https://")) {
    std::string address(watermark);
    if (parses(address)) out.push_back(address);
    return out;
  }
  // Any other scheme, plain HTTP included, yields no candidate, and fetchLogo() then clears the
  // logo.
  if (watermark.find("://") != std::string_view::npos) return out;
  std::string path(watermark);
  if (!path.starts_with('/')) path.insert(path.begin(), '/');

  std::string api(apiBase);
  while (!api.empty() && api.back() == '/') api.pop_back();
  std::string webRoot = endsWithIgnoringCase(api, "/api") ? api.substr(0, api.size() - 4) : api;
  auto add = [&out, &path](const std::string& base) {
    std::string address = base + path;
    if (parses(address)) out.push_back(address);
  };
  add(webRoot);
  if (webRoot != api) add(api);
  return out;
}

// Fetches one address. Status 0 means no complete answer; a status without a body means the
// picture went over the size limit.
std::pair<int64_t, std::optional<std::string>> AssetSync::get(const std::string& address) const {
  // A session of its own: a fresh handle with its own connections, no cookies, no cache, and no
  // header of the service's (nor libcurl's "Accept").
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return {0, std::nullopt};
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    curl_easy_cleanup(easy);
    return {0, std::nullopt};
  }
  curl_slist* headers = curl_slist_append(nullptr, "Accept:");
  Body body;
  // libcurl reads a timeout of 0 as no limit or its default, so zero and negative settings become
  // 1 ms.
  long idleMs = std::max<long>(1, static_cast<long>(options_.logoIdleTimeout.count()));
  long waitMs = std::max<long>(1, static_cast<long>(options_.logoWait.count()));
  std::string bundle = http::trustedCABundle();
  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  http::applySecureOptions(easy, bundle, idleMs, waitMs);
  // Redirects are followed as a browser would, but never away from HTTPS.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onLogoBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);

  auto deadline = clock_.now() + options_.logoWait;
  // The stop condition is what lets the destructor end a transfer early; the deadline follows
  // clock_, not libcurl's own timing.
  http::TransferEnd end =
      http::runTransfer(multi, easy, [&] { return stopping_ || clock_.now() >= deadline; });
  long status = 0;
  // When onLogoBytes returns 0 libcurl reports a write error. With tooLarge set that still counts
  // as an answer, so the status is read and returned.
  bool answered = end.finished &&
                  (end.result == CURLE_OK || (end.result == CURLE_WRITE_ERROR && body.tooLarge));
  if (answered) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  // libcurl does not copy the header list, so it is freed only once the handle is gone.
  curl_slist_free_all(headers);
  if (!answered) return {0, std::nullopt};
  if (body.tooLarge) return {status, std::nullopt};
  return {status, std::move(body.bytes)};
}

std::optional<std::string> AssetSync::normalize(std::string_view bytes) {
  if (bytes.size() > kMaxImageBytes) return std::nullopt;
  // Downloaded bytes are decoded in memory only, and the decoder may not allocate a picture
  // larger than an 8,192-pixel square at 32 bits.
  try {
    // The shift gives 268,435,456 bytes, exactly 8,192 x 8,192 pixels of four bytes.
    return normalizeLogo(bytes, {kMaxImageEdge, size_t{kDecoderLimitMiB} << 20, kLogoEdge});
  } catch (...) {
    // Whatever goes wrong in decoding refuses the image; nothing escapes to the queue.
    return std::nullopt;
  }
}

// Replaces the held logo first and then brings the file into line; nullopt means no logo.
void AssetSync::setLogo(std::optional<std::string> next) {
  std::optional<std::string> old;
  {
    std::lock_guard<std::mutex> guard(lock_);
    old = std::move(logo_);
    logo_ = next;
  }
  // Equal bytes leave the file and the log untouched, so a daily download of the same picture
  // writes nothing.
  if (old && next && *old == *next) return;
  std::string path = dataFile(kLogoFileName);
  if (next) {
    write(*next, path);
    dlog().info("tenant logo %{public}s", {"updated"});
  } else if (old) {
    ::unlink(path.c_str());
    dlog().info("tenant logo %{public}s", {"removed"});
  }
}

// Returns a copy made under the lock, so the caller's picture stays intact when setLogo() swaps in
// another.
std::optional<std::string> AssetSync::logo() const {
  std::lock_guard<std::mutex> guard(lock_);
  return logo_;
}

}  // namespace zuzudaz
