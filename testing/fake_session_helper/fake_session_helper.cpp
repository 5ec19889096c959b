/*
 * Plays a session helper towards the daemon: it connects to the session service, subscribes,
 * records the named events that arrive and answers them by script or by default, with real P-256
 * keys and signatures. Events enter at onEvent, which picks a reaction and then sends, holds,
 * delays or drops. A held reply stays in held_ until answerHeld takes it out by its token, so a
 * delay, a release and a cancel can compete and only the first one answers. mutex_ guards the
 * connection, script, records and held replies, and is let go before sending or calling functions
 * that lock it again. Call connect before expecting events.
 */
#include "testing/fake_session_helper/fake_session_helper.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "platform/base/base64.h"
#include "protocol/requirements.h"
#include "protocol/services.h"

namespace testing_support {
namespace {

using platform::xpc::Connection;
using platform::xpc::Event;
using platform::xpc::Message;

// A request to the daemon is answered at once; this only bounds a broken test.
constexpr std::chrono::seconds kAnswerWait{10};

// Lets KeyPtr free the key on each return path, early failures included.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string bytesOf(const unsigned char* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The P-256 private key of a "key" text; null for anything else.
KeyPtr privateKey(const std::string& keyBase64) {
  auto der = platform::base64::decode(keyBase64);
  if (!der || der->empty()) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())));
  // The decoder moves p past what it read, so p short of the end means extra bytes after the key;
  // such text is refused.
  if (!key || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    return nullptr;
  }
  char group[32] = {};
  size_t length = 0;
  // Other key types and other curves are refused here; "prime256v1" is OpenSSL's name for P-256.
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &length) != 1 ||
      std::string_view(group, length) != "prime256v1") {
    return nullptr;
  }
  return key;
}

// The DER-encoded ECDSA signature over the SHA-256 digest of `message`.
std::optional<std::string> derSignature(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  size_t size = 0;
  // The call with a null output only reports the largest possible size; the second call signs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()) != 1) {
    return std::nullopt;
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data,
                     message.size()) != 1) {
    return std::nullopt;
  }
  // A DER signature varies in length with its two numbers, so the buffer is cut to the size really
  // written.
  signature.resize(size);
  return signature;
}

// The same signature as its two 32-byte numbers r and s.
std::optional<std::string> rawSignature(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
  if (!sig) return std::nullopt;
  unsigned char raw[64];
  // Pads with zeros on the left, so a number that needs only 31 bytes still fills its 32 and s
  // always starts at byte 32. A number too large for 32 bytes makes the call fail.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
    return std::nullopt;
  }
  return bytesOf(raw, sizeof raw);
}

// A missing key and an empty value look the same to callers.
std::string valueOf(const FakeSessionHelper::Dict& dict, const std::string& key) {
  auto it = dict.find(key);
  return it == dict.end() ? std::string() : it->second;
}

}  // namespace

const std::string& FakeSessionHelper::daemonRequirement() { return protocol::Requirements::cli(); }

FakeSessionHelper::FakeSessionHelper() : FakeSessionHelper(Options()) {}

// An empty requirement selects daemonRequirement, so a test sets one only to pin something else.
FakeSessionHelper::FakeSessionHelper(Options options)
    : requirement_(options.requirement.empty() ? daemonRequirement() : options.requirement),
      onReceived_(std::move(options.onReceived)),
      life_(std::make_shared<Life>()),
      fingerprintSet_(std::move(options.fingerprintSet)) {
  life_->self = this;
}

// The order matters. Clearing self under the life mutex waits for a running onEvent and turns
// later events away, so no new thread joins delayed_ during the loop below. For the same reason
// the onReceived callback must not destroy this object: its own call holds that mutex.
FakeSessionHelper::~FakeSessionHelper() {
  {
    std::lock_guard<std::mutex> guard(life_->mutex);
    life_->self = nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Ends the waits of the delayed threads early, so destruction does not last as long as the
    // longest scripted delay.
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined without holding mutex_, because the threads need it to leave their wait or to take out
  // a held reply.
  for (auto& thread : delayed_) thread.join();
  close();
}

// Hands out shared ownership, so a caller can go on using the connection without the lock even if
// connect replaces it meanwhile.
std::shared_ptr<Connection> FakeSessionHelper::connection() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return conn_;
}

