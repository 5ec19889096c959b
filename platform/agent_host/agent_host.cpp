/*
 * Serves authd's requests over one socket by turning each run request into a plug-in mechanism
 * that is created, invoked, deactivated and destroyed. Plug-ins call back through a C table whose
 * functions find the host from the engine reference; context values and results go out on the same
 * socket, while hints stay in the process. Teardown is mostly queued on the event loop and keyed
 * by the mechanism's serial, because a plug-in is often still on the stack when it reports.
 * `current_`, `inPlugin_` and `ended_` decide what a late timer or request may still do.
 * Mechanisms must go before the plug-ins they came from, which is the order shutdown() keeps.
 */
#include "platform/agent_host/agent_host.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>
#include <cerrno>
#include <chrono>
#include <set>

#include "platform/agent_host/ui_script_runner.h"
#include "platform/authorization/engine_protocol.h"
#include "platform/authorization/ui_script.h"
#include "platform/base/paths.h"
#include "platform/base/unix_socket.h"
#include "platform/log/log.h"

namespace platform::agent_host {

namespace wire = authorization::wire;
namespace protocol = authorization::protocol;

// A context or hint value in the form plug-ins read it. `view` points into `bytes`, so a Value
// must stay where it was built; the maps hold it by unique_ptr for that reason.
struct AgentHost::Value {
  uint32_t flags = 0;
  std::string bytes;  // the value, followed by one NUL that its length does not count
  AuthorizationValue view{};

  Value(uint32_t f, std::string_view data) : flags(f), bytes(data) {
    // The NUL is added before `view.data` is taken, because push_back may move the buffer. For
    // "bob" the buffer holds 4 bytes and `view.length` is 3.
    bytes.push_back('\0');
    view.length = data.size();
    view.data = bytes.data();
  }
};

// One entry per plug-in name, kept even when loading failed. `handle` stays null for a builtin,
// and `usable` turns true only after the plug-in was created with a complete table.
struct AgentHost::Plugin {
  std::string name;
  void* handle = nullptr;
  AuthorizationPluginRef ref = nullptr;
  const AuthorizationPluginInterface* table = nullptr;
  bool usable = false;
};

// One running step. Its address doubles as the engine reference the plug-in gets, and `serial`
// identifies it in queued timers, since a later mechanism could be allocated at the same address.
struct AgentHost::Mechanism {
  AgentHost* host = nullptr;
  Plugin* plugin = nullptr;
  uint64_t serial = 0;
  std::string id;
  AuthorizationMechanismRef ref = nullptr;
  bool resultSet = false;
  // Set when the host asks for deactivation; `didDeactivate` is set when the plug-in reports it
  // done. The second is accepted only after the first.
  bool deactivated = false;
  bool didDeactivate = false;
};

// While a plug-in creates or invokes a mechanism, authd's requests wait: a plug-in that runs an
// event loop there must not see its mechanism taken away or another one started.
struct AgentHost::PluginCall {
  explicit PluginCall(AgentHost& host) : host_(host) {
    ++host_.inPlugin_;
    if (host_.notifier_ != nullptr) host_.notifier_->setEnabled(false);
  }
  ~PluginCall() { done(); }
  PluginCall(const PluginCall&) = delete;
  PluginCall& operator=(const PluginCall&) = delete;
  // Runs its body once, so run() can end the guard right after invoke and the destructor then does
  // nothing. The notifier comes back only when the outermost guard goes and the host has not
  // ended.
  void done() {
    if (!active_) return;
    active_ = false;
    if (--host_.inPlugin_ == 0 && host_.notifier_ != nullptr && !host_.ended_) {
      host_.notifier_->setEnabled(true);
    }
  }

