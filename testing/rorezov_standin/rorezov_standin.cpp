#include "testing/rorezov_standin/rorezov_standin.h"

#include <httplib.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/rorezov_standin/certs.h"
#include "testing/support/time_limit.h"

namespace testing_support {

using Json = platform::json::Json;
using Endpoint = RorezovStandin::Endpoint;

namespace {

// Makes the keys of the user and device maps and the names of received headers, so those lookups
// ignore case. The cast matters because tolower() is undefined for negative char values.
std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Session ids are GUIDs, which the service matches in any letter case; the Mac keeps them
// lower-cased.
// The daemon keeps and sends every session id in small letters, whatever case the service issued
// it in: only that exact form is the session.
bool sameSession(const std::string& sent, const std::string& issued) {
  // Lowers one side alone: for an issued "AB-1", "ab-1" matches and "AB-1" does not.
  return sent == lowerAscii(issued);
}

// Checks the shape only, not the version or variant digits. Capitals fail.
bool isLowerUuid(const std::string& s) {
  static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return std::regex_match(s, uuid);
}

// Decodes "%41b" to "Ab" and leaves "+" as it is. At a broken escape it sets `ok` to false and
// returns what it had decoded so far.
std::string percentDecode(const std::string& s, bool* ok) {
  std::string out;
  *ok = true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // "%4" at the end fails the length test. The digit tests keep std::stoi() below from throwing.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      *ok = false;
      return out;
    }
    out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// Types match when both are numbers of integral kind, or the JSON types are the same.
bool sameKind(const Json& a, const Json& b) {
  // A parsed 90 is held as unsigned while the literal 90 in an expectation is signed, so type()
  // would tell them apart.
  if (a.is_number_integer() && b.is_number_integer()) return true;  // signed or unsigned
  return a.type() == b.type();
}

// Special expectations in checkObject().
const std::string kAnyString = "\x01string";
// The leading control byte keeps these markers apart from ordinary expected text.
const std::string kNonEmpty = "\x01nonempty";

// Checks that `actual` is an object with exactly the members of `expected`, each of the same
// JSON type and value (kAnyString / kNonEmpty accept any (non-empty) string).
void checkObject(const std::string& where, const Json& actual, const Json& expected,
                 std::vector<std::string>& out) {
  if (!actual.is_object()) {
    out.push_back(where + ": body is not a JSON object");
    return;
  }
  // Keeps going after a mismatch, so one request can report several members. This pass finds
  // absent and wrong members, the second one finds extra members.
  for (const auto& [key, want] : expected.items()) {
    auto it = actual.find(key);
    if (it == actual.end()) {
      out.push_back(where + ": member \"" + key + "\" missing");
      continue;
    }
    // The markers are handled before the comparison below, which would take them for literal text.
    if (want.is_string() && (want == kAnyString || want == kNonEmpty)) {
      if (!it->is_string()) {
        out.push_back(where + ": member \"" + key + "\" is not a string");
      } else if (want == kNonEmpty && it->get<std::string>().empty()) {
        out.push_back(where + ": member \"" + key + "\" is empty");
      }
      continue;
    }
    if (want.is_object()) {
      // The path grows with the nesting, so a fault inside "data" is reported under
      // "<where>.data".
      checkObject(where + "." + key, *it, want, out);
      continue;
    }
    if (!sameKind(*it, want) || *it != want) {
      out.push_back(where + ": member \"" + key + "\" is " + it->dump() + ", expected " +
                    want.dump());
    }
  }
  for (const auto& [key, value] : actual.items()) {
    (void)value;
    if (!expected.contains(key)) out.push_back(where + ": unexpected member \"" + key + "\"");
  }
}

}  // namespace

// --- answers -------------------------------------------------------------------------------

RorezovStandin::Answer RorezovStandin::Answer::json(int status, const Json& body) {
  Answer a;
  a.status = status;
  a.body = body.dump();
  a.headers["Content-Type"] = "application/json";
  return a;
}

RorezovStandin::Answer RorezovStandin::Answer::text(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers["Content-Type"] = "text/plain";
  return a;
}

// Leaves `body` unset, which makes handle() send no content at all.
RorezovStandin::Answer RorezovStandin::Answer::empty(int status) {
  Answer a;
  a.status = status;
  return a;
}

// The client hears nothing until releaseStalls() or stop(), and then gets a 503.
RorezovStandin::Answer RorezovStandin::Answer::stall() {
  Answer a;
  a.fault = Fault::Stall;
  return a;
}

// The headers arrive at once, then one space per trickle interval, without an end until the client
// leaves or the server stops.
RorezovStandin::Answer RorezovStandin::Answer::trickle() {
  Answer a;
  a.fault = Fault::Trickle;
  return a;
}

// Announces a body and breaks off before its first byte.
RorezovStandin::Answer RorezovStandin::Answer::drop() {
  Answer a;
  a.fault = Fault::Drop;
  return a;
}

// Returns the answer itself for chaining. A second value for the same name replaces the first.
RorezovStandin::Answer& RorezovStandin::Answer::header(const std::string& name,
                                                       const std::string& value) {
  headers[name] = value;
  return *this;
}

// The wait starts after the request has been journalled, so a test can see the request before its
// answer goes out.
RorezovStandin::Answer& RorezovStandin::Answer::delayed(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

// Unlike stall(), the answer's own status and body are sent after releaseStalls().
RorezovStandin::Answer& RorezovStandin::Answer::held() {
  fault = Fault::Hold;
  return *this;
}

// Holds the answer that answerFor() makes. It is made on arrival, so its effects on the world come
// before the wait; the release merely lets it out.
RorezovStandin::Answer RorezovStandin::Answer::heldOwn() {
  Answer a;
  a.fault = Fault::Hold;
  a.own = true;
  return a;
}

// Expects a lower-case name, as handle() stores them. An absent header and an empty one both give
// an empty string; hasHeader() tells them apart.
std::string RorezovStandin::Received::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

bool RorezovStandin::Received::hasHeader(const std::string& lowerName) const {
  return headers.count(lowerName) > 0;
}

// endpointNamed() searches these names, so a scenario's "endpoint" must be spelled as it is here.
const char* RorezovStandin::endpointName(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Ping:
      return "ping";
    case Endpoint::SigninStart:
      return "signinStart";
    case Endpoint::SigninPoll:
      return "signinPoll";
    case Endpoint::UserLogin:
      return "userLogin";
    case Endpoint::RegisterDevice:
      return "registerDevice";
    case Endpoint::RemoveDevice:
      return "removeDevice";
    case Endpoint::MfaOptions:
      return "mfaOptions";
    case Endpoint::MfaRequest:
      return "mfaRequest";
    case Endpoint::LockStatus:
      return "lockStatus";
    case Endpoint::UnlockStatus:
      return "unlockStatus";
    case Endpoint::Languages:
      return "languages";
    case Endpoint::Branding:
      return "branding";
    case Endpoint::AuditTypes:
      return "auditTypes";
    case Endpoint::AuditBulk:
      return "auditBulk";
    case Endpoint::File:
      return "file";
    case Endpoint::Unknown:
      return "unknown";
  }
  // Reached for a value outside the enumeration.
  return "unknown";
}

// Counts from 0 up to Unknown, so the enumerators must stay consecutive with Unknown last. The
// name "unknown" yields Endpoint::Unknown, not nullopt.
std::optional<Endpoint> RorezovStandin::endpointNamed(const std::string& name) {
  for (int i = 0; i <= static_cast<int>(Endpoint::Unknown); ++i) {
    auto e = static_cast<Endpoint>(i);
    if (name == endpointName(e)) return e;
  }
  return std::nullopt;
}

// --- state ---------------------------------------------------------------------------------

struct RorezovStandin::State {
  // One QR sign-in, created by SigninStart and moved on by approveSignin(), rejectSignin() or
  // automatic approval.
  struct Signin {
    std::string nonce;
    std::string deviceId;
    // Used follows Approved on the poll that delivers the approval, unless `replay` holds the
    // stage at Approved.
    enum class Stage { Pending, Approved, Used, Rejected } stage = Stage::Pending;
    std::string user;
    Tamper tamper = Tamper::kNone;
    bool replay = false;
    // Filled together with savedData by the poll that first delivers an approval, so that a replay
    // repeats the same signature and session.
    std::optional<std::map<std::string, std::string>> savedHeaders;
    std::optional<Json> savedData;
    int64_t code = 0;
    std::optional<int64_t> reasonCode;
    std::string internalMessage;
    // Includes the poll being answered; automatic approval compares against it.
    int polls = 0;
  };
  // The rounds of one authenticator. Each MfaRequest answered from the world takes a step from the
  // front; with none left, the request is approved.
  struct Push {
    std::deque<PushStep> steps;
    // The usage id the next request has to carry in its path. Unset means that it must carry none.
    std::optional<std::string> expectedUsage;
    std::string owner;  // user name
  };