// May be called again to replace the connection; records and script are kept. True only when the
// daemon also accepted the subscription.
bool FakeSessionHelper::connect() {
  auto conn = Connection::createClient(std::string(protocol::Services::session), requirement_);
  if (!conn) return false;
  // Captures the shared life block instead of this, since the handler may outlive the helper. The
  // life mutex stays locked throughout onEvent, which is what lets the destructor wait for it.
  conn->setEventHandler([life = life_](const Event& event) {
    std::lock_guard<std::mutex> guard(life->mutex);
    if (life->self != nullptr) life->self->onEvent(event);
  });
  conn->resume();
  std::shared_ptr<Connection> old;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    old = std::exchange(conn_, conn);
  }
  if (old) old->cancel();
  return resubscribe();
}

// Subscribes again over the present connection. No reply, or any "ok" other than "true", counts as
// failure.
bool FakeSessionHelper::resubscribe() {
  auto reply = ask({{"cmd", "subscribe"}});
  return reply && valueOf(*reply, "ok") == "true";
}

std::optional<FakeSessionHelper::Dict> FakeSessionHelper::state() {
  return ask({{"cmd", "state"}});
}

// Blocks for up to kAnswerWait, without holding mutex_, so incoming events can still be recorded.
// Gives nullopt without a connection or when the reply is something other than a message.
std::optional<FakeSessionHelper::Dict> FakeSessionHelper::ask(const Dict& request) {
  auto conn = connection();
  if (!conn) return std::nullopt;
  Event reply = conn->sendWithReplySync(platform::xpc::encode(request), kAnswerWait);
  const auto* message = std::get_if<Message>(&reply);
  if (message == nullptr) return std::nullopt;
  return platform::xpc::decode(*message);
}

// The cancelled connection stays in conn_ until connect replaces it.
void FakeSessionHelper::close() {
  if (auto conn = connection()) conn->cancel();
}

// The reaction applies to all later events of this name until it is replaced or restored; replies
// already held keep the answer they were stored with.
void FakeSessionHelper::setReaction(const std::string& event, Reaction reaction) {
  std::lock_guard<std::mutex> guard(mutex_);
  script_[event] = std::move(reaction);
}

void FakeSessionHelper::answer(const std::string& event, Dict reply) {
  setReaction(event, {Reaction::Kind::answer, std::move(reply), {}});
}

// Without a reply the default answer is worked out when the delay ends, so it uses the fingerprint
// set and sign result of that moment.
void FakeSessionHelper::answerAfter(const std::string& event, std::chrono::milliseconds delay,
                                    std::optional<Dict> reply) {
  setReaction(event, {Reaction::Kind::delay, std::move(reply), delay});
}

// The reply is held rather than discarded, so releaseHeld can still send it later.
void FakeSessionHelper::silence(const std::string& event) {
  setReaction(event, {Reaction::Kind::silent, std::nullopt, {}});
}

// Cancels the connection instead of replying; the event is still recorded first.
void FakeSessionHelper::dropOn(const std::string& event) {
  setReaction(event, {Reaction::Kind::drop, std::nullopt, {}});
}

// Only the script entry goes: replies already held stay held until released, cancelled or due.
void FakeSessionHelper::restore(const std::string& event) {
  std::lock_guard<std::mutex> guard(mutex_);
  script_.erase(event);
}

// Empty or "ok" lets sign go on to a real signature; any other word is sent back as the result in
// its place.
void FakeSessionHelper::setSignResult(std::string word) {
  std::lock_guard<std::mutex> guard(mutex_);
  signResult_ = std::move(word);
}

// Keys made earlier carry the old set: after a change from "A" to "B", a sign request with "A" is
// answered "invalidated".
void FakeSessionHelper::setFingerprintSet(std::string base64) {
  std::lock_guard<std::mutex> guard(mutex_);
  fingerprintSet_ = std::move(base64);
}

std::vector<FakeSessionHelper::Received> FakeSessionHelper::events() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

// Searches a snapshot from events, so the lock is not held while matching.
std::vector<FakeSessionHelper::Dict> FakeSessionHelper::requests(const std::string& event) const {
  std::vector<Dict> found;
  for (const auto& received : events()) {
    if (received.event == event) found.push_back(received.request);
  }
  return found;
}