 private:
  AgentHost& host_;
  bool active_ = true;
};

namespace {

const log::Logger& logger() {
  static const log::Logger instance("agent");
  return instance;
}

constexpr std::string_view kPluginDirectory = "/Library/Security/SecurityAgentPlugins";
// How long a deactivated mechanism may take to report it before it is destroyed anyway.
constexpr std::chrono::seconds kDeactivateGrace{2};
// How long a window that outlives its mechanism (the success screen waiting for the person's
// desktop) keeps the host after authd has said "end"; authd waits a little longer.
constexpr std::chrono::seconds kLinger{20};
// How often the host looks whether such a window still shows.
constexpr std::chrono::milliseconds kLingerCheck{100};
// Larger values could not reach the engine in one frame.
constexpr size_t kMaxValue = wire::kMaxFrameBody / 2;

// Mechanisms alive in this process; an engine reference is trusted only when it is one of them.
std::set<const void*>& liveMechanisms() {
  static std::set<const void*> live;
  return live;
}

// The reverse of the cast in owner(); the two must change together.
AuthorizationEngineRef engineRef(AgentHost::Mechanism* mechanism) {
  return reinterpret_cast<AuthorizationEngineRef>(mechanism);
}

// The name becomes part of a file path, so a slash or a leading dot is refused: "../TestPlugin"
// fails on its first character. The length must be 1 to 128.
bool validPluginName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Code loaded into the host must come from files only root can have put there: every directory
// from the plug-in folder down and the file itself are root-owned and not writable by others.
bool trustedPluginFile(const std::string& path) {
  // Walks down from the plug-in folder one component at a time. For TestPlugin it looks at five
  // paths: the folder, TestPlugin.bundle, Contents, MacOS and the file TestPlugin.
  std::string base = systemPath(kPluginDirectory);
  if (path.compare(0, base.size(), base) != 0) return false;
  size_t pos = base.size();
  std::string current = base;
  while (true) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link on the way is neither a directory nor a
    // regular file and is refused.
    if (::lstat(current.c_str(), &st) != 0 || !unix_socket::writableOnlyByRoot(st)) return false;
    if (current == path) return S_ISREG(st.st_mode);
    if (!S_ISDIR(st.st_mode)) return false;
    // `pos` stands on the slash after the component just checked, so the search starts one
    // further. With no slash left, `current` becomes the whole path and the next round decides on
    // the file.
    size_t next = path.find('/', pos + 1);
    current = path.substr(0, next);
    pos = next == std::string::npos ? path.size() : next;
  }
}

// The callbacks a plug-in gets. Each checks its engine reference before it touches anything.
OSStatus cbSetResult(AuthorizationEngineRef engine, AuthorizationResult result) {
  // The callbacks below share this shape: owner() looks the reference up among the live
  // mechanisms, and a reference that is not there gets errAuthorizationInternal.
  AgentHost::Mechanism* m = nullptr;
  AgentHost* host = AgentHost::owner(engine, &m);
  return host != nullptr ? host->setResult(*m, result) : errAuthorizationInternal;
}

OSStatus cbRequestInterrupt(AuthorizationEngineRef engine) {
  AgentHost::Mechanism* m = nullptr;
  // Nothing in this engine interrupts a running evaluation; the request is acknowledged.
  return AgentHost::owner(engine, &m) != nullptr ? errAuthorizationSuccess
                                                 : errAuthorizationInternal;
}

OSStatus cbDidDeactivate(AuthorizationEngineRef engine) {
  AgentHost::Mechanism* m = nullptr;
  AgentHost* host = AgentHost::owner(engine, &m);
  return host != nullptr ? host->didDeactivate(*m) : errAuthorizationInternal;
}

OSStatus cbGetContextValue(AuthorizationEngineRef engine, AuthorizationString key,
                           AuthorizationContextFlags* flags, const AuthorizationValue** value) {
  AgentHost::Mechanism* m = nullptr;
  AgentHost* host = AgentHost::owner(engine, &m);
  return host != nullptr ? host->getContext(key, flags, value) : errAuthorizationInternal;
}

OSStatus cbSetContextValue(AuthorizationEngineRef engine, AuthorizationString key,
                           AuthorizationContextFlags flags, const AuthorizationValue* value) {
  AgentHost::Mechanism* m = nullptr;
  AgentHost* host = AgentHost::owner(engine, &m);
  return host != nullptr ? host->setContext(*m, key, flags, value) : errAuthorizationInternal;
}

OSStatus cbGetHintValue(AuthorizationEngineRef engine, AuthorizationString key,
                        const AuthorizationValue** value) {
  AgentHost::Mechanism* m = nullptr;
  AgentHost* host = AgentHost::owner(engine, &m);
  return host != nullptr ? host->getHint(key, value) : errAuthorizationInternal;
}

OSStatus cbSetHintValue(AuthorizationEngineRef engine, AuthorizationString key,
                        const AuthorizationValue* value) {
  AgentHost::Mechanism* m = nullptr;
  AgentHost* host = AgentHost::owner(engine, &m);
  return host != nullptr ? host->setHint(key, value) : errAuthorizationInternal;
}

OSStatus cbGetArguments(AuthorizationEngineRef engine, const AuthorizationValueVector** arguments) {
  // Static because the plug-in receives a pointer to it that must outlive this call. Mechanisms
  // here have no arguments, so one empty vector serves them all.
  static const AuthorizationValueVector kNone{0, nullptr};
  AgentHost::Mechanism* m = nullptr;
  if (AgentHost::owner(engine, &m) == nullptr) return errAuthorizationInternal;
  if (arguments == nullptr) return errAuthorizationInvalidPointer;
  *arguments = &kNone;
  return errAuthorizationSuccess;
}

OSStatus cbGetSessionId(AuthorizationEngineRef engine, AuthorizationSessionId* sessionId) {
  // The address of this variable serves as the session id, so it is the same for every mechanism
  // in the process.
  static int session = 0;
  AgentHost::Mechanism* m = nullptr;
  if (AgentHost::owner(engine, &m) == nullptr) return errAuthorizationInternal;
  if (sessionId == nullptr) return errAuthorizationInvalidPointer;
  *sessionId = &session;
  return errAuthorizationSuccess;
}

// This callback and the three after it answer with an error without looking at their arguments.
// They fill the remaining slots of the table, so a plug-in finds a function there and not a null
// pointer.
OSStatus cbImmutableHint(AuthorizationEngineRef, AuthorizationString, const AuthorizationValue**) {
  return errAuthorizationInternal;
}
OSStatus cbOneOut(AuthorizationEngineRef, void**) { return errAuthorizationInternal; }
OSStatus cbTokenIdentities(AuthorizationEngineRef, void*, void**) {
  return errAuthorizationInternal;
}
OSStatus cbRemove(AuthorizationEngineRef, AuthorizationString) { return errAuthorizationInternal; }

// Filled by position, so the order must match the struct's. Plug-ins receive its address when they
// are created, and it therefore lives as long as the process.
const AuthorizationCallbacks kCallbacks = {
    kAuthorizationCallbacksVersion,
    cbSetResult,
    cbRequestInterrupt,
    cbDidDeactivate,
    cbGetContextValue,
    cbSetContextValue,
    cbGetHintValue,
    cbSetHintValue,
    cbGetArguments,
    cbGetSessionId,
    cbImmutableHint,
    cbOneOut,
    cbTokenIdentities,
    cbOneOut,
    cbRemove,
    cbRemove,
};

// Checked once when the plug-in is created; later code calls through the table without testing its
// pointers again.
bool completeTable(const AuthorizationPluginInterface* table) {
  return table != nullptr && table->version == kAuthorizationPluginInterfaceVersion &&
         table->PluginDestroy != nullptr && table->MechanismCreate != nullptr &&
         table->MechanismInvoke != nullptr && table->MechanismDeactivate != nullptr &&
         table->MechanismDestroy != nullptr;
}

}  // namespace

