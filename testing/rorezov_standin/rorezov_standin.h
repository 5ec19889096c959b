#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/json.h"
#include "testing/signed_answer/signed_answer.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace testing_support {

// A stand-in for the identity service, for tests and manual runs: HTTPS (TLS 1.2+) on 127.0.0.1
// with certificates made for the run. It checks every request against what the daemon must send
// (method, path, query, headers, body, removal signature) and records each deviation; answers
// from a small world of users, sign-ins, devices and push requests; serves signed and encrypted
// approvals; and can be scripted per endpoint, with faults (delay, stall, trickle, drop). A
// second certificate authority that no one trusts gives a "wrong certificate" server.
class RorezovStandin {
 public:
  using Json = platform::json::Json;

  enum class Endpoint {
    Ping,            // GET  /api/ping
    SigninStart,     // POST /api/v1.3/signin?nonce=
    SigninPoll,      // GET  /api/v1.3/signin/{token}?include_profile=true
    UserLogin,       // POST /api/v1.4/users/login
    RegisterDevice,  // POST /api/v1.4/user-devices
    RemoveDevice,    // DELETE /api/v1.4/user-devices/{udid}
    MfaOptions,      // GET  /api/v1.3/mfa/options/by-username/{name}
    MfaRequest,      // POST /api/v1.3/mfa/request/{authId}[/{usageId}]
    LockStatus,      // GET  /api/v1.4/user-devices/{udid}/lock-status
    UnlockStatus,    // GET  /api/v1.4/user-devices/{udid}/unlock-status?nonce=
    Languages,       // GET  /api/v1.4/Languages?name=&prefix=
    Branding,        // GET  /api/v1.4/branding
    AuditTypes,      // GET  /api/v1.4/audit-types
    AuditBulk,       // POST /api/v1.4/audit/bulk
    File,            // GET  /files/{p}, /api/files/{p}, /abs/{p} (no service headers)
    Unknown,
  };
  static const char* endpointName(Endpoint endpoint);
  static std::optional<Endpoint> endpointNamed(const std::string& name);

  // A scripted answer: served instead of the endpoint's own answer (the request is still checked).
  struct Answer {
    enum class Fault {
      None,
      Stall,    // never answers until releaseStalls() or stop
      Trickle,  // status and headers, then one body byte per trickle interval, for ever
      Drop,     // status and headers announcing a body, then the connection is closed
      Hold,     // waits like Stall until releaseStalls(), then serves the answer
    };
    int status = 200;
    std::optional<std::string> body;  // sent as it is; none: no body
    std::map<std::string, std::string> headers;
    Fault fault = Fault::None;
    std::chrono::milliseconds delay{0};  // before answering
    // Serve the endpoint's own answer, worked out (with its effects) when the request arrives,
    // with this answer's fault and delay instead of this answer's status, headers and body.
    bool own = false;

    static Answer json(int status, const Json& body);
    static Answer text(int status, std::string body);  // served as text/plain
    static Answer empty(int status);
    static Answer stall();
    static Answer trickle();
    static Answer drop();
    Answer& header(const std::string& name, const std::string& value);
    Answer& delayed(std::chrono::milliseconds d);
    Answer& held();  // Fault::Hold
    // The endpoint's own answer, held like held() until releaseStalls().
    static Answer heldOwn();
  };

  // The version of this build of the daemon, which it reports on registration.
  static std::string projectVersion();

  struct Options {
    std::string appId = "app-1";
    std::string appKey = "test-app-key-0123456789";
    std::string tenantId = "tenant-1";  // empty: the daemon must send no tenant header
    // What the daemon must report about the Mac.
    std::string computerName = "Test Mac";
    std::string osVersion = "14.2.0";
    std::string appVersion = projectVersion();
    // Serve the untrusted authority's certificate.
    bool wrongCertificate = false;
    // Where the certificates are written; empty: a fresh directory under /tmp, removed at stop.
    std::string certDir;
    // Serve the certificates an earlier stand-in wrote into `certDir` instead of new ones: a
    // service that comes back keeps the certificate its clients already trust.
    bool reuseCertificates = false;
    // Expiries of signed answers and the removal-signature time window; none: the real clock.
    platform::Clock* clock = nullptr;
    std::chrono::milliseconds trickleInterval{100};
    int port = 0;  // 0: any free port
    // Keep connections open for further requests (5 s idle). stop() then waits for idle
    // connections to time out, so tests leave this off: one request per connection.
    bool keepAlive = false;
  };

  struct User {
    std::string name;
    std::string userId;
    std::string password;
    Json profileValues = Json::object();  // "Profile" "Values"
    std::string formattedUserName;
    Json lastPasswordChange;           // null: not sent
    std::optional<Json> devicePolicy;  // "DevicePolicy"
    // "Data" of the authenticator lookup; null: a default list whose "Mobile" entry has the id
    // "AUTH-" + userId.
    Json authenticators;
  };

  struct Device {
    std::string userDeviceId;  // as the service issued it (upper case)
    std::string serverDeviceId;
    std::string deviceSecret;
    std::string offlineSecret;
    int64_t offlineLimit = 5;
    std::string sessionId;
    std::string userId;
    bool locked = false;
    std::optional<std::string> adminHeader;  // "Rorezov-Local-Account-Admin" on status answers
    bool unlockReleased = false;
    Tamper unlockTamper = Tamper::kNone;
  };