// Counts from 1 over the whole record, including events that came before the call: with n = 2 and
// one such event already recorded, it waits for one more. An n of 0 never matches and runs to the
// limit.
std::optional<FakeSessionHelper::Dict> FakeSessionHelper::waitFor(
    const std::string& event, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<Dict> found;
  // The condition is checked before the first wait and after each wake-up, recounting from the
  // start; the request is copied while the lock is held.
  changed_.wait_for(lock, limit, [&] {
    size_t seen = 0;
    for (const auto& received : events_) {
      if (received.event == event && ++seen == n) {
        found = received.request;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Holds the decoded challenge bytes, set only after a signature was made, so refused requests
// leave the earlier value.
std::optional<std::string> FakeSessionHelper::lastSignedChallenge() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastChallenge_;
}

std::optional<FakeSessionHelper::Key> FakeSessionHelper::makeKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::nullopt;
  unsigned char* der = nullptr;
  // With a null pointer OpenSSL allocates the buffer itself, which makes this function its owner;
  // the clearing free wipes the private key bytes before giving the memory back.
  const int derSize = i2d_PrivateKey(key.get(), &der);
  if (derSize <= 0) return std::nullopt;
  std::string blob = bytesOf(der, static_cast<size_t>(derSize));
  OPENSSL_clear_free(der, static_cast<size_t>(derSize));
  // The uncompressed point: 0x04, then X and Y.
  unsigned char point[65];
  size_t pointSize = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                      sizeof point, &pointSize) != 1 ||
      pointSize != sizeof point || point[0] != 0x04) {
    return std::nullopt;
  }
  // The public key leaves out the leading 0x04, so it is the 64 bytes of X and Y; the private key
  // is its DER form. Both are Base64 text.
  return Key{platform::base64::encode(blob), platform::base64::encode(bytesOf(point + 1, 64))};
}

// With der false the result is the fixed 64 bytes r and s, otherwise the DER form; either is
// returned as Base64.
std::optional<std::string> FakeSessionHelper::signWith(const std::string& keyBase64,
                                                       std::string_view message, bool der) {
  KeyPtr key = privateKey(keyBase64);
  if (!key) return std::nullopt;
  auto signature = derSignature(key.get(), message);
  if (signature && !der) signature = rawSignature(*signature);
  if (!signature) return std::nullopt;
  return platform::base64::encode(*signature);
}

// Runs on the connection's delivery queue, one event at a time.
void FakeSessionHelper::onEvent(const Event& event) {
  // Connection errors also arrive here as events; they are neither recorded nor answered.
  const auto* message = std::get_if<Message>(&event);
  if (message == nullptr) return;
  Dict request = platform::xpc::decode(*message);
  auto name = request.find("event");
  if (name == request.end()) return;
  const std::string eventName = name->second;
  std::optional<Message> reply = message->createReply();
  auto conn = connection();

  // Recording and choosing happen under one lock, and the reaction is copied, so a script change
  // made from now on affects only later events.
  Reaction reaction;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back({eventName, request});
    auto scripted = script_.find(eventName);
    if (scripted != script_.end()) reaction = scripted->second;
  }
  // The lock is released by now, so waiters can proceed and the callback may call methods such as
  // setReaction without deadlock.
  changed_.notify_all();
  if (onReceived_) onReceived_({eventName, request});

  switch (reaction.kind) {
    case Reaction::Kind::drop:
      if (conn) conn->cancel();
      return;
    // Returns before the cancel handling below, so a silenced "touchIdCancel" leaves the held sign
    // requests waiting.
    case Reaction::Kind::silent:
      if (reply) hold(eventName, request, conn, std::move(*reply), std::nullopt);
      return;
    case Reaction::Kind::delay:
    case Reaction::Kind::answer:
      break;
  }
  // A helper that takes in a cancel ends the fingerprint request of that job, whatever it answers.
  if (eventName == "touchIdCancel") cancelSigns(valueOf(request, "id"));
  // Comes after the cancel handling, so a cancel that expects no reply still ends its sign
  // requests.
  if (!reply) return;
  if (reaction.kind == Reaction::Kind::delay) {
    // Stored before the thread starts, so a release or cancel can answer it early; the thread then
    // finds its token gone and does nothing.
    const uint64_t token = hold(eventName, request, conn, std::move(*reply), reaction.reply);
    std::lock_guard<std::mutex> guard(mutex_);
    delayed_.emplace_back([this, token, delay = reaction.delay] {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Each recorded event also notifies changed_, so the condition looks only at stopping_.
        // True means the helper is being destroyed and the reply is left unsent.
        if (changed_.wait_for(lock, delay, [&] { return stopping_; })) return;
      }
      answerHeld(token);
    });
    return;
  }
  // A scripted reply wins over the default. An event with neither gets no reply at all.
  auto answer = reaction.reply ? reaction.reply : defaultAnswer(eventName, request);
  if (answer) send(conn, std::move(*reply), *answer);
}