std::string pluginExecutable(std::string_view name) {
  std::string plugin(name);
  return systemPath(std::string(kPluginDirectory) + "/" + plugin + ".bundle/Contents/MacOS/" +
                    plugin);
}

AgentHost::AgentHost(int channelFd, Options options)
    : fd_(channelFd), options_(std::move(options)) {}

AgentHost::~AgentHost() {
  // The running mechanism is taken down while the socket is still open, since its plug-in may call
  // back and send during that.
  shutdown();
  if (fd_ >= 0) ::close(fd_);
}

void AgentHost::start() {
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { readChannel(); });
}

AgentHost* AgentHost::owner(AuthorizationEngineRef engine, Mechanism** mechanism) {
  auto* m = reinterpret_cast<Mechanism*>(engine);
  // The pointer is only compared with the set's entries before it is dereferenced, so a stale
  // reference to a destroyed mechanism is refused without reading freed memory.
  if (engine == nullptr || liveMechanisms().count(m) == 0) return nullptr;
  *mechanism = m;
  return m->host;
}

bool AgentHost::send(const wire::Frame& frame) {
  // Nothing is written once end() has finished. A failed write is logged and returned, but does
  // not end the host; that happens when reading shows the channel closed.
  if (fd_ < 0 || ended_) return false;
  if (wire::writeFrame(fd_, frame) != wire::Io::Ok) {
    logger().error("authd no longer listens");
    return false;
  }
  return true;
}

