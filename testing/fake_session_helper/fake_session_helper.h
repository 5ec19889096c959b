#pragma once

// A scriptable session helper for the daemon's tests: it subscribes on the daemon's session
// service the way the real helper does, records every event the daemon sends it and answers each
// as the test scripts it, or by default the way the real helper answers, with a software P-256
// key standing in for the hardware-held one.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/xpc/xpc.h"

namespace testing_support {

class FakeSessionHelper {
 public:
  using Dict = std::map<std::string, std::string>;

  // The daemon's own code requirement, which the real helper pins.
  static const std::string& daemonRequirement();

  // One event as it arrived: its name and the whole request.
  struct Received {
    std::string event;
    Dict request;
  };

  struct Options {
    // What the session service's server must satisfy; empty: daemonRequirement().
    std::string requirement;
    // The Base64 text of the current fingerprint set: reported by "touchIdCreate" and held
    // against a "touchIdSign"'s "fingerprintSet".
    std::string fingerprintSet = "ZmluZ2VycHJpbnRzLTE=";
    // Told of every event as it is recorded, before it is answered (on the connection's thread).
    std::function<void(const Received&)> onReceived;
  };

  // A key as "touchIdCreate" hands it out: "key" (Base64 of the DER private key, this fake's
  // opaque key data) and "publicKey" (Base64 of the 64 raw bytes X then Y).
  struct Key {
    std::string key;
    std::string publicKey;
  };

  FakeSessionHelper();
  explicit FakeSessionHelper(Options options);
  ~FakeSessionHelper();
  FakeSessionHelper(const FakeSessionHelper&) = delete;
  FakeSessionHelper& operator=(const FakeSessionHelper&) = delete;

  // Opens a new connection to the session service (closing one still open) and subscribes on it;
  // true once the daemon answered {"ok": "true"}. The wait for that answer is bounded.
  bool connect();
  // Subscribes again on the current connection (which reconnects when it was interrupted).
  bool resubscribe();
  // The daemon's answer to {"cmd": "state"}; nullopt when none came.
  std::optional<Dict> state();
  // Closes the connection; requests still held stay unanswered.
  void close();

  // --- Scripts, per event name (replacing an earlier one for that name) ---

  // Answers `reply` at once.
  void answer(const std::string& event, Dict reply);
  // Answers after `delay` (real time): `reply`, or the default answer when none.
  void answerAfter(const std::string& event, std::chrono::milliseconds delay,
                   std::optional<Dict> reply = std::nullopt);
  // Never answers on its own; the request is held (see releaseHeld and "touchIdCancel").
  void silence(const std::string& event);
  // Closes the connection when the event arrives, without answering.
  void dropOn(const std::string& event);
  // Back to the default answer.
  void restore(const std::string& event);

  // The result word "touchIdSign" answers instead of signing ("cancelled", "lockout",
  // "unavailable", ...); empty: sign.
  void setSignResult(std::string word);
  // Changes the current fingerprint set (as when a finger is enrolled or removed).
  void setFingerprintSet(std::string base64);

  // Answers every held request of `event` now, with `reply` or the default answer; how many.
  size_t releaseHeld(const std::string& event, std::optional<Dict> reply = std::nullopt);

  // --- What the daemon sent ---

  std::vector<Received> events() const;
  // The requests of one event name so far, in order.
  std::vector<Dict> requests(const std::string& event) const;
  // Waits (real time, at most `limit`) for the n-th (1-based) event of that name.
  std::optional<Dict> waitFor(const std::string& event, size_t n = 1,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The bytes of the last challenge signed.
  std::optional<std::string> lastSignedChallenge() const;

  // --- Keys and signatures, for tests that answer on their own ---

  // A fresh software key.
  static std::optional<Key> makeKey();
  // Base64 of a signature over the SHA-256 digest of `message` with the key of `keyBase64` (a
  // "key" text): DER-encoded, or without `der` the 64 raw bytes r then s. nullopt when the key
  // text is not such a key.
  static std::optional<std::string> signWith(const std::string& keyBase64, std::string_view message,
                                             bool der = true);

 private:
  struct Reaction {
    enum class Kind { answer, delay, silent, drop };
    Kind kind = Kind::answer;
    std::optional<Dict> reply;  // none: the default answer
    std::chrono::milliseconds delay{0};
  };
  // A request waiting for its answer.
  struct Held {
    uint64_t token = 0;
    std::string event;
    Dict request;
    std::shared_ptr<platform::xpc::Connection> conn;  // where it came from
    platform::xpc::Message reply;
    std::optional<Dict> answer;  // none: the default answer, worked out when it goes
  };

  void setReaction(const std::string& event, Reaction reaction);
  void onEvent(const platform::xpc::Event& event);
  std::optional<Dict> ask(const Dict& request);
  // The default answer; nullopt for an event that gets none.
  std::optional<Dict> defaultAnswer(const std::string& event, const Dict& request);
  Dict sign(const Dict& request);
  // Answers a held request unless it was answered meanwhile.
  void answerHeld(uint64_t token);
  // Holds a request; its token.
  uint64_t hold(std::string event, Dict request, std::shared_ptr<platform::xpc::Connection> conn,
                platform::xpc::Message reply, std::optional<Dict> answer);
  // Answers held "touchIdSign" requests of the job `id` with "cancelled".
  void cancelSigns(const std::string& id);
  static void send(const std::shared_ptr<platform::xpc::Connection>& conn,
                   platform::xpc::Message reply, const Dict& answer);
  std::shared_ptr<platform::xpc::Connection> connection() const;

  // What the connection's event handler reaches; cut loose (under its lock) when the helper goes,
  // so that an event still under way finishes first and a later one finds nobody.
  struct Life {
    std::mutex mutex;
    FakeSessionHelper* self = nullptr;
  };

  const std::string requirement_;
  const std::function<void(const Received&)> onReceived_;
  const std::shared_ptr<Life> life_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::shared_ptr<platform::xpc::Connection> conn_;
  std::map<std::string, Reaction> script_;
  std::string signResult_;
  std::string fingerprintSet_;
  std::vector<Received> events_;
  std::vector<Held> held_;
  uint64_t nextToken_ = 1;
  std::optional<std::string> lastChallenge_;
  bool stopping_ = false;
  std::vector<std::thread> delayed_;
};

}  // namespace testing_support