  // Guards the whole struct. The helpers below do not lock, so their callers must hold it once the
  // server runs. It is mutable so that const readers can lock it.
  mutable std::mutex mutex;
  std::condition_variable changed;  // requests arrived, stalls released, stopping
  bool stopping = false;
  // A counter instead of a flag: a held request remembers the value it started with and leaves
  // when it changes, so a release does not let later requests through.
  uint64_t stallGeneration = 0;

  std::mt19937_64 rng{std::random_device{}()};
  // Numbers the usage ids: "U-1", "U-2" and so on.
  uint64_t counter = 0;

  std::map<std::string, User> users;            // by lower-cased name
  std::map<std::string, std::string> sessions;  // session id -> user name
  std::map<std::string, Device> devices;        // by lower-cased user-device id
  std::map<std::string, Signin> signins;        // by token
  // In order of issue, which the map of sign-ins does not keep.
  std::vector<std::string> tokens;
  std::map<std::string, Push> pushes;  // by authenticator id
  std::set<std::string> unlockNonces;
  std::optional<std::string> languageVersion, brandingVersion;
  // The approving user and the number of polls it takes.
  std::optional<std::pair<std::string, int>> autoApprove;
  // Answers wait in line per endpoint, and each is used once.
  std::map<Endpoint, std::deque<Answer>> scripted;
  std::map<std::string, Json> texts;  // "Values" by language
  std::optional<std::string> watermark = "files/logo.png";
  std::map<std::string, Answer> files;  // by path
  Json auditTypes = Json::array();
  std::vector<Json> auditEntries;

  std::vector<Received> journal;
  std::vector<std::string> violations;

  std::string hex(size_t n, bool upper) {
    static const char* lowerDigits = "0123456789abcdef";
    static const char* upperDigits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (upper ? upperDigits : lowerDigits)[rng() % 16];
    return out;
  }
  // Five groups of 8, 4, 4, 4 and 12 random capital digits. The version and variant digits are
  // random too.
  std::string guid() {
    return hex(8, true) + "-" + hex(4, true) + "-" + hex(4, true) + "-" + hex(4, true) + "-" +
           hex(12, true);
  }
  // Adds a session and leaves the user's earlier ones in the map.
  std::string newSession(const std::string& user) {
    std::string id = guid();
    sessions[id] = user;
    return id;
  }
  // Walks all users because the map is keyed by name. The id must match in case. The pointer leads
  // into the map and is good only while the lock is held.
  const User* userById(const std::string& id) const {
    for (const auto& [k, u] : users) {
      if (u.userId == id) return &u;
    }
    return nullptr;
  }
  // A null list stands for a default one: user id "42" gets EMAIL-42, LEGACY-42 and AUTH-42. An
  // empty array is not null and so means no authenticators. Two default names differ in the first
  // letter's case alone.
  Json authenticatorsOf(const User& u) const {
    if (!u.authenticators.is_null()) return u.authenticators;
    return Json::array({{{"Name", "Email"}, {"Id", "EMAIL-" + u.userId}},
                        {{"Name", "mobile"}, {"Id", "LEGACY-" + u.userId}},
                        {{"Name", "Mobile"}, {"Id", "AUTH-" + u.userId}}});
  }
  // The user whose authenticator list holds this id.
  const User* ownerOf(const std::string& authId) const {
    // Tests may give a user a malformed list, so whatever is not an array, and entries without a
    // string "Id", are passed over. If two users list the same id, the first by name wins.
    for (const auto& [k, u] : users) {
      Json list = authenticatorsOf(u);
      if (!list.is_array()) continue;
      for (const Json& a : list) {
        if (a.is_object() && a.contains("Id") && a["Id"].is_string() && a["Id"] == authId) {
          return &u;
        }
      }
    }
    return nullptr;
  }
};

// --- server --------------------------------------------------------------------------------

struct RorezovStandin::Server {
  std::unique_ptr<httplib::SSLServer> http;
  // Runs the accept loop. stop() must join it before this struct is destroyed.
  std::thread thread;
  std::string certDir;
  // Set when the directory was made by the constructor; stop() then deletes it, while a caller's
  // directory is left in place.
  bool ownCertDir = false;
  TestCertificates certs;
  // Lets stop() do its work once, though both a test and the destructor may call it.
  std::atomic<bool> stopped{false};
};

namespace {}  // namespace

struct RorezovStandin::Route {
  Endpoint endpoint = Endpoint::Unknown;
  // Holds iterators into the path given to route(), not copies, so that string must outlive the
  // Route. handle() passes the request's own path, which does.
  std::smatch match;
};

// Both method and path have to match, so a known path with another method comes out as Unknown.
// The first matching pattern wins.
RorezovStandin::Route RorezovStandin::route(const std::string& method, const std::string& path) {
  struct Pattern {
    const char* method;
    std::regex re;
    Endpoint endpoint;
  };
  // Built on first use and then shared by the worker threads. Initialisation of a local static is
  // thread-safe, and matching leaves the patterns unchanged.
  static const std::vector<Pattern> patterns = [] {
    std::vector<Pattern> p;
    p.push_back({"GET", std::regex("^/api/ping$"), Endpoint::Ping});
    p.push_back({"POST", std::regex("^/api/v1\\.3/signin$"), Endpoint::SigninStart});
    p.push_back({"GET", std::regex("^/api/v1\\.3/signin/([^/]+)$"), Endpoint::SigninPoll});
    p.push_back({"POST", std::regex("^/api/v1\\.4/users/login$"), Endpoint::UserLogin});
    p.push_back({"POST", std::regex("^/api/v1\\.4/user-devices$"), Endpoint::RegisterDevice});
    p.push_back(
        {"DELETE", std::regex("^/api/v1\\.4/user-devices/([^/]+)$"), Endpoint::RemoveDevice});
    // ".+" admits slashes because the library hands over the path decoded: a name sent as "a%2Fb"
    // arrives as "a/b". checkRequest() looks at the raw target for the encoding.
    p.push_back(
        {"GET", std::regex("^/api/v1\\.3/mfa/options/by-username/(.+)$"), Endpoint::MfaOptions});
    // The second segment is the usage id. It is optional because the first round has none yet.
    p.push_back({"POST", std::regex("^/api/v1\\.3/mfa/request/([^/]+)(?:/([^/]+))?$"),
                 Endpoint::MfaRequest});
    p.push_back({"GET", std::regex("^/api/v1\\.4/user-devices/([^/]+)/lock-status$"),
                 Endpoint::LockStatus});
    p.push_back({"GET", std::regex("^/api/v1\\.4/user-devices/([^/]+)/unlock-status$"),
                 Endpoint::UnlockStatus});
    p.push_back({"GET", std::regex("^/api/v1\\.4/Languages$"), Endpoint::Languages});
    p.push_back({"GET", std::regex("^/api/v1\\.4/branding$"), Endpoint::Branding});
    p.push_back({"GET", std::regex("^/api/v1\\.4/audit-types$"), Endpoint::AuditTypes});
    p.push_back({"POST", std::regex("^/api/v1\\.4/audit/bulk$"), Endpoint::AuditBulk});
    p.push_back({"GET", std::regex("^/(?:api/files|files|abs)/.+$"), Endpoint::File});
    return p;
  }();
  RorezovStandin::Route r;
  for (const auto& p : patterns) {
    if (method == p.method && std::regex_match(path, r.match, p.re)) {
      r.endpoint = p.endpoint;
      return r;
    }
  }
  return r;
}

namespace {

// Pseudo-headers the HTTP library adds to every request it hands over (not sent by the daemon).
bool serverAdded(const std::string& name) {
  return name == "remote_addr" || name == "remote_port" || name == "local_addr" ||
         name == "local_port";
}

}  // namespace

RorezovStandin::RorezovStandin() : RorezovStandin(Options()) {}

// Prepares certificates, binds the port and starts the accept thread, in that order. Throws
// std::runtime_error when the directory, the TLS server or the port cannot be had.
RorezovStandin::RorezovStandin(Options options)
    : options_(std::move(options)),
      state_(std::make_unique<State>()),
      server_(std::make_unique<Server>()) {
  Server& s = *server_;
  s.certDir = options_.certDir;
  if (s.certDir.empty()) {
    std::string pattern = "/tmp/zrs-XXXXXX";
    // mkdtemp() writes the final name over the X's, so it needs a writable buffer, and `pattern`
    // then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    s.certDir = pattern;
    s.ownCertDir = true;
  }
  // A directory just created is empty, so reuse makes sense only for one the caller named.
  const bool reuse = options_.reuseCertificates && !s.ownCertDir;
  s.certs = reuse ? TestCertificates::in(s.certDir) : TestCertificates::generate(s.certDir);
  for (const char* name :
       {"USER_LOGIN_SUCCESS", "USER_LOGIN_ERROR", "USER_LOGIN_SUCCESS_WITH_MFA",
        "USER_LOGIN_ERROR_WITH_MFA", "CP_OFFLINE_AUTH_LOCKED", "CP_ENROLLMENT_COMPLETED",
        "CP_ENROLLMENT_FAILED", "USER_DEVICE_REMOVED", "CP_LOCAL_ADMIN_CHANGED"}) {
    // The ids are random, so a client has to learn them from the audit-types answer. No lock is
    // needed yet, as no other thread exists.
    state_->auditTypes.push_back({{"Name", name}, {"AuditTypeId", state_->guid()}});
  }
  // An entry with a numeric id. checkAuditBulk() collects string ids alone, so 7 does not count as
  // listed.
  state_->auditTypes.push_back({{"Name", "X"}, {"AuditTypeId", 7}});
  // The second chain names the same hosts but has another authority, so a client that trusts
  // caCertificate() alone refuses the connection.
  const std::string& cert =
      options_.wrongCertificate ? s.certs.untrustedServerCert : s.certs.serverCert;
  const std::string& key =
      options_.wrongCertificate ? s.certs.untrustedServerKey : s.certs.serverKey;
  s.http = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!s.http->is_valid()) throw std::runtime_error("stand-in: TLS server not usable");
  // Held answers occupy a worker each; a large pool keeps the others serving.
  s.http->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The idle time-out also bounds the wait for a new connection's first request.
  s.http->set_keep_alive_timeout(5);
  // A limit of one request makes the library close the connection after each answer.
  if (!options_.keepAlive) s.http->set_keep_alive_max_count(1);
  s.http->set_tcp_nodelay(true);  // headers and body go out in separate writes