void AgentHost::sendFailed(OSStatus status) {
  wire::Frame frame(protocol::kFailed);
  // A failure must not carry the success status. A MechanismCreate that reports success but leaves
  // the reference null comes here with that status, and it goes out as errAuthorizationInternal.
  frame.addInt("status", status == errAuthorizationSuccess ? errAuthorizationInternal : status);
  send(frame);
}

void AgentHost::readChannel() {
  char chunk[16384];
  // Takes one chunk per notification. A request cut off at the end of the chunk stays in `buffer_`
  // until the rest arrives.
  ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // Zero means authd closed its end. That and a read error are treated like an "end" request.
  if (n <= 0) {
    end();
    return;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  // One read may bring several requests. They are handled in order, and the loop stops when one of
  // them ends the host, so what follows it is not run.
  while (!ended_) {
    bool malformed = false;
    auto frame = wire::takeFrame(buffer_, malformed);
    if (malformed) {
      logger().error("authd sent a malformed request");
      end();
      return;
    }
    if (!frame) return;
    handle(*frame);
  }
}

void AgentHost::handle(const wire::Frame& frame) {
  // Requests with another op are ignored.
  if (frame.op() == protocol::kRun) {
    run(frame);
  } else if (frame.op() == protocol::kEnd) {
    end();
  }
}

void AgentHost::run(const wire::Frame& frame) {
  // The previous mechanism goes first, because it may still hold pointers into the context and
  // hints cleared next. There is no wait for its deactivation report.
  finishCurrent(false);
  context_.clear();
  hints_.clear();
  for (std::string_view packed : frame.all("context")) {
    // An item that does not unpack is skipped, and of two items with the same key the later one
    // stays.
    if (auto item = wire::unpackItem(packed)) {
      context_[item->key] = std::make_unique<Value>(item->flags, item->value);
    }
  }
  for (std::string_view packed : frame.all("hint")) {
    if (auto item = wire::unpackItem(packed)) {
      hints_[item->key] = std::make_unique<Value>(item->flags, item->value);
    }
  }
  // Called even when the frame carries no answer, so the receiver learns that this run has none.
  // An action other than "ok" counts as a refusal, and a missing user or password becomes an empty
  // string.
  if (options_.armAnswer) {
    std::optional<PromptAnswer> answer;
    if (auto action = frame.get(protocol::kAnswerAction)) {
      answer =
          PromptAnswer{*action == "ok", std::string(frame.get(protocol::kAnswerUser).value_or("")),
                       std::string(frame.get(protocol::kAnswerPassword).value_or(""))};
    }
    options_.armAnswer(std::move(answer));
  }
  // Only authd can arm a script, and only on a host's first run.
  if (auto text = frame.get(protocol::kUiScript); text && script_ == nullptr) {
    std::string error;
    // A script that does not parse leaves `script_` null, and the mechanism still runs. Once a
    // script is armed `script_` stays set, and a script in a later run is ignored.
    if (auto steps = authorization::parseUiScript(*text, &error)) {
      script_ = new UiScriptRunner(std::move(*steps), this);
      script_->start();
    } else {
      logger().error("the UI script does not parse: %{public}s", {error});
    }
  }

  std::string mechanism(frame.get("mechanism").value_or(""));
  // Splits at the first colon: "TestPlugin:allow" has it at 10, giving plug-in "TestPlugin" and id
  // "allow". "TestPlugin" and "TestPlugin:" are both refused, the latter because nothing follows
  // the colon.
  size_t colon = mechanism.find(':');
  if (colon == std::string::npos || colon + 1 == mechanism.size()) {
    sendFailed(errAuthorizationInternal);
    return;
  }
  // Begins before the plug-in is looked up, because its own create function may run an event loop
  // too. The early returns below end it through the destructor.
  PluginCall call(*this);
  Plugin* p = plugin(mechanism.substr(0, colon));
  if (p == nullptr) {
    sendFailed(errAuthorizationInternal);
    return;
  }
  auto* m = new Mechanism;
  m->host = this;
  m->plugin = p;
  m->serial = nextSerial_++;
  m->id = mechanism.substr(colon + 1);
  // Registered before MechanismCreate, so that callbacks the plug-in makes during creation already
  // find their host. On failure it is removed again before the delete.
  liveMechanisms().insert(m);
  OSStatus status = p->table->MechanismCreate(p->ref, engineRef(m), m->id.c_str(), &m->ref);
  if (status != errAuthorizationSuccess || m->ref == nullptr) {
    logger().error("%{public}s refused to create its mechanism: %d", {mechanism, status});
    liveMechanisms().erase(m);
    delete m;
    sendFailed(status);
    return;
  }
  current_ = m;
  // `m` stays valid across invoke even if the plug-in runs an event loop there: retire() returns
  // at once while `inPlugin_` is above zero, and no request from authd is read.
  uint64_t serial = m->serial;
  status = p->table->MechanismInvoke(m->ref);
  call.done();
  // A mechanism that already gave a result has had its say, so a failing status after it is not
  // sent as well.
  if (status != errAuthorizationSuccess && !m->resultSet) {
    logger().error("%{public}s failed to run: %d", {mechanism, status});
    sendFailed(status);
    // Marks the failure as the outcome: a late SetResult is then refused, and the mechanism is
    // retired like one that answered.
    m->resultSet = true;
  }
  // A result set during invoke is acted on now that invoke has returned.
  if (m->resultSet) QTimer::singleShot(0, this, [this, serial] { retire(serial); });
}

AgentHost::Plugin* AgentHost::plugin(const std::string& name) {
  auto found = plugins_.find(name);
  // A name that failed before is found here and answered with null, without another load.
  if (found != plugins_.end()) return found->second->usable ? found->second.get() : nullptr;
  auto p = std::make_unique<Plugin>();
  p->name = name;
  Plugin* raw = p.get();
  // Stored before loading, so that each failure return below leaves an unusable entry behind.
  // `raw` stays valid because the map owns the Plugin through a pointer.
  plugins_[name] = std::move(p);

  AuthorizationPluginCreateFunction create = nullptr;
  // Builtins are looked for first and skip the name and file checks, so a file of the same name is
  // not loaded.
  for (const BuiltinPlugin& builtin : options_.builtins) {
    if (builtin.name == name) create = builtin.create;
  }
  if (create == nullptr) {
    std::string path = pluginExecutable(name);
    // Both checks come before dlopen, which already runs a library's initializers.
    if (!validPluginName(name) || !trustedPluginFile(path)) {
      logger().error("no usable plug-in %{public}s at %{public}s", {name, path});
      return nullptr;
    }
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of an evaluation.
    // RTLD_LOCAL keeps one plug-in's symbols from resolving those of another.
    raw->handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (raw->handle == nullptr) {
      logger().error("the plug-in %{public}s does not load: %{public}s", {name, ::dlerror()});
      return nullptr;
    }
    create = reinterpret_cast<AuthorizationPluginCreateFunction>(
        ::dlsym(raw->handle, "AuthorizationPluginCreate"));
    if (create == nullptr) {
      logger().error("the plug-in %{public}s has no entry point", {name});
      return nullptr;
    }
  }
  OSStatus status = create(&kCallbacks, &raw->ref, &raw->table);
  if (status != errAuthorizationSuccess || raw->ref == nullptr || !completeTable(raw->table)) {
    logger().error("the plug-in %{public}s could not be created: %d", {name, status});
    return nullptr;
  }
  raw->usable = true;
  return raw;
}

OSStatus AgentHost::setResult(Mechanism& mechanism, AuthorizationResult result) {
  // The first result stands; a second one is refused and not sent.
  if (mechanism.resultSet) return errAuthorizationInternal;
  mechanism.resultSet = true;
  wire::Frame frame(protocol::kResult);
  frame.addInt("result", result);
  send(frame);
  // Taken down from the event loop: the plug-in is still inside its own code.
  uint64_t serial = mechanism.serial;
  QTimer::singleShot(0, this, [this, serial] { retire(serial); });
  return errAuthorizationSuccess;
}

OSStatus AgentHost::didDeactivate(Mechanism& mechanism) {
  // Refused before the host has asked for deactivation and on a second report. A plug-in may
  // report from inside MechanismDeactivate, so destruction is left to the event loop.
  if (!mechanism.deactivated || mechanism.didDeactivate) return errAuthorizationInternal;
  mechanism.didDeactivate = true;
  uint64_t serial = mechanism.serial;
  QTimer::singleShot(0, this, [this, serial] {
    // By the time this runs, retire() or finishCurrent() may already have destroyed the mechanism;
    // the serial then no longer matches.
    if (current_ != nullptr && current_->serial == serial && current_->didDeactivate) {
      destroy(current_);
    }
  });
  return errAuthorizationSuccess;
}

// The plug-in gets a pointer to the stored value, not a copy. It holds until the same key is set
// again or the next run clears the context. Hints work the same way.
OSStatus AgentHost::getContext(const char* key, AuthorizationContextFlags* flags,
                               const AuthorizationValue** value) const {
  if (key == nullptr || value == nullptr) return errAuthorizationInvalidPointer;
  auto found = context_.find(std::string_view(key));
  if (found == context_.end()) return errAuthorizationInternal;
  if (flags != nullptr) *flags = found->second->flags;
  *value = &found->second->view;
  return errAuthorizationSuccess;
}

OSStatus AgentHost::setContext(Mechanism& mechanism, const char* key,
                               AuthorizationContextFlags flags, const AuthorizationValue* value) {
  // A null data pointer is accepted together with length 0, which stores an empty value.
  if (key == nullptr || value == nullptr || (value->length > 0 && value->data == nullptr)) {
    return errAuthorizationInvalidPointer;
  }
  // A mechanism that has ended speaks no more for the evaluation.
  if (mechanism.resultSet || value->length > kMaxValue) return errAuthorizationInternal;
  std::string_view bytes(static_cast<const char*>(value->data), value->length);
  context_[key] = std::make_unique<Value>(flags, bytes);
  wire::Frame frame(protocol::kContext);
  frame.add("item", wire::packItem(key, flags, bytes));
  return send(frame) ? errAuthorizationSuccess : errAuthorizationInternal;
}

OSStatus AgentHost::getHint(const char* key, const AuthorizationValue** value) const {
  if (key == nullptr || value == nullptr) return errAuthorizationInvalidPointer;
  auto found = hints_.find(std::string_view(key));
  if (found == hints_.end()) return errAuthorizationInternal;
  *value = &found->second->view;
  return errAuthorizationSuccess;
}

// Hints are kept in this process and not sent to authd. They last until the next run clears them.
OSStatus AgentHost::setHint(const char* key, const AuthorizationValue* value) {
  if (key == nullptr || value == nullptr || (value->length > 0 && value->data == nullptr)) {
    return errAuthorizationInvalidPointer;
  }
  if (value->length > kMaxValue) return errAuthorizationInternal;
  hints_[key] = std::make_unique<Value>(
      0, std::string_view(static_cast<const char*>(value->data), value->length));
  return errAuthorizationSuccess;
}

// After its result: deactivate, then destroy once it reports the deactivation (or after a grace).
void AgentHost::retire(uint64_t serial) {
  // A plug-in running an event loop inside create or invoke can let this timer fire too early.
  // Nothing is lost, as run() queues another call once invoke has returned.
  if (inPlugin_ > 0) return;
  if (current_ == nullptr || current_->serial != serial || current_->deactivated) return;
  Mechanism* m = current_;
  m->deactivated = true;
  m->plugin->table->MechanismDeactivate(m->ref);
  // The plug-in may have run an event loop during the call and the mechanism may be gone, so `m`
  // is not read unless it is still the current one.
  if (current_ != m) return;
  if (m->didDeactivate) {
    destroy(m);
    return;
  }
  QTimer::singleShot(kDeactivateGrace, this, [this, serial] {
    if (current_ != nullptr && current_->serial == serial) destroy(current_);
  });
}

void AgentHost::destroy(Mechanism* mechanism) {
  // The host forgets the mechanism and its engine reference before calling the plug-in, so
  // callbacks made from MechanismDestroy are refused and no timer can destroy it twice.
  if (current_ == mechanism) current_ = nullptr;
  liveMechanisms().erase(mechanism);
  mechanism->plugin->table->MechanismDestroy(mechanism->ref);
  delete mechanism;
}

// Takes the mechanism down whatever stage it is in; one that retire() has already deactivated is
// not asked again. With waiting it allows up to kDeactivateGrace for the report, without it the
// mechanism is destroyed at once.
void AgentHost::finishCurrent(bool waitForDeactivation) {
  if (current_ == nullptr) return;
  Mechanism* m = current_;
  if (!m->deactivated) {
    m->deactivated = true;
    m->plugin->table->MechanismDeactivate(m->ref);
    if (current_ != m) return;
  }
  if (waitForDeactivation && !m->didDeactivate) {
    QEventLoop loop;
    QTimer grace;
    grace.setSingleShot(true);
    QObject::connect(&grace, &QTimer::timeout, &loop, &QEventLoop::quit);
    grace.start(kDeactivateGrace);
    // `current_` is compared first, because events handled in this loop may destroy the mechanism
    // and `m` may then not be read. The grace timer also wakes the loop, so it cannot sleep past
    // the limit.
    while (current_ == m && !m->didDeactivate && grace.isActive()) {
      loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (current_ != m) return;
  }
  destroy(m);
}

void AgentHost::end() {
  if (ended_) return;
  if (notifier_ != nullptr) notifier_->setEnabled(false);
  // Runs before `ended_` is set, so what the mechanism still sends while it is taken down can
  // reach authd.
  finishCurrent(true);
  ended_ = true;
  // A plug-in may keep a window past its mechanism and end the application itself once that
  // window is done; the host stays while one shows, up to a limit.
  leaveAfterWindows(std::chrono::steady_clock::now() + kLinger);
}

// Looks at once and then every 100 ms, so a host without a visible window leaves without delay.
// With a window that stays, it leaves at the first look after 20 seconds. The steady clock keeps
// the limit unaffected by changes to the system time.
void AgentHost::leaveAfterWindows(std::chrono::steady_clock::time_point deadline) {
  bool shows = false;
  for (QWindow* window : QGuiApplication::topLevelWindows()) shows = shows || window->isVisible();
  if (!shows || std::chrono::steady_clock::now() >= deadline) {
    QCoreApplication::exit(0);
    return;
  }
  QTimer::singleShot(kLingerCheck, this, [this, deadline] { leaveAfterWindows(deadline); });
}

void AgentHost::shutdown() {
  // The destructor calls this too, so a second call must do nothing.
  if (shutDown_) return;
  if (notifier_ != nullptr) notifier_->setEnabled(false);
  // The mechanism is destroyed through its plug-in's table, so this comes before the plug-ins are.
  // It does not wait for a report, as the event loop has normally ended by now.
  finishCurrent(false);
  shutDown_ = true;
  for (auto& [name, p] : plugins_) {
    if (p->usable) p->table->PluginDestroy(p->ref);
    p->usable = false;
  }
  // Plug-ins stay mapped: code they handed to the application may still be referenced until the
  // process ends.
}

}  // namespace platform::agent_host
