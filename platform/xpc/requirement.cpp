/*
 * Turns a requirement text into a tree and evaluates that tree against a program's identity. Text
 * passes through tokenize() and then a recursive descent parser whose levels, or above and above
 * primary, set the precedence; an error at any stage gives no requirement at all rather than a
 * partial one. Trees are immutable once built, so parse() can keep them in a process-wide cache
 * and share them between requirements and threads.
 */
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/identity.h"

namespace platform::xpc {

// And and Or use both children and no text; the other types are leaves with null children. Nodes
// are shared as const, so a cached tree can serve many requirements without a lock.
struct Requirement::Node {
  enum class Type { And, Or, AnchorApple, AnchorAppleGeneric, Identifier, TeamOU };
  Type type;
  std::string text;  // Identifier, TeamOU
  std::shared_ptr<const Node> left, right;
};

namespace {

using Node = Requirement::Node;
using NodePtr = std::shared_ptr<const Node>;

struct Token {
  enum class Type { Word, String, Symbol } type;
  std::string text;
};

// The cast matters: isalnum is undefined for a negative char. Since '.' belongs to a word,
// subject.OU is one token.
bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
}

// Requirement texts are short; the bound keeps evaluation depth small whatever the text.
constexpr size_t kMaxTokens = 256;

// Words, double-quoted strings (no escapes) and the symbols ( ) [ ] =.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < text.size()) {
    if (tokens.size() > kMaxTokens) return std::nullopt;
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
      tokens.push_back({Token::Type::Symbol, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      size_t end = text.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view body = text.substr(i + 1, end - i - 1);
      if (body.find('\\') != std::string_view::npos) return std::nullopt;
      tokens.push_back({Token::Type::String, std::string(body)});
      i = end + 1;
    } else if (isWordChar(c)) {
      size_t start = i;
      while (i < text.size() && isWordChar(text[i])) ++i;
      tokens.push_back({Token::Type::Word, std::string(text.substr(start, i - start))});
    } else {
      return std::nullopt;
    }
  }
  return tokens;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  NodePtr parseAll() {
    NodePtr root = parseOr(0);
    // Leftover tokens are an error: identifier "x" identifier "y" stops after two of its four
    // tokens and is refused.
    if (!root || pos_ != tokens_.size()) return nullptr;
    return root;
  }

 private:
  // Nesting is bounded so a hostile text cannot exhaust the stack.
  static constexpr int kMaxDepth = 32;

  // The type is compared too, so a quoted "and" is a string and never acts as the operator.
  bool atWord(std::string_view word) const {
    return pos_ < tokens_.size() && tokens_[pos_].type == Token::Type::Word &&
           tokens_[pos_].text == word;
  }
  bool atSymbol(char symbol) const {
    return pos_ < tokens_.size() && tokens_[pos_].type == Token::Type::Symbol &&
           tokens_[pos_].text[0] == symbol;
  }
  bool expectWord(std::string_view word) {
    if (!atWord(word)) return false;
    ++pos_;
    return true;
  }
  bool expectSymbol(char symbol) {
    if (!atSymbol(symbol)) return false;
    ++pos_;
    return true;
  }
  std::optional<std::string> expectString() {
    if (pos_ >= tokens_.size() || tokens_[pos_].type != Token::Type::String) return std::nullopt;
    return tokens_[pos_++].text;
  }

  static NodePtr join(Node::Type type, NodePtr left, NodePtr right) {
    return std::make_shared<const Node>(Node{type, {}, std::move(left), std::move(right)});
  }

  NodePtr parseOr(int depth) {
    NodePtr left = parseAnd(depth);
    while (left && expectWord("or")) {
      NodePtr right = parseAnd(depth);
      if (!right) return nullptr;
      // Chains lean left: a or b or c becomes Or(Or(a, b), c). The loop adds no parser recursion,
      // so kMaxTokens, not kMaxDepth, limits how deep such a chain makes evaluate() go.
      left = join(Node::Type::Or, left, right);
    }
    return left;
  }