  // One handler takes all paths, so a request to an unknown one still reaches the journal and the
  // violations instead of a 404 from the library.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  s.http->Get(".*", handler);
  s.http->Post(".*", handler);
  s.http->Delete(".*", handler);
  s.http->Put(".*", handler);

  int listening = -1;
  // Takes the place of the library's own socket options, hence SO_REUSEADDR here. It also brings
  // out the descriptor for listen() below. It runs inside the bind call, while `listening` is in
  // scope.
  s.http->set_socket_options([&listening](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = sock;
  });
  // Port 0 leaves the choice to the system, and port_ then holds the real number. Both branches
  // report failure as a value below 1.
  if (options_.port == 0) {
    port_ = s.http->bind_to_any_port("127.0.0.1");
  } else {
    port_ = s.http->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("stand-in: cannot bind 127.0.0.1");
  // The library listens with a backlog of 5; many clients connecting at once need more.
  if (listening >= 0) ::listen(listening, 128);
  s.thread = std::thread([&s] { s.http->listen_after_bind(); });
  // stop() only reaches a server that is already accepting.
  while (!s.http->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RorezovStandin::~RorezovStandin() { stop(); }

// Requests may be asleep in handle() on a worker thread. They are woken before the server is
// stopped, because the join would otherwise wait for them.
void RorezovStandin::stop() {
  Server& s = *server_;
  // exchange() returns the old value, so a second call leaves at once.
  if (s.stopped.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Set under the lock, so that a waiter cannot test the old value and then miss the
    // notification.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  s.http->stop();
  if (s.thread.joinable()) s.thread.join();
  if (s.ownCertDir) {
    // With an error code remove_all() reports failure without throwing, which matters because the
    // destructor comes through here.
    std::error_code ec;
    std::filesystem::remove_all(s.certDir, ec);
  }
}

std::string RorezovStandin::accountURL() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

const std::string& RorezovStandin::caCertificate() const { return server_->certs.caCert; }

const std::string& RorezovStandin::untrustedCaCertificate() const {
  return server_->certs.untrustedCaCert;
}

void RorezovStandin::trustUnder(const std::string& root) const {
  std::filesystem::path dir = std::filesystem::path(root) / "etc/ssl/certs";
  std::filesystem::create_directories(dir);
  std::ifstream in(caCertificate(), std::ios::binary);
  std::ofstream out(dir / "ca-certificates.crt", std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  // Also catches a CA file that cannot be read or is empty, because inserting a buffer that yields
  // no characters sets the stream's fail bit.
  if (!out) throw std::runtime_error("stand-in: cannot write the CA bundle");
}

// --- world ---------------------------------------------------------------------------------

void RorezovStandin::addUser(User user) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // std::move() is only a cast, so user.name is still whole when the key is made; the assignment
  // moves it last. A user whose name differs in case alone replaces the earlier one.
  state_->users[lowerAscii(user.name)] = std::move(user);
}

// The name is not checked against the known users, so a test can also make a session for nobody.
std::string RorezovStandin::issueSession(const std::string& userName) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->newSession(userName);
}

void RorezovStandin::putDevice(Device device) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Makes the device's session known without overwriting one already issued. If no user has the
  // device's user id, the session belongs to an empty name.
  if (!device.sessionId.empty() && !state_->sessions.contains(device.sessionId)) {
    const User* u = state_->userById(device.userId);
    state_->sessions[device.sessionId] = u != nullptr ? u->name : std::string();
  }
  state_->devices[lowerAscii(device.userDeviceId)] = std::move(device);
}

// Gives a copy, which does not follow later changes; call it again to see a new session or lock
// state.
std::optional<RorezovStandin::Device> RorezovStandin::device(const std::string& udid) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->devices.find(lowerAscii(udid));
  if (it == state_->devices.end()) return std::nullopt;
  return it->second;
}

// An unknown device is passed over without notice.
void RorezovStandin::lockDevice(const std::string& udid, bool locked) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->devices.find(lowerAscii(udid));
  if (it != state_->devices.end()) it->second.locked = locked;
}

// With nullopt the lock-status answer leaves the header out.
void RorezovStandin::setAdminHeader(const std::string& udid, std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->devices.find(lowerAscii(udid));
  if (it != state_->devices.end()) it->second.adminHeader = std::move(value);
}

// Grants one unlock. The next unlock-status request with the right session uses it up, clears the
// lock and moves the device to a new session. `tamper` goes to the signing of that answer.
void RorezovStandin::releaseUnlock(const std::string& udid, Tamper tamper) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->devices.find(lowerAscii(udid));
  if (it == state_->devices.end()) return;
  it->second.unlockReleased = true;
  it->second.unlockTamper = tamper;
}

// Sets both at once: nullopt removes the header instead of keeping the earlier value.
void RorezovStandin::setVersions(std::optional<std::string> language,
                                 std::optional<std::string> branding) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->languageVersion = std::move(language);
  state_->brandingVersion = std::move(branding);
}

std::vector<std::string> RorezovStandin::issuedTokens() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->tokens;
}

// The token's next poll delivers the approval. `tamper` goes to the signing of that answer. With
// `replay` later polls get it again; otherwise they get a 409.
void RorezovStandin::approveSignin(const std::string& token, const std::string& userName,
                                   Tamper tamper, bool replay) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto& s = state_->signins[token];
  s.stage = State::Signin::Stage::Approved;
  s.user = userName;
  s.tamper = tamper;
  s.replay = replay;
  s.savedHeaders.reset();
}

// Replaces whatever stage the sign-in had, so an approval can be withdrawn. Further polls get a
// 400 with these values.
void RorezovStandin::rejectSignin(const std::string& token, int64_t code,
                                  std::optional<int64_t> reasonCode,
                                  const std::string& internalMessage) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto& s = state_->signins[token];
  s.stage = State::Signin::Stage::Rejected;
  s.code = code;
  s.reasonCode = reasonCode;
  s.internalMessage = internalMessage;
}

// Also covers sign-ins already waiting. With `afterPolls` 3 the first two polls are pending and
// the third is approved; 0 or less counts as 1.
void RorezovStandin::autoApproveSignins(const std::string& userName, int afterPolls) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->autoApprove = std::make_pair(userName, std::max(1, afterPolls));
}

