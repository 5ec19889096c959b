// The broker's tables, the jobs they hold and the lock that guards them.
#include "daemon/broker/broker_tables.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/core/store.h"

namespace zuzudaz {

namespace {

// The broker tables whose lock this thread holds, if any.
thread_local const BrokerTables* heldTables = nullptr;

[[maybe_unused]] [[noreturn]] void lockRuleBroken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

Mode parseMode(std::string_view text) {
  return text == "privilege" ? Mode::privilege : Mode::login;
}

std::string_view rawValue(Mode mode) { return mode == Mode::privilege ? "privilege" : "login"; }

std::optional<GrantKind> grantKind(std::string_view raw) {
  if (raw == "link") return GrantKind::link;
  if (raw == "create") return GrantKind::create;
  if (raw == "sync") return GrantKind::sync;
  return std::nullopt;
}

std::string_view rawValue(GrantKind kind) {
  switch (kind) {
    case GrantKind::link:
      return "link";
    case GrantKind::create:
      return "create";
    case GrantKind::sync:
      return "sync";
  }
  return "link";
}

bool Job::finished() const {
  auto it = reply.find("state");
  return it == reply.end() || it->second != "pending";
}

void Job::scrub() {
  for (auto& [key, value] : reply) OPENSSL_cleanse(value.data(), value.size());
  reply.clear();
}

Job::~Job() { scrub(); }

BrokerTables::BrokerTables(const Store& store) : store_(store) {}

BrokerTables::Hold::Hold(BrokerTables& tables) : tables_(tables) {
#ifndef NDEBUG
  // Neither lock is recursive, and the two are never held together.
  if (heldTables != nullptr) lockRuleBroken("broker lock taken twice on one thread");
  if (tables_.store_.lockHeldByThisThread())
    lockRuleBroken("broker lock taken under the store lock");
#endif
  tables_.lock_.lock();
  heldTables = &tables_;
}

BrokerTables::Hold::~Hold() {
  heldTables = nullptr;
  tables_.lock_.unlock();
}

bool BrokerTables::lockHeldByThisThread() { return heldTables != nullptr; }

}  // namespace zuzudaz