  // Taking whole and-chains before parseOr() sees the next "or" makes and bind tighter: a or b and
  // c becomes Or(a, And(b, c)).
  NodePtr parseAnd(int depth) {
    NodePtr left = parsePrimary(depth);
    while (left && expectWord("and")) {
      NodePtr right = parsePrimary(depth);
      if (!right) return nullptr;
      left = join(Node::Type::And, left, right);
    }
    return left;
  }

  NodePtr parsePrimary(int depth) {
    if (expectSymbol('(')) {
      // Only parentheses raise the depth. The first opens at depth 0, so 32 nested pairs parse and
      // the 33rd is refused.
      if (depth >= kMaxDepth) return nullptr;
      NodePtr inner = parseOr(depth + 1);
      if (!inner || !expectSymbol(')')) return nullptr;
      return inner;
    }
    if (expectWord("anchor")) {
      if (!expectWord("apple")) return nullptr;
      // The longer form is tried first; without "generic" nothing is consumed and the plain anchor
      // stands.
      if (expectWord("generic")) return leaf(Node::Type::AnchorAppleGeneric, {});
      return leaf(Node::Type::AnchorApple, {});
    }
    if (expectWord("identifier")) {
      auto value = expectString();
      if (!value) return nullptr;
      return leaf(Node::Type::Identifier, *value);
    }
    if (expectWord("certificate")) {
      if (!expectWord("leaf") || !expectSymbol('[') || !expectWord("subject.OU") ||
          !expectSymbol(']') || !expectSymbol('=')) {
        return nullptr;
      }
      auto value = expectString();
      if (!value) return nullptr;
      return leaf(Node::Type::TeamOU, *value);
    }
    return nullptr;
  }

  static NodePtr leaf(Node::Type type, std::string text) {
    return std::make_shared<const Node>(Node{type, std::move(text), nullptr, nullptr});
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

bool evaluate(const Node& node, const CodeIdentity& identity) {
  switch (node.type) {
    case Node::Type::And:
      return evaluate(*node.left, identity) && evaluate(*node.right, identity);
    case Node::Type::Or:
      return evaluate(*node.left, identity) || evaluate(*node.right, identity);
    case Node::Type::AnchorApple:
      return identity.anchor == "apple";
    case Node::Type::AnchorAppleGeneric:
      // The generic anchor is the wider one: it takes "apple" as well as "developer", while the
      // plain anchor takes "apple" alone.
      return identity.anchor == "apple" || identity.anchor == "developer";
    case Node::Type::Identifier:
      return identity.identifier == node.text;
    case Node::Type::TeamOU:
      // A program without a team has no such certificate field to match.
      return !identity.teamOU.empty() && identity.teamOU == node.text;
  }
  return false;
}

}  // namespace

std::optional<Requirement> Requirement::parse(std::string_view text) {
  // A process uses a handful of requirement texts, each on every connection: each is parsed
  // once. Texts past the bound are parsed every time.
  constexpr size_t kMaxRemembered = 64;
  static std::mutex mutex;
  static auto* parsed = new std::map<std::string, NodePtr, std::less<>>;  // never destroyed
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = parsed->find(text);
    if (it != parsed->end()) {
      // A null tree records a text that failed to parse, so a malformed text is also refused
      // without parsing it again.
      if (!it->second) return std::nullopt;
      return Requirement(it->second);
    }
  }
  NodePtr root;
  // Parsing runs outside the lock. Two threads may parse the same new text at once; emplace keeps
  // the first tree, and the other thread returns its own equal one.
  if (auto tokens = tokenize(text)) root = Parser(std::move(*tokens)).parseAll();
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (parsed->size() < kMaxRemembered) parsed->emplace(std::string(text), root);
  }
  if (!root) return std::nullopt;
  return Requirement(std::move(root));
}

bool Requirement::matches(const CodeIdentity& identity) const {
  // Without a tree nothing matches.
  return root_ && evaluate(*root_, identity);
}

}  // namespace platform::xpc