// Adds to the steps still waiting. The entry it creates also makes the id known to checkRequest()
// when no user lists it.
void RorezovStandin::scriptPush(const std::string& authenticatorId, std::vector<PushStep> steps) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto& push = state_->pushes[authenticatorId];
  push.steps.insert(push.steps.end(), steps.begin(), steps.end());
}

// Replaces the language's whole list. A language without one is answered with an empty list, not
// an error.
void RorezovStandin::setTexts(const std::string& language, Json values) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->texts[language] = std::move(values);
}

// nullopt takes the address out of the branding answer.
void RorezovStandin::setWatermark(std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->watermark = std::move(value);
}

// The path must match the request's without its query, and begin with /files/, /abs/ or
// /api/files/ to be routed here. The answer serves any number of requests.
void RorezovStandin::setFile(const std::string& path, Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->files[path] = std::move(answer);
}

// Changes the list served and also the ids that checkAuditBulk() accepts from then on.
void RorezovStandin::setAuditTypes(Json list) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->auditTypes = std::move(list);
}

Json RorezovStandin::auditTypes() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->auditTypes;
}

std::vector<Json> RorezovStandin::auditEntries() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->auditEntries;
}

// Used by one request to that endpoint, in the order given. After the last one the endpoint
// answers from the world again.
void RorezovStandin::script(Endpoint endpoint, Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->scripted[endpoint].push_back(std::move(answer));
}

// Frees the requests waiting at this moment. One that starts to wait afterwards needs another
// call.
void RorezovStandin::releaseStalls() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->stallGeneration;
  }
  state_->changed.notify_all();
}

// A copy, in the order in which the requests were handled. A stalled request is already in it.
std::vector<RorezovStandin::Received> RorezovStandin::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->journal;
}

std::vector<RorezovStandin::Received> RorezovStandin::requests(Endpoint endpoint) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<Received> out;
  for (const auto& r : state_->journal) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

std::vector<std::string> RorezovStandin::violations() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->violations;
}

// Leaves the journal and the nonces seen so far, so a repeated nonce is still reported afterwards.
void RorezovStandin::clearViolations() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->violations.clear();
}

bool RorezovStandin::awaitRequests(Endpoint endpoint, size_t n,
                                   std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_until(lock, testing_support::waitDeadline(limit), [&] {
    return std::count_if(state_->journal.begin(), state_->journal.end(), [&](const Received& r) {
             return r.endpoint == endpoint;
           }) >= static_cast<long>(n);
  });
}

// --- request handling ------------------------------------------------------------------------

namespace {

// The clock in the options drives both the age check on device time stamps and the expiry of
// signed answers, so a test can move the two together.
platform::Clock::TimePoint nowOf(platform::Clock* clock) {
  return clock != nullptr ? clock->now() : std::chrono::system_clock::now();
}

}  // namespace

