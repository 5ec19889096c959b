/*
 * Builds the code-signing requirement texts, each once on first use in a function-local static, so
 * the returned references stay valid until the program exits.
 */
#include "protocol/requirements.h"

namespace protocol {
namespace {

constexpr char kTeam[] = "D8AV2IZU4D";

// For "com.x" the result ends in `and identifier "com.x"`; the identifier is inserted unescaped,
// so it must hold no quote.
std::string signedBy(const char* identifier) {
  return std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + kTeam +
         "\" and identifier \"" + identifier + "\"";
}

}  // namespace

const std::string& Requirements::session() {
  static const std::string text = signedBy("com.ziruvod.dudadoza");
  return text;
}

const std::string& Requirements::admin() {
  static const std::string text = signedBy("com.ziruvod.diruzivaz");
  return text;
}

const std::string& Requirements::overlay() {
  static const std::string text = signedBy("com.ziruvod.duzevizuvu");
  return text;
}

const std::string& Requirements::cli() { return daemon(); }

const std::string& Requirements::daemon() {
  static const std::string text = signedBy("com.ziruvod.zuzudaz");
  return text;
}

// "anchor apple" demands Apple's own signature, unlike the "anchor apple generic" in signedBy(),
// so no team is named.
const std::string& Requirements::agent() {
  static const std::string text =
      "anchor apple and (identifier \"com.apple.SecurityAgentHelper.arm64\" or identifier "
      "\"com.apple.SecurityAgentHelper.x86_64\" or identifier \"com.apple.SecurityAgent\")";
  return text;
}

}  // namespace protocol