// Keeps the connection the event was handled with beside its reply, so a later connect does not
// redirect it. Tokens are never reused, unlike positions in held_, which shift when an item is
// removed.
uint64_t FakeSessionHelper::hold(std::string event, Dict request, std::shared_ptr<Connection> conn,
                                 Message reply, std::optional<Dict> answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  const uint64_t token = nextToken_++;
  held_.push_back(
      {token, std::move(event), std::move(request), std::move(conn), std::move(reply), answer});
  return token;
}

void FakeSessionHelper::answerHeld(uint64_t token) {
  std::optional<Held> item;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = std::find_if(held_.begin(), held_.end(),
                           [token](const Held& h) { return h.token == token; });
    if (it == held_.end()) return;  // answered meanwhile (cancelled or released)
    // Taking the item out under the lock is what makes its answer happen at most once.
    item = std::move(*it);
    held_.erase(it);
  }
  // Must run without mutex_, since defaultAnswer locks it for some events.
  auto answer = item->answer ? item->answer : defaultAnswer(item->event, item->request);
  if (answer) send(item->conn, std::move(item->reply), *answer);
}

// A given reply replaces whatever answer was stored; without one, each item keeps its scripted
// answer or falls back to the default. The count is of the items found, even if another thread
// answers one first.
size_t FakeSessionHelper::releaseHeld(const std::string& event, std::optional<Dict> reply) {
  std::vector<uint64_t> tokens;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& h : held_) {
      if (h.event != event) continue;
      if (reply) h.answer = reply;
      tokens.push_back(h.token);
    }
  }
  // A second pass by token, because answerHeld takes mutex_ itself and changes held_.
  for (uint64_t token : tokens) answerHeld(token);
  return tokens.size();
}

// Ends only the sign requests of one job: with "7" and "8" held, cancelling "7" leaves "8"
// waiting. The "cancelled" result overrides a scripted answer.
void FakeSessionHelper::cancelSigns(const std::string& id) {
  std::vector<uint64_t> tokens;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& h : held_) {
      if (h.event != "touchIdSign" || valueOf(h.request, "id") != id) continue;
      h.answer = Dict{{"result", "cancelled"}};
      tokens.push_back(h.token);
    }
  }
  for (uint64_t token : tokens) answerHeld(token);
}

void FakeSessionHelper::send(const std::shared_ptr<Connection>& conn, Message reply,
                             const Dict& answer) {
  if (!conn) return;
  for (const auto& [key, value] : answer) reply.setString(key, value);
  conn->send(reply);
}

// Call without mutex_ held, since creating a key and signing both lock it.
std::optional<FakeSessionHelper::Dict> FakeSessionHelper::defaultAnswer(const std::string& event,
                                                                        const Dict& request) {
  if (event == "touchIdCheck") return Dict{{"available", "true"}};
  if (event == "touchIdCreate") {
    auto key = makeKey();
    if (!key) return Dict{{"ok", "false"}};
    std::lock_guard<std::mutex> guard(mutex_);
    return Dict{{"ok", "true"},
                {"key", key->key},
                {"publicKey", key->publicKey},
                {"fingerprintSet", fingerprintSet_}};
  }
  if (event == "touchIdSign") return sign(request);
  if (event == "touchIdCancel") return Dict{{"ok", "true"}};
  // Must stay after the exact names, as the prefix matches them too. Other events fall through to
  // no answer.
  if (event.starts_with("touchId")) return Dict{{"ok", "false"}};
  return std::nullopt;
}

// Decides in the real helper's order: unusable key or challenge, a changed fingerprint set, the
// person's answer (the scripted word), then the signature.
FakeSessionHelper::Dict FakeSessionHelper::sign(const Dict& request) {
  const Dict failed{{"result", "failed"}};
  auto challenge = platform::base64::decode(valueOf(request, "challenge"));
  KeyPtr key = privateKey(valueOf(request, "key"));
  if (!challenge || !key) return failed;
  // Both settings are copied under one lock, and the signing itself then runs without it.
  std::string current;
  std::string word;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    current = fingerprintSet_;
    word = signResult_;
  }
  const std::string stored = valueOf(request, "fingerprintSet");
  // A request without a stored set skips this check and cannot be invalidated.
  if (!stored.empty() && stored != current) return {{"result", "invalidated"}};
  if (!word.empty() && word != "ok") return {{"result", word}};
  auto signature = derSignature(key.get(), *challenge);
  if (!signature) return failed;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    lastChallenge_ = *challenge;
  }
  return {{"result", "ok"}, {"signature", platform::base64::encode(*signature)}};
}

}  // namespace testing_support
