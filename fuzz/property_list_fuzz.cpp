// Property lists as root-written files hold them (rules, backups, preferences, the version file),
// in either form. A list that is read is written again and must read back.
#include <plist/plist.h>

#include "fuzz_support.h"
#include "platform/authorization/property_list.h"

namespace authz = platform::authorization;

namespace {

void check(plist_t node) {
  if (node == nullptr) return;
  (void)authz::stringValue(node, "class");
  (void)authz::stringList(node, "mechanisms");
  (void)authz::integerValue(node, "tries");
  (void)authz::boolValue(node, "shared");
  authz::Plist copy(plist_copy(node));
  auto xml = authz::toXml(copy.get());
  if (!xml) fuzz::broken("a list that was read does not write");
  authz::Plist back = authz::parseXml(*xml);
  if (!back || plist_get_node_type(back.get()) != plist_get_node_type(node)) {
    fuzz::broken("a list that was written does not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  check(authz::parse(input).get());
  check(authz::parseXml(input).get());
  return 0;
}