  // One request as it arrived.
  struct Received {
    Endpoint endpoint = Endpoint::Unknown;
    std::string method;
    std::string target;                               // raw request target, with its query
    std::string path;                                 // decoded
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::multimap<std::string, std::string> query;
    std::string body;
    int answeredStatus = 0;
    std::string header(const std::string& lowerName) const;  // first value or empty
    bool hasHeader(const std::string& lowerName) const;
  };

  RorezovStandin();
  explicit RorezovStandin(Options options);
  ~RorezovStandin();  // stops and releases every stalled answer
  RorezovStandin(const RorezovStandin&) = delete;
  RorezovStandin& operator=(const RorezovStandin&) = delete;

  const Options& options() const { return options_; }
  int port() const { return port_; }
  std::string accountURL() const;  // "https://127.0.0.1:<port>"
  // The trusted test authority (PEM file) and the untrusted one.
  const std::string& caCertificate() const;
  const std::string& untrustedCaCertificate() const;
  // Makes the daemon's client under the system root `root` trust the test authority: writes it
  // as the system CA bundle "<root>/etc/ssl/certs/ca-certificates.crt".
  void trustUnder(const std::string& root) const;
  void stop();

  // --- world ---
  void addUser(User user);
  // A session of the user at the service, as a sign-in or push approval would give.
  std::string issueSession(const std::string& userName);
  void putDevice(Device device);
  std::optional<Device> device(const std::string& userDeviceId) const;  // any letter case
  void lockDevice(const std::string& userDeviceId, bool locked);
  void setAdminHeader(const std::string& userDeviceId, std::optional<std::string> value);
  // The next unlock poll answers with a signed release (then the lock clears).
  void releaseUnlock(const std::string& userDeviceId, Tamper tamper = Tamper::kNone);
  // Version headers on every lock-status answer; none: not sent.
  void setVersions(std::optional<std::string> language, std::optional<std::string> branding);

  // --- sign-ins ---
  std::vector<std::string> issuedTokens() const;
  // The sign-in's next poll answers with the user's signed approval; `replay` keeps answering it
  // (same headers) on later polls instead of "already used".
  void approveSignin(const std::string& token, const std::string& userName,
                     Tamper tamper = Tamper::kNone, bool replay = false);
  // The sign-in's polls answer 400 with "Code" `code`, "Data" "ReasonCode" when given and
  // "InternalMessage".
  void rejectSignin(const std::string& token, int64_t code, std::optional<int64_t> reasonCode,
                    const std::string& internalMessage);
  // Every sign-in started from now on is approved by this user at its `afterPolls`-th poll.
  void autoApproveSignins(const std::string& userName, int afterPolls);

  // --- push ---
  enum class PushStep { Pending, Approve, Decline };
  // Outcomes of the next rounds for an authenticator; with none left, rounds are approved.
  void scriptPush(const std::string& authenticatorId, std::vector<PushStep> steps);

  // --- texts, branding, files and audit ---
  // The "Values" served for a language; a language without any gets an empty list.
  void setTexts(const std::string& language, Json values);
  // "QrCodeWatermarkUrl" of the branding answer (default "files/logo.png"); none: left out.
  void setWatermark(std::optional<std::string> value);
  // The answer to GET of a file path such as "/files/logo.png"; other paths answer 404.
  void setFile(const std::string& path, Answer answer);
  // "Data" of the audit type list; default: each event type with a GUID, then an entry whose id
  // is a number (which the daemon must ignore).
  void setAuditTypes(Json list);
  Json auditTypes() const;
  // Entries of the bulk uploads answered by the stand-in's own answer, in arrival order.
  std::vector<Json> auditEntries() const;

  // --- scripted answers and faults ---
  void script(Endpoint endpoint, Answer answer);
  void releaseStalls();

  // --- journal and checks ---
  std::vector<Received> requests() const;
  std::vector<Received> requests(Endpoint endpoint) const;
  // Deviations of the daemon's requests from what it must send; each test asserts this empty.
  std::vector<std::string> violations() const;
  void clearViolations();
  // Waits (real time, at most `limit`) until `n` requests of the endpoint have arrived.
  bool awaitRequests(Endpoint endpoint, size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State;
  struct Server;
  struct Route;
  static Route route(const std::string& method, const std::string& path);
  void handle(const httplib::Request& req, httplib::Response& res);
  void checkRequest(const Received& q, const Route& r, const std::string& where,
                    std::vector<std::string>& v);
  void checkAuditBulk(const Json& body, const std::string& where, std::vector<std::string>& v);
  Answer answerFor(const Received& q, const Route& r, const std::string& where,
                   std::vector<std::string>& v, bool scripted);
  Options options_;
  std::unique_ptr<State> state_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// Reads a scenario (JSON text) into a stand-in: tenant options, users, devices, push scripts,
// automatic sign-in approval and scripted answers. See
// testing/rorezov_standin/rorezov_standin_scenario.json. Throws std::runtime_error when the
// scenario is not usable.
RorezovStandin::Options scenarioOptions(const platform::json::Json& scenario);
void applyScenario(RorezovStandin& standin, const platform::json::Json& scenario);

}  // namespace testing_support
