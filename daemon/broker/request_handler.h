#pragma once

#include <memory>
#include <optional>

#include "platform/xpc/xpc.h"

namespace zuzudaz {

// The answers of one of the daemon's message services: the server hands it every decoded request
// of that service on the work queue, possibly several at once (of the same peer too).
class RequestHandler {
 public:
  using Peer = std::shared_ptr<platform::xpc::Connection>;
  using StringMap = platform::xpc::StringMap;

  virtual ~RequestHandler() = default;
  // The answer becomes the reply when the request asked for one; nullopt sends nothing. Every
  // refusal is an answer; should a handler throw all the same, its peer's connection is closed.
  virtual std::optional<StringMap> handle(const Peer& peer, const StringMap& request) = 0;
};

}  // namespace zuzudaz
