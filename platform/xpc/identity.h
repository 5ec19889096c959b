#pragma once

// Who a peer process is: its code identity, looked up in the code-identity table by the
// executable it runs, and the requirement texts that identity is held against.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::xpc {

// Unknown until a peer is connected; an unknown peer never looks like root.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// One entry of <root>/etc/ziruvod/code-identities.json.
struct CodeIdentity {
  std::string identifier;
  std::string teamOU;  // may be empty
  std::string anchor;  // "apple" or "developer"
};

struct IdentityCheck {
  enum class Outcome {
    Identified,  // `identity` holds the peer's identity
    Unreadable,  // this process may not look at the peer (or the table is absent)
    Refused,     // the peer is not a listed, intact program, or the table cannot be trusted
  };
  Outcome outcome = Outcome::Refused;
  CodeIdentity identity;
  std::string reason;  // why it was not identified; for the technical log
  // The program the peer ran when it was identified (device, inode), where it could be seen.
  std::optional<std::pair<dev_t, ino_t>> executable = std::nullopt;
};

// False when the peer no longer runs the program `admitted` saw (it exec'd another one, or is
// gone); true when there is nothing to compare.
bool runsAdmittedProgram(const PeerCredentials& peer, const IdentityCheck& admitted);

// The seam between connections and the system: tells a connection who its peer is.
class IdentityResolver {
 public:
  virtual ~IdentityResolver() = default;
  // `connectedAt` is when the connection was made, on CLOCK_BOOTTIME: a process that started
  // later holds a reused pid.
  virtual IdentityCheck resolve(const PeerCredentials& peer,
                                std::chrono::nanoseconds connectedAt) = 0;
};

// Reads the peer's start time and executable from /proc and matches the executable (device and
// inode; root-owned, not group/world-writable) against the code-identity table under the system
// root (root-owned, not group/world-writable). Identities are cached by the executable's device,
// inode, size and modification time.
std::shared_ptr<IdentityResolver> systemIdentityResolver();

// A parsed requirement text of the form the product uses: `anchor apple`, `anchor apple generic`,
// `identifier "…"`, `certificate leaf[subject.OU] = "…"`, joined by `and` and `or` (and binds
// tighter) with parentheses.
class Requirement {
 public:
  static std::optional<Requirement> parse(std::string_view text);
  bool matches(const CodeIdentity& identity) const;

  struct Node;

 private:
  explicit Requirement(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

}  // namespace platform::xpc