// Runs on a worker thread. Checking, answering and journalling form one step under the lock; the
// waits let go of it, and the response is filled in without it.
void RorezovStandin::handle(const httplib::Request& req, httplib::Response& res) {
  Received received;
  received.method = req.method;
  received.target = req.target;
  received.path = req.path;
  for (const auto& [name, value] : req.headers) {
    // Stored in lower case, so the checks need not care how the client spells a header.
    std::string lower = lowerAscii(name);
    if (!serverAdded(lower)) received.headers.emplace(lower, value);
  }
  for (const auto& [name, value] : req.params) received.query.emplace(name, value);
  received.body = req.body;
  Route r = route(req.method, req.path);
  received.endpoint = r.endpoint;

  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mutex);
  std::vector<std::string> v;
  std::string where = req.method + " " + req.path;
  // Has to come before answerFor(), which may erase the device, replace its session or change the
  // expected usage id that the check compares with.
  checkRequest(received, r, where, v);

  std::optional<Answer> answer;
  auto& queue = st.scripted[r.endpoint];
  if (!queue.empty()) {
    answer = std::move(queue.front());
    queue.pop_front();
  }
  // True for a complete scripted answer. An answer marked `own` lends nothing but its fault and
  // delay to the one made here.
  const bool replaced = answer.has_value() && !answer->own;
  // Called even for a replaced answer, but then it leaves the world alone and its result is
  // dropped.
  Answer own = answerFor(received, r, where, v, replaced);
  if (!replaced) {
    if (answer) {
      // Status, headers and body come from the world, the manner of delivery from the script.
      own.fault = answer->fault;
      own.delay = answer->delay;
    }
    answer = std::move(own);
  }
  // Applies to scripted answers and to errors too. A header the answer already names is kept, so a
  // script can send another value.
  if (r.endpoint == Endpoint::LockStatus) {
    // Every lock-status answer names the current asset versions and the admin flag.
    if (st.languageVersion && !answer->headers.contains("Rorezov-Language-Version")) {
      answer->headers["Rorezov-Language-Version"] = *st.languageVersion;
    }
    if (st.brandingVersion && !answer->headers.contains("Rorezov-Branding-Version")) {
      answer->headers["Rorezov-Branding-Version"] = *st.brandingVersion;
    }
    auto it = st.devices.find(lowerAscii(r.match[1].str()));
    if (it != st.devices.end() && it->second.adminHeader &&
        !answer->headers.contains("Rorezov-Local-Account-Admin")) {
      answer->headers["Rorezov-Local-Account-Admin"] = *it->second.adminHeader;
    }
  }
  // The status the answer was meant to have: a stalled request is journalled with it, though the
  // client gets a 503 later.
  received.answeredStatus = answer->status;
  for (auto& line : v) st.violations.push_back(std::move(line));
  st.journal.push_back(std::move(received));
  // Wakes awaitRequests() before any wait below, so a test can wait for a request whose answer is
  // still held back.
  st.changed.notify_all();

  // Faults and delays wait without the lock, so other requests are served meanwhile.
  if (answer->delay.count() > 0) {
    // Stopping cuts the delay short.
    st.changed.wait_for(lock, answer->delay, [&] { return st.stopping; });
  }
  if (answer->fault == Answer::Fault::Stall || answer->fault == Answer::Fault::Hold) {
    // Read after the delay, so a releaseStalls() made during the delay does not free this request.
    uint64_t generation = st.stallGeneration;
    st.changed.wait(lock, [&] { return st.stopping || st.stallGeneration != generation; });
    // A held answer goes on to be sent after a release. A stalled one ends here, as do both kinds
    // when the server stops.
    if (answer->fault == Answer::Fault::Stall || st.stopping) {
      res.status = 503;
      return;
    }
  }
  lock.unlock();

  res.status = answer->status;
  for (const auto& [name, value] : answer->headers) {
    // The content calls below set Content-Type themselves; setting it here as well would send it
    // twice.
    if (name != "Content-Type") res.set_header(name, value);
  }
  std::string contentType = answer->headers.contains("Content-Type")
                                ? answer->headers.at("Content-Type")
                                : std::string("application/json");
  if (answer->fault == Answer::Fault::Drop) {
    // Promises 64 bytes, and the provider gives up before the first, so the client sees the
    // connection end inside the body.
    res.set_content_provider(64, contentType,
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (answer->fault == Answer::Fault::Trickle) {
    auto interval = options_.trickleInterval;
    res.set_chunked_content_provider(
        contentType, [this, interval](size_t, httplib::DataSink& sink) {
          // Runs after handle() has returned and therefore takes the lock itself. It sleeps on
          // `changed` so that stop() can end it early.
          std::unique_lock<std::mutex> l(state_->mutex);
          if (state_->changed.wait_for(l, interval, [&] { return state_->stopping; })) return false;
          // The write may block on a slow client and must not keep other requests from the state
          // meanwhile.
          l.unlock();
          return sink.write(" ", 1);
        });
    return;
  }
  if (answer->body) res.set_content(*answer->body, contentType);
}

// Checks what every request of the daemon must satisfy, then the endpoint's own rules.
void RorezovStandin::checkRequest(const Received& q, const Route& r, const std::string& where,
                                  std::vector<std::string>& v) {
  // The caller holds the lock. Faults are only added to `v`; the answer does not depend on them.
  State& st = *state_;
  const Options& o = options_;
  if (r.endpoint == Endpoint::Unknown) {
    v.push_back(where + ": no such endpoint");
    // One violation is enough here: without an endpoint there are no rules to compare with.
    return;
  }
  // Compared with 1 below, so an absent header and a repeated one are both caught.
  auto count = [&q](const char* name) { return q.headers.count(name); };

  // The list is closed: whatever the endpoint does not add is reported, an accept or user-agent
  // header included.
  std::set<std::string> allowed = {"host", "content-length"};
  if (r.endpoint == Endpoint::File) {
    // A logo download goes to an address the service names: none of the service's headers.
  } else if (r.endpoint == Endpoint::Ping) {
    // The target is searched too, because a bare "?" leaves the parsed query empty.
    if (!q.query.empty() || q.target.find('?') != std::string::npos) {
      v.push_back(where + ": health check carries a query");
    }
  } else {
    allowed.insert({"content-type", "rorezov-appid", "rorezov-appkey"});
    if (count("rorezov-appid") != 1 || q.header("rorezov-appid") != o.appId) {
      v.push_back(where + ": Rorezov-AppId missing, repeated or wrong");
    }
    if (count("rorezov-appkey") != 1 || q.header("rorezov-appkey") != o.appKey) {
      v.push_back(where + ": Rorezov-AppKey missing, repeated or wrong");
    }
    // Without a configured tenant the header must be absent; with one it must be there once and be
    // equal.
    if (o.tenantId.empty()) {
      if (count("rorezov-tenantid") != 0) v.push_back(where + ": Rorezov-TenantId sent");
    } else {
      allowed.insert("rorezov-tenantid");
      if (count("rorezov-tenantid") != 1 || q.header("rorezov-tenantid") != o.tenantId) {
        v.push_back(where + ": Rorezov-TenantId missing, repeated or wrong");
      }
    }
    // Required on requests without a body as well, GET and DELETE included.
    if (count("content-type") != 1 || q.header("content-type") != "application/json") {
      v.push_back(where + ": Content-Type is not application/json");
    }
    bool withSession = r.endpoint == Endpoint::RemoveDevice || r.endpoint == Endpoint::LockStatus ||
                       r.endpoint == Endpoint::UnlockStatus;
    if (withSession) {
      allowed.insert("rorezov-sessionid");
      // Only repetition is checked here. Whether the header is present or right is left to the
      // endpoint's case below.
      if (count("rorezov-sessionid") > 1) v.push_back(where + ": Rorezov-SessionId repeated");
    }
    if (r.endpoint == Endpoint::RemoveDevice) {
      allowed.insert({"rorezov-device-signature", "rorezov-device-timestamp"});
    }
  }
  for (const auto& [name, value] : q.headers) {
    (void)value;
    if (!allowed.contains(name)) v.push_back(where + ": unexpected header " + name);
  }
  if (q.method == "GET" || q.method == "DELETE") {
    // A content-length of "0" is allowed, since it announces no body.
    if (!q.body.empty() || (q.hasHeader("content-length") && q.header("content-length") != "0")) {
      v.push_back(where + ": request carries a body");
    }
  }

  // Query items and bodies, endpoint by endpoint.
  auto queryIs = [&](const std::vector<std::string>& names) {
    // Compares sorted names, so the order of the items does not matter. Values are left to the
    // caller.
    std::vector<std::string> got;
    for (const auto& [k, val] : q.query) got.push_back(k);
    std::vector<std::string> want = names;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    if (got != want) v.push_back(where + ": unexpected query " + q.target);
  };
  auto body = [&]() -> Json {
    auto parsed = platform::json::parse(q.body);
    if (!parsed) {
      v.push_back(where + ": body is not JSON");
      // The null value then fails the endpoint's own shape check too, so a body that does not
      // parse is reported twice.
      return Json();
    }
    return *parsed;
  };
  auto queryValue = [&](const std::string& name) {
    auto it = q.query.find(name);
    return it == q.query.end() ? std::string() : it->second;
  };

  switch (r.endpoint) {
    case Endpoint::Ping:
    case Endpoint::Unknown:
      break;
    case Endpoint::SigninStart: {
      queryIs({"nonce"});
      if (!isLowerUuid(queryValue("nonce")))
        v.push_back(where + ": nonce is not a lower-case UUID");
      Json b = body();
      // Read from the body first, so that the expectation can demand a key equal to the id:
      // DeviceId "D1" requires DeviceKey "D1". Each step is tested because the body may have any
      // shape.
      std::string id = b.is_object() && b.contains("data") && b["data"].is_object() &&
                               b["data"].contains("DeviceId") && b["data"]["DeviceId"].is_string()
                           ? b["data"]["DeviceId"].get<std::string>()
                           : std::string();
      checkObject(where, b, {{"type", 90}, {"data", {{"DeviceId", kNonEmpty}, {"DeviceKey", id}}}},
                  v);
      break;
    }
    case Endpoint::SigninPoll:
      queryIs({"include_profile"});
      // Only the literal text "true" counts, not "1" or "True".
      if (queryValue("include_profile") != "true")
        v.push_back(where + ": include_profile not true");
      break;
    case Endpoint::UserLogin: {
      Json b = body();
      // Used as in SigninStart: the key must repeat the id.
      std::string id = b.is_object() && b.contains("DeviceId") && b["DeviceId"].is_string()
                           ? b["DeviceId"].get<std::string>()
                           : std::string();
      queryIs({});
      // Name and password may be empty strings, which the service itself refuses; the device id
      // may not.
      checkObject(where, b,
                  {{"UserName", kAnyString},
                   {"Password", kAnyString},
                   {"IsPasswordEncrypted", false},
                   {"LoginType", 1},
                   {"DeviceType", 1},
                   {"DeviceName", o.computerName},
                   {"DeviceId", kNonEmpty},
                   {"DeviceKey", id},
                   {"OperatingSystem", "macOS"},
                   {"OperatingSystemVersion", o.osVersion}},
                  v);
      break;
    }
    case Endpoint::RegisterDevice: {
      Json b = body();
      queryIs({});
      std::string id = b.is_object() && b.contains("deviceId") && b["deviceId"].is_string()
                           ? b["deviceId"].get<std::string>()
                           : std::string();
      checkObject(where, b,
                  {{"userId", kNonEmpty},
                   {"sessionId", kNonEmpty},
                   {"deviceId", kNonEmpty},
                   {"deviceKey", id},
                   {"allowOfflineMode", true},
                   {"type", "Computer"},
                   {"osName", "macOS"},
                   {"osVersion", o.osVersion},
                   {"name", o.computerName},
                   {"brand", "Apple"},
                   {"model", "Mac"},
                   {"appName", "Ziruvod Identity for macOS"},
                   {"appPackageName", "com.ziruvod.identityclient"},
                   {"appVersion", o.appVersion}},
                  v);
      // Beyond the shape, the session has to belong to the user the body names. Names are compared
      // without case.
      if (b.is_object() && b.contains("sessionId") && b["sessionId"].is_string() &&
          b.contains("userId") && b["userId"].is_string()) {
        auto s = st.sessions.find(b["sessionId"].get<std::string>());
        const User* u = st.userById(b["userId"].get<std::string>());
        // An unknown user also fails the session test below and so leaves two violations.
        if (u == nullptr) v.push_back(where + ": unknown user id");
        if (s == st.sessions.end() || u == nullptr ||
            lowerAscii(s->second) != lowerAscii(u->name)) {
          v.push_back(where + ": session id is not one the service gave this user");
        }
      }
      break;
    }
    case Endpoint::RemoveDevice: {
      queryIs({});
      std::string udid = r.match[1].str();
      bool hasSig = q.hasHeader("rorezov-device-signature");
      bool hasStamp = q.hasHeader("rorezov-device-timestamp");
      // A request may be signed or unsigned, but the signature and its time stamp come together or
      // not at all.
      if (hasSig != hasStamp) v.push_back(where + ": only one of the two signature headers");
      auto it = st.devices.find(lowerAscii(udid));
      // For an unknown device there is nothing to compare with; answerFor() replies 404.
      if (it != st.devices.end()) {
        // A device stored without a session accepts any session header.
        if (!it->second.sessionId.empty() &&
            !sameSession(q.header("rorezov-sessionid"), it->second.sessionId)) {
          v.push_back(where + ": Rorezov-SessionId is not the device's session");
        }
        if (hasSig && hasStamp) {
          std::string stamp = q.header("rorezov-device-timestamp");
          // At most 18 digits, the largest 999999999999999999, which fits in 64 bits, so
          // std::stoll() cannot overflow.
          bool decimal = !stamp.empty() && stamp.size() < 19 &&
                         std::all_of(stamp.begin(), stamp.end(), ::isdigit);
          int64_t now =
              std::chrono::duration_cast<std::chrono::seconds>(nowOf(o.clock).time_since_epoch())
                  .count();
          // Up to 300 seconds off in either direction passes: at 1000, stamps from 700 to 1300 are
          // current and 1301 is not.
          if (!decimal || std::llabs(std::stoll(decimal ? stamp : "0") - now) > 300) {
            v.push_back(where + ": device time stamp not decimal or not current");
          }
          // Four lines: the word, the device id in small letters, the server's device id and the
          // stamp as sent. answerFor() builds the same text, so the two must change together.
          std::string message =
              "remove\n" + lowerAscii(udid) + "\n" + it->second.serverDeviceId + "\n" + stamp;
          if (q.header("rorezov-device-signature") !=
              signatureFor(message, it->second.deviceSecret)) {
            v.push_back(where + ": device signature does not match");
          }
        }
      }
      break;
    }
    case Endpoint::MfaOptions: {
      queryIs({});
      const std::string prefix = "/api/v1.3/mfa/options/by-username/";
      // Works on the raw target, because the library has already decoded the path and the encoding
      // could not be judged from it.
      std::string raw = q.target.substr(0, q.target.find('?'));
      raw = raw.size() > prefix.size() ? raw.substr(prefix.size()) : std::string();
      // The characters a path segment may hold, plus "%". A slash is not among them and has to be
      // sent as %2F.
      static const std::regex segment("^[A-Za-z0-9\\-._~!$&'()*+,;=:@%]+$");
      bool ok = false;
      // Called for `ok` alone: the pattern lets any "%" through, while "a%2" is a broken escape.
      percentDecode(raw, &ok);
      if (!std::regex_match(raw, segment) || !ok) {
        v.push_back(where + ": user name is not percent-encoded as one path segment");
      }
      break;
    }
    case Endpoint::MfaRequest: {
      queryIs({});
      Json b = body();
      std::string id = b.is_object() && b.contains("deviceId") && b["deviceId"].is_string()
                           ? b["deviceId"].get<std::string>()
                           : std::string();
      checkObject(where, b,
                  {{"isPasswordless", true},
                   {"deviceType", "Computer"},
                   {"deviceName", o.computerName},
                   {"deviceId", kNonEmpty},
                   {"deviceKey", id}},
                  v);
      std::string authId = r.match[1].str();
      std::optional<std::string> usage;
      // Without the second segment `usage` stays unset, which is what the first round must look
      // like.
      if (r.match[2].matched) usage = r.match[2].str();
      // An id also counts as known when scriptPush() named it, without a user who lists it.
      if (st.ownerOf(authId) == nullptr && !st.pushes.contains(authId)) {
        v.push_back(where + ": unknown authenticator");
      }
      auto& push = st.pushes[authId];
      // Compares two optionals: both unset passes, and so do two equal ids. After a pending round
      // answered with "U-1", the path has to end in /U-1.
      if (usage != push.expectedUsage) {
        v.push_back(where + ": usage id is not the one the previous round gave");
      }
      break;
    }
    case Endpoint::LockStatus:
    case Endpoint::UnlockStatus: {
      if (r.endpoint == Endpoint::UnlockStatus) {
        queryIs({"nonce"});
        std::string nonce = queryValue("nonce");
        if (!isLowerUuid(nonce)) v.push_back(where + ": nonce is not a lower-case UUID");
        // insert() tells whether the nonce is new. A malformed one is remembered too.
        if (!st.unlockNonces.insert(nonce).second) v.push_back(where + ": nonce sent before");
      } else {
        queryIs({});
      }
      if (!q.hasHeader("rorezov-sessionid")) v.push_back(where + ": Rorezov-SessionId missing");
      break;
    }
    case Endpoint::Languages: {
      queryIs({"name", "prefix"});
      // Compared as a whole, the final dot included.
      if (queryValue("prefix") != "IdentityClient.Mac.") v.push_back(where + ": prefix is wrong");
      std::string name = queryValue("name");
      if (name != "en" && name != "tr") v.push_back(where + ": language " + name);
      break;
    }
    case Endpoint::Branding:
    case Endpoint::AuditTypes:
      queryIs({});
      break;
    case Endpoint::AuditBulk:
      queryIs({});
      checkAuditBulk(body(), where, v);
      break;
    case Endpoint::File:
      if (q.method != "GET") v.push_back(where + ": a file is only fetched with GET");
      break;
  }
}

// The bulk upload: 1 to 100 entries of six strings each, with a listed type id and a "Data"
// text that is a JSON object of strings (the daemon's own records name the platform and time).
void RorezovStandin::checkAuditBulk(const Json& b, const std::string& where,
                                    std::vector<std::string>& v) {
  // Stops here, since the entries of a wrong or oversized body are not worth checking one by one.
  if (!b.is_array() || b.empty() || b.size() > 100) {
    v.push_back(where + ": body is not an array of 1 to 100 entries");
    return;
  }
  std::set<std::string> ids;
  for (const Json& t : state_->auditTypes) {
    // A test may set a list with malformed entries, so they are skipped instead of making the
    // lookup throw.
    if (t.is_object() && t.contains("AuditTypeId") && t["AuditTypeId"].is_string()) {
      ids.insert(t["AuditTypeId"].get<std::string>());
    }
  }
  // Tests the form only: a month of 99 passes. The time must end in Z, without fractions of a
  // second.
  static const std::regex stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$");
  for (const Json& e : b) {
    checkObject(where, e,
                {{"AuditId", kAnyString},
                 {"AuditTypeId", kAnyString},
                 {"UserId", kNonEmpty},
                 {"ActorUserId", kNonEmpty},
                 {"Description", kAnyString},
                 {"Data", kAnyString}},
                v);
    // checkObject() has reported this entry already, and value() below would throw on anything but
    // an object.
    if (!e.is_object()) continue;
    // When both are absent the nulls are equal and nothing is added; checkObject() has noted the
    // absence.
    if (e.value("ActorUserId", Json()) != e.value("UserId", Json())) {
      v.push_back(where + ": ActorUserId differs from UserId");
    }
    if (!e.contains("AuditTypeId") || !e["AuditTypeId"].is_string() ||
        !ids.contains(e["AuditTypeId"].get<std::string>())) {
      v.push_back(where + ": AuditTypeId is not a listed id");
    }
    if (!e.contains("Data") || !e["Data"].is_string()) continue;
    // "Data" is JSON text inside a JSON string, so it needs a second parse.
    auto data = platform::json::parseObject(e["Data"].get<std::string>());
    bool strings = data && std::all_of(data->begin(), data->end(),
                                       [](const Json& m) { return m.is_string(); });
    if (!strings) {
      // An empty object passes. Any other needs platform "macos" and a time stamp. By now the
      // members are known to be strings, so value() cannot meet another type.
      v.push_back(where + ": Data is not a JSON object of strings");
    } else if (!data->empty() && (data->value("platform", "") != "macos" ||
                                  !std::regex_match(data->value("occurredAt", ""), stamp))) {
      v.push_back(where + ": Data lacks the platform or the time of the event");
    }
  }
}

// The endpoint's own answer from the world, with its effects. With `scripted`, the world is left
// alone (a scripted answer replaces this one).
RorezovStandin::Answer RorezovStandin::answerFor(const Received& q, const Route& r,
                                                 const std::string& where,
                                                 std::vector<std::string>& v, bool scripted) {
  // The caller holds the lock, and several cases change the state as they answer.
  State& st = *state_;
  const Options& o = options_;
  auto fail = [](int status, const std::string& message) {
    return Answer::json(status, {{"Success", false}, {"Message", message}});
  };
  // Credentials first: a wrong application gets what the service gives it.
  if (r.endpoint != Endpoint::Ping && r.endpoint != Endpoint::Unknown &&
      r.endpoint != Endpoint::File &&
      (q.header("rorezov-appid") != o.appId || q.header("rorezov-appkey") != o.appKey)) {
    // Comes before any effect, so a request with wrong credentials leaves the world as it was.
    // Health checks and files carry no credentials, and unknown paths go on to their 404.
    return fail(401, "Invalid application");
  }
  if (scripted) return Answer{};
  auto expiry = [&] { return expiryText(nowOf(o.clock) + std::chrono::seconds(300)); };
  // A body that does not parse becomes null, and the cases below test its type before they read
  // members.
  Json b = platform::json::parse(q.body).value_or(Json());

  switch (r.endpoint) {
    case Endpoint::Unknown:
      return fail(404, "Not found");
    case Endpoint::Ping:
      return Answer::json(200, {{"IsHealthy", true}});
    case Endpoint::SigninStart: {
      std::string token = "SI-" + st.hex(20, true);
      State::Signin s;
      auto nonce = q.query.find("nonce");
      // Kept because the signature of the later approval covers the nonce from this request.
      s.nonce = nonce == q.query.end() ? std::string() : nonce->second;
      if (b.is_object() && b.contains("data") && b["data"].is_object()) {
        s.deviceId = b["data"].value("DeviceId", "");
      }
      st.signins[token] = s;
      st.tokens.push_back(token);
      return Answer::json(200, {{"Success", true}, {"Data", {{"AuthToken", token}}}});
    }
    case Endpoint::SigninPoll: {
      std::string token = r.match[1].str();
      auto it = st.signins.find(token);
      if (it == st.signins.end()) return fail(404, "Unknown sign-in");
      State::Signin& s = it->second;
      // Counted before the comparison, so an automatic approval after 1 poll takes effect on the
      // first.
      ++s.polls;
      using Stage = State::Signin::Stage;
      if (s.stage == Stage::Pending && st.autoApprove && s.polls >= st.autoApprove->second) {
        s.stage = Stage::Approved;
        s.user = st.autoApprove->first;
      }
      switch (s.stage) {
        case Stage::Pending:
          // Still waiting: a success whose Data is empty.
          return Answer::json(200, {{"Success", true}, {"Data", Json::object()}});
        case Stage::Used:
          return fail(409, "This QR code was already used.");
        case Stage::Rejected: {
          Json data = Json::object();
          // Left out when unset, so a test can show the client a refusal without a reason code.
          if (s.reasonCode) data["ReasonCode"] = *s.reasonCode;
          return Answer::json(400, {{"Success", false},
                                    {"Code", s.code},
                                    {"Message", "Sign-in refused."},
                                    {"InternalMessage", s.internalMessage},
                                    {"Data", data}});
        }
        case Stage::Approved:
          break;
      }
      // Built when an approved poll first needs it, so the session is issued at delivery and not
      // at approval.
      if (!s.savedData) {
        auto u = st.users.find(lowerAscii(s.user));
        if (u == st.users.end()) {
          // A mistake in the test's setup, so it shows up among the violations as well as in the
          // 500.
          v.push_back(where + ": approval by an unknown user " + s.user);
          return fail(500, "No such user");
        }
        const User& user = u->second;
        Json data = {{"UserName", user.name},
                     {"UserId", user.userId},
                     {"FormattedUserName", user.formattedUserName},
                     {"Session", {{"SessionId", st.newSession(user.name)}}},
                     {"Profile", {{"Values", user.profileValues}}}};
        // Optional members are left out when unset instead of being sent as null.
        if (!user.lastPasswordChange.is_null()) {
          data["LastPasswordChangeDate"] = user.lastPasswordChange;
        }
        if (user.devicePolicy) data["DevicePolicy"] = *user.devicePolicy;
        // Uses the application key, since no device is registered yet; unlock answers use the
        // device's secret.
        SignedAnswer signedAnswer{o.appKey, token, s.nonce, expiry(), std::nullopt, ""};
        s.savedHeaders = signAnswer(signedAnswer, s.tamper).asMap();
        s.savedData = data;
      }
      Answer a = Answer::json(200, {{"Success", true}, {"Data", *s.savedData}});
      for (const auto& [name, value] : *s.savedHeaders) a.headers[name] = value;
      // An approval works once: the next poll gets the 409 above. With `replay` the stage stays,
      // and the next poll gets the same session and headers.
      if (!s.replay) s.stage = Stage::Used;
      return a;
    }
    case Endpoint::UserLogin: {
      std::string name = b.is_object() ? b.value("UserName", "") : std::string();
      std::string password = b.is_object() ? b.value("Password", "") : std::string();
      auto u = st.users.find(lowerAscii(name));
      // The name ignores case, the password does not. Both failures get the same text. No session
      // is issued here.
      if (u == st.users.end() || u->second.password != password) {
        return fail(400, "Invalid credentials");
      }
      return Answer::json(200, {{"Success", true}, {"Data", {{"UserName", u->second.name}}}});
    }
    case Endpoint::RegisterDevice: {
      Device d;
      d.userDeviceId = st.guid();
      d.serverDeviceId = "SRV-" + st.hex(8, true);
      static const char* alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      // 40 characters drawn from 62 letters and digits.
      for (int i = 0; i < 40; ++i) d.deviceSecret += alnum[st.rng() % 62];
      // 32 characters of the Base32 alphabet at 5 bits each, so the text stands for 160 bits.
      for (int i = 0; i < 32; ++i)
        d.offlineSecret += "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[st.rng() % 32];
      d.offlineLimit = 5;
      d.userId = b.is_object() ? b.value("userId", "") : std::string();
      const User* u = st.userById(d.userId);
      // The device gets a session of its own, which later calls must send in place of the one it
      // registered with. An unknown user id still gets a device; checkRequest() has noted it.
      d.sessionId = st.newSession(u != nullptr ? u->name : std::string());
      // Keyed in small letters, while the answer shows the id in capitals.
      st.devices[lowerAscii(d.userDeviceId)] = d;
      return Answer::json(200, {{"Success", true},
                                {"Data",
                                 {{"UserDeviceId", d.userDeviceId},
                                  {"DeviceId", d.serverDeviceId},
                                  {"DeviceSecret", d.deviceSecret},
                                  {"OfflineSecret", d.offlineSecret},
                                  {"OfflineLimit", d.offlineLimit},
                                  {"SessionId", d.sessionId}}}});
    }
    case Endpoint::RemoveDevice: {
      auto it = st.devices.find(lowerAscii(r.match[1].str()));
      if (it == st.devices.end()) return fail(404, "Device not found");
      // An unsigned removal is accepted. A wrong signature is refused, whereas a stale time stamp
      // or another session is only noted by checkRequest().
      if (q.hasHeader("rorezov-device-signature")) {
        std::string message = "remove\n" + lowerAscii(r.match[1].str()) + "\n" +
                              it->second.serverDeviceId + "\n" +
                              q.header("rorezov-device-timestamp");
        if (q.header("rorezov-device-signature") !=
            signatureFor(message, it->second.deviceSecret)) {
          return fail(401, "Invalid device signature");
        }
      }
      // Ends the device but not its session, which stays in the session map.
      st.devices.erase(it);
      return Answer::json(200, {{"Success", true}});
    }
    case Endpoint::MfaOptions: {
      const std::string prefix = "/api/v1.3/mfa/options/by-username/";
      std::string raw = q.target.substr(0, q.target.find('?'));
      raw = raw.size() > prefix.size() ? raw.substr(prefix.size()) : std::string();
      bool ok = false;
      // Decodes the raw target, so the name is decoded exactly once: "a%2541" means "a%41" and not
      // "aA".
      std::string name = percentDecode(raw, &ok);
      auto u = st.users.find(lowerAscii(name));
      if (!ok || u == st.users.end()) return fail(404, "User not found");
      return Answer::json(200, {{"Success", true}, {"Data", st.authenticatorsOf(u->second)}});
    }
    case Endpoint::MfaRequest: {
      std::string authId = r.match[1].str();
      auto& push = st.pushes[authId];
      // Applies when no steps are scripted, so a test that scripts nothing gets an approval.
      PushStep step = PushStep::Approve;
      if (!push.steps.empty()) {
        step = push.steps.front();
        push.steps.pop_front();
      }
      if (step == PushStep::Pending) {
        std::string usage = "U-" + std::to_string(++st.counter);
        // checkRequest() demands this id from the next round. With the steps pending and approve,
        // the first request gets "U-1" and the second, sent with it, is approved.
        push.expectedUsage = usage;
        return Answer::json(400, {{"Success", false},
                                  {"Code", 499},
                                  {"Message", "Waiting for the user."},
                                  {"Data", {{"UsageId", usage}}}});
      }
      // Approval and refusal both end the exchange, so the next request must again come without a
      // usage id.
      push.expectedUsage.reset();
      if (step == PushStep::Decline) return fail(400, "Your MFA is declined.");
      // Null for an id known through scriptPush() alone; the answer then has an empty user id.
      const User* owner = st.ownerOf(authId);
      Json data = {{"UserId", owner != nullptr ? owner->userId : std::string()},
                   {"SessionId", st.newSession(owner != nullptr ? owner->name : std::string())}};
      if (owner != nullptr && owner->devicePolicy) data["DevicePolicy"] = *owner->devicePolicy;
      return Answer::json(200, {{"Success", true}, {"Data", data}});
    }
    case Endpoint::LockStatus: {
      auto it = st.devices.find(lowerAscii(r.match[1].str()));
      if (it == st.devices.end()) return fail(404, "Device not found");
      if (!sameSession(q.header("rorezov-sessionid"), it->second.sessionId)) {
        return fail(401, "Session not found");
      }
      // The status carries the news: 200 for locked, 204 for not locked.
      if (it->second.locked) return Answer::json(200, {{"Success", true}});
      return Answer::empty(204);
    }
    case Endpoint::UnlockStatus: {
      auto it = st.devices.find(lowerAscii(r.match[1].str()));
      if (it == st.devices.end()) return fail(404, "Device not found");
      Device& d = it->second;
      if (!sameSession(q.header("rorezov-sessionid"), d.sessionId)) {
        return fail(401, "Session not found");
      }
      // Nothing has been released yet; the client is expected to ask again with a new nonce.
      if (!d.unlockReleased) return Answer::empty(204);
      auto nonce = q.query.find("nonce");
      // Signed with the device's own secret over the request's nonce, with the device named as the
      // client wrote it in the path.
      SignedAnswer signedAnswer{d.deviceSecret,
                                "UNL-" + st.hex(12, true),
                                nonce == q.query.end() ? std::string() : nonce->second,
                                expiry(),
                                SignedAnswer::Device{r.match[1].str(), d.serverDeviceId},
                                ""};
      auto headers = signAnswer(signedAnswer, d.unlockTamper).asMap();
      // The unlock moves the device to a new session. From here on a request with the old one gets
      // a 401.
      d.sessionId = st.newSession(st.userById(d.userId) != nullptr ? st.userById(d.userId)->name
                                                                   : std::string());
      // A release serves one answer, so the next poll gets a 204 again.
      d.unlockReleased = false;
      d.locked = false;
      Answer a = Answer::json(200, {{"Success", true}, {"Data", {{"SessionId", d.sessionId}}}});
      for (const auto& [name, value] : headers) a.headers[name] = value;
      return a;
    }
    case Endpoint::Languages: {
      auto name = q.query.find("name");
      auto it = name == q.query.end() ? st.texts.end() : st.texts.find(name->second);
      // An unknown or absent language gives an empty list with status 200, wrapped like a real
      // one.
      Json values = it == st.texts.end() ? Json::array() : it->second;
      return Answer::json(200, {{"Success", true}, {"Data", Json::array({{{"Values", values}}})}});
    }
    case Endpoint::Branding: {
      Json data = Json::object();
      if (st.watermark) data["QrCodeWatermarkUrl"] = *st.watermark;
      return Answer::json(200, {{"Success", true}, {"Data", data}});
    }
    case Endpoint::AuditTypes:
      return Answer::json(200, {{"Success", true}, {"Data", st.auditTypes}});
    case Endpoint::AuditBulk:
      if (b.is_array()) {
        // Entries are stored even if checkAuditBulk() objected to them, so a test can look at what
        // was sent.
        for (const Json& e : b) st.auditEntries.push_back(e);
      }
      return Answer::json(200, {{"Success", true}});
    case Endpoint::File: {
      auto it = st.files.find(q.path);
      if (it == st.files.end()) return Answer::text(404, "Not Found");
      // The stored answer stays in the map, so a file can be fetched repeatedly.
      return it->second;
    }
  }
  return fail(404, "Not found");
}

// --- scenario ------------------------------------------------------------------------------

RorezovStandin::Options scenarioOptions(const Json& scenario) {
  // Starts from the defaults of Options, so members left out of the scenario keep them.
  RorezovStandin::Options o;
  if (!scenario.is_object()) throw std::runtime_error("scenario: not a JSON object");
  const Json tenant = scenario.value("tenant", Json::object());
  o.appId = tenant.value("appId", o.appId);
  o.appKey = tenant.value("appKey", o.appKey);
  o.tenantId = tenant.value("tenantId", o.tenantId);
  o.computerName = tenant.value("computerName", o.computerName);
  o.osVersion = tenant.value("osVersion", o.osVersion);
  o.appVersion = tenant.value("appVersion", o.appVersion);
  // Without a port the system picks a free one, and accountURL() tells which.
  o.port = scenario.value("port", 0);
  // Empty makes the constructor create a temporary directory and remove it in the end.
  o.certDir = scenario.value("certDir", std::string());
  o.wrongCertificate = scenario.value("wrongCertificate", false);
  o.keepAlive = scenario.value("keepAlive", true);
  return o;
}

// Works through the public methods, each of which takes the lock itself, so it can also run while
// the server is serving. When it throws, the parts applied before the error stay in force.
void applyScenario(RorezovStandin& standin, const Json& scenario) {
  try {
    for (const Json& u : scenario.value("users", Json::array())) {
      RorezovStandin::User user;
      // Members read with at() are required and throw when absent; those read with value() have a
      // default.
      user.name = u.at("name").get<std::string>();
      user.userId = u.at("userId").get<std::string>();
      user.password = u.value("password", "");
      user.profileValues = u.value("profileValues", Json::object());
      user.formattedUserName = u.value("formattedUserName", user.name);
      user.lastPasswordChange = u.value("lastPasswordChange", Json());
      if (u.contains("devicePolicy")) user.devicePolicy = u["devicePolicy"];
      // Absent means null and so the default list; an explicit [] gives a user without
      // authenticators.
      user.authenticators = u.value("authenticators", Json());
      standin.addUser(user);
    }
    if (scenario.contains("autoApprove")) {
      const Json& a = scenario["autoApprove"];
      standin.autoApproveSignins(a.at("user").get<std::string>(), a.value("afterPolls", 1));
    }
    // Held in a variable because items() refers to the object it walks, and a temporary would be
    // gone before the loop starts.
    const Json pushes = scenario.value("push", Json::object());
    for (const auto& [authId, steps] : pushes.items()) {
      std::vector<RorezovStandin::PushStep> list;
      for (const Json& s : steps) {
        std::string step = s.get<std::string>();
        if (step == "pending") {
          list.push_back(RorezovStandin::PushStep::Pending);
        } else if (step == "approve") {
          list.push_back(RorezovStandin::PushStep::Approve);
        } else if (step == "decline") {
          list.push_back(RorezovStandin::PushStep::Decline);
        } else {
          throw std::runtime_error("scenario: unknown push step " + step);
        }
      }
      standin.scriptPush(authId, list);
    }
    if (scenario.contains("versions")) {
      const Json& ver = scenario["versions"];
      auto text = [&](const char* key) -> std::optional<std::string> {
        // An absent or non-string version becomes nullopt, so a scenario that gives just one
        // version clears the other.
        if (!ver.contains(key) || !ver[key].is_string()) return std::nullopt;
        return ver[key].get<std::string>();
      };
      standin.setVersions(text("language"), text("branding"));
    }
    for (const Json& a : scenario.value("answers", Json::array())) {
      auto endpoint = RorezovStandin::endpointNamed(a.at("endpoint").get<std::string>());
      if (!endpoint) throw std::runtime_error("scenario: unknown endpoint");
      RorezovStandin::Answer answer;
      // A named fault wins over "json", and "json" over "text". With none of them the answer has
      // no body.
      std::string fault = a.value("fault", "none");
      if (fault == "stall") {
        answer = RorezovStandin::Answer::stall();
      } else if (fault == "trickle") {
        answer = RorezovStandin::Answer::trickle();
      } else if (fault == "drop") {
        answer = RorezovStandin::Answer::drop();
      } else if (a.contains("json")) {
        answer = RorezovStandin::Answer::json(a.value("status", 200), a["json"]);
      } else if (a.contains("text")) {
        answer = RorezovStandin::Answer::text(a.value("status", 200), a["text"].get<std::string>());
      } else {
        answer = RorezovStandin::Answer::empty(a.value("status", 200));
      }
      // Gives the fault answers a status too; the others already have it.
      answer.status = a.value("status", answer.status);
      answer.delay = std::chrono::milliseconds(a.value("delayMs", 0));
      const Json headers = a.value("headers", Json::object());
      for (const auto& [name, value] : headers.items()) {
        // Applied last, so a scenario can replace the Content-Type chosen above.
        answer.headers[name] = value.get<std::string>();
      }
      int times = a.value("times", 1);
      // Queues one copy per use: 3 covers the next three requests, 0 none.
      for (int i = 0; i < times; ++i) standin.script(*endpoint, answer);
    }
  } catch (const Json::exception& e) {
    // Turns the JSON library's errors into the type the other scenario errors have, so a caller
    // needs to catch just one.
    throw std::runtime_error(std::string("scenario: ") + e.what());
  }
}

std::string RorezovStandin::projectVersion() { return ZIRUVOD_APP_VERSION; }

}  // namespace testing_support
