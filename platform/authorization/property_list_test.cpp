/*
 * Checks which property lists the readers accept, and that accepted ones can be written and read
 * back. Small builders assemble XML text and raw binary lists piece by piece, so a case can hold
 * whatever nesting, NUL byte or loop it needs. Table-driven tests feed these to parseXml and parse
 * and compare only null with non-null; the other tests look at typed members and round trips. The
 * depths chosen around the limit follow from kMaxNesting, 32, and have to move with it.
 */
#include "platform/authorization/property_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::authorization {
namespace {

// The plist and dict elements count as levels too: nested(20) reaches 22, within the limit of 32,
// while nested(40) reaches 42.
std::string nested(int depth) {
  std::string xml = "<plist><dict><key>k</key>";
  for (int i = 0; i < depth; ++i) xml += "<array>";
  for (int i = 0; i < depth; ++i) xml += "</array>";
  return xml + "</dict></plist>";
}

// Arrays nested `depth` deep, each opening followed by a comment (or CDATA) holding a closing tag.
std::string hiddenNesting(int depth, const std::string& hider) {
  std::string xml = "<plist><dict><key>k</key>";
  // A counter that took the closing tag inside the hider for a real one would fall back after
  // every opening and never reach the limit.
  for (int i = 0; i < depth; ++i) xml += "<array>" + hider;
  for (int i = 0; i < depth; ++i) xml += "</array>";
  return xml + "</dict></plist>";
}

std::string withNul(std::string before, const std::string& after) {
  // Pushed as a character, because a string literal converted to std::string ends at its first
  // NUL.
  before.push_back('\0');
  return before + after;
}

void bigEndian(std::string& out, uint64_t value, int width) {
  // The most significant byte goes first, the order BinaryCheck::number reads: 258 at width 4
  // becomes 00 00 01 02.
  for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>(value >> (8 * k)));
}

// A binary property list of the given objects (each its marker and content, references four bytes
// wide), the first one on top.
std::string binaryList(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (const std::string& object : objects) {
    // Taken before the object is appended. The eight header bytes are already in, so the first
    // object starts at 8, the lowest offset BinaryCheck accepts.
    offsets.push_back(out.size());
    out += object;
  }
  uint64_t table = out.size();
  for (uint64_t offset : offsets) bigEndian(out, offset, 4);
  // The trailer must be exactly 32 bytes, since BinaryCheck locates its fields by counting back
  // from the end: six filler bytes, two widths, then object count, top index and table start at
  // eight bytes each.
  out.append(6, '\0');
  out.push_back(4);  // offset width
  out.push_back(4);  // reference width
  bigEndian(out, objects.size(), 8);
  bigEndian(out, 0, 8);
  bigEndian(out, table, 8);
  return out;
}

// Four bytes, to agree with the reference width binaryList writes into the trailer.
std::string reference(uint32_t index) {
  std::string out;
  bigEndian(out, index, 4);
  return out;
}

// A dictionary of one key and one value, objects 1 and 2.
std::string oneEntryDict() { return "\xd1" + reference(1) + reference(2); }

// Arrays nested `depth` deep around an empty one; `loop` makes the innermost refer to the top.
std::string binaryNesting(int depth, bool loop = false) {
  std::vector<std::string> objects;
  // 0xa1 marks an array of one element, and object i refers to object i + 1. With the last object
  // the chain has depth + 1 containers; parse allows 30 in the binary form, so a depth of 29
  // passes and 30 fails.
  for (int i = 0; i < depth; ++i) objects.push_back("\xa1" + reference(i + 1));
  objects.push_back(loop ? "\xa1" + reference(0) : std::string("\xa0"));
  return binaryList(objects);
}

TEST(PropertyList, ParsesOnlyWholeXmlPropertyLists) {
  struct Case {
    const char* name;
    std::string xml;
    bool parses;
  };
  const std::string valid =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>k</key>"
      "<string>v</string><key>t</key><true/></dict></plist>\n";
  // The 200000-deep case takes about 3 MB, below the 8 MB size bound, so it is the nesting count
  // that has to refuse it.
  const Case cases[] = {
      {"valid", valid, true},
      {"empty", "", false},
      {"text", "class = rule", false},
      {"truncated", valid.substr(0, valid.size() / 2), false},
      {"nesting a rule never needs, still allowed", nested(20), true},
      {"nesting too deep", nested(40), false},
      {"nesting that would exhaust the parser's stack", nested(200000), false},
      {"comments and CDATA that hold tags",
       hiddenNesting(20, "<!-- </array> --><string><![CDATA[</array>]]></string>"), true},
      {"nesting hidden by closing tags in comments", hiddenNesting(40, "<!-- </array> -->"), false},
      {"nesting hidden by closing tags in CDATA",
       hiddenNesting(40, "<string><![CDATA[</array>]]></string>"), false},
      {"nesting hidden by a closing tag in a processing instruction",
       hiddenNesting(40, "<?x </array> ?>"), false},
      {"deep nesting hidden in comments", hiddenNesting(30000, "<!-- </array> -->"), false},
      {"a NUL inside a string",
       withNul("<plist><dict><key>k</key><string>a", "tail</string></dict></plist>"), false},
      {"a NUL inside a key",
       withNul("<plist><dict><key>k", "ey</key><string>v</string></dict></plist>"), false},
      {"a NUL after the list", withNul(valid, ""), false},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message; EXPECT then lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseXml(c.xml) != nullptr, c.parses);
  }
}

TEST(PropertyList, ParsesBothFormsWithinBounds) {
  struct Case {
    const char* name;
    std::string data;
    bool parses;
  };
  // The upper half of a marker gives the kind and the lower half the count, so 0x51 is ASCII text
  // of one character.
  const std::string ascii = "\x51k";
  // Literals holding NUL bytes carry an explicit length, marker included: two UTF-16 units make 1
  // + 4 = 5 bytes.
  const Case cases[] = {
      {"XML", nested(3), true},
      {"binary dictionary", binaryList({oneEntryDict(), ascii, "\x52ok"}), true},
      {"binary UTF-16 text", binaryList({oneEntryDict(), ascii, std::string("\x62\0o\0k", 5)}),
       true},
      {"binary nesting a list needs", binaryNesting(20), true},
      {"binary nesting at the bound", binaryNesting(29), true},
      {"binary nesting past the bound", binaryNesting(30), false},
      {"binary nesting too deep", binaryNesting(40), false},
      {"binary nesting that would exhaust the parser's stack", binaryNesting(200000), false},
      {"binary list that contains itself", binaryNesting(3, true), false},
      {"binary NUL in ASCII text", binaryList({oneEntryDict(), ascii, std::string("\x53o\0k", 4)}),
       false},
      {"binary NUL in UTF-16 text",
       binaryList({oneEntryDict(), ascii, std::string("\x62\0o\0\0", 5)}), false},
      {"binary NUL in a key", binaryList({oneEntryDict(), std::string("\x52k\0", 3), "\x51v"}),
       false},
      {"binary UTF-16 surrogate pair",
       binaryList({oneEntryDict(), ascii, std::string("\x62\xd8\x3d\xde\x00", 5)}), true},
      // Text a writer would put out as XML that no reader takes back.
      {"binary ASCII text above 127", binaryList({oneEntryDict(), ascii, "\x52o\x93"}), false},
      {"binary UTF-16 lone surrogate",
       binaryList({oneEntryDict(), ascii, std::string("\x62\0o\xd8\x3d", 5)}), false},
      {"binary UID", binaryList({oneEntryDict(), ascii, "\x81\x02\x5c"}), false},
      {"binary reference out of range", binaryList({"\xa1" + reference(7)}), false},
      {"binary text longer than the file", binaryList({oneEntryDict(), ascii, "\x5fk"}), false},
      {"binary trailer cut off", binaryNesting(2).substr(0, 30), false},
      {"larger than any list of ours",
       "<plist><string>" + std::string(9u << 20, 'x') + "</string></plist>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.data) != nullptr, c.parses);
  }
}

// A binary list that is read can be written as XML that reads back, at the nesting bound too.
TEST(PropertyList, BinaryListsWriteXmlThatReadsBack) {
  std::vector<std::string> objects;
  // Objects 0 to 28 each refer to the next, and object 29 holds the integer, which makes 30
  // arrays. As XML that is plist, 30 arrays and the integer element: exactly 32 levels.
  for (uint32_t i = 0; i < 29; ++i) objects.push_back("\xa1" + reference(i + 1));
  objects.push_back("\xa1" + reference(30));
  objects.push_back("\x13" + std::string("\0\0\0\0\0\0\0\x07", 8));  // a leaf inside
  for (const std::string& data : {binaryList(objects), binaryNesting(29)}) {
    Plist list = parse(data);
    ASSERT_NE(list, nullptr);
    std::optional<std::string> xml = toXml(list.get());
    ASSERT_TRUE(xml);
    EXPECT_NE(parseXml(*xml), nullptr) << *xml;
  }
}

TEST(PropertyList, TypedMembersKeepTheirTypes) {
  Plist dict = parseXml(
      "<plist><dict>"
      "<key>s</key><string>a &lt;b&gt;</string>"
      "<key>list</key><array><string>x</string><string>y</string></array>"
      "<key>mixed</key><array><string>x</string><integer>1</integer></array>"
      "<key>i</key><integer>3</integer>"
      "<key>neg</key><integer>-2</integer>"
      "<key>b</key><false/>"
      "</dict></plist>");
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(stringValue(dict.get(), "s"), "a <b>");
  EXPECT_EQ(stringValue(dict.get(), "i"), std::nullopt);
  EXPECT_EQ(stringValue(dict.get(), "absent"), std::nullopt);
  EXPECT_EQ(stringList(dict.get(), "list"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(stringList(dict.get(), "mixed"), std::nullopt);
  EXPECT_EQ(stringList(dict.get(), "s"), std::nullopt);
  EXPECT_EQ(integerValue(dict.get(), "i"), 3);
  EXPECT_EQ(integerValue(dict.get(), "neg"), -2);
  EXPECT_EQ(integerValue(dict.get(), "b"), std::nullopt);
  // An empty optional does not equal false, so this also proves that the key was found.
  EXPECT_EQ(boolValue(dict.get(), "b"), false);
  EXPECT_EQ(boolValue(dict.get(), "i"), std::nullopt);

  // Borrowed from dict, which still owns and frees it.
  plist_t list = plist_dict_get_item(dict.get(), "list");
  EXPECT_EQ(stringValue(list, "s"), std::nullopt) << "a list is not a dictionary";
}

TEST(PropertyList, XmlRoundTrip) {
  Plist dict(plist_new_dict());
  // The dictionary takes ownership of the new node, so only the dictionary itself is held in a
  // Plist.
  plist_dict_set_item(dict.get(), "comment", plist_new_string("x <&> y"));
  plist_dict_set_item(dict.get(), "tries", plist_new_uint(3));
  std::optional<std::string> xml = toXml(dict.get());
  ASSERT_TRUE(xml);
  Plist back = parseXml(*xml);
  // No null check is needed before this: the typed readers answer nullopt for a null dictionary,
  // and the comparison then fails.
  EXPECT_EQ(stringValue(back.get(), "comment"), "x <&> y");
  EXPECT_EQ(integerValue(back.get(), "tries"), 3);
  EXPECT_EQ(toXml(nullptr), std::nullopt);
}

}  // namespace
}  // namespace platform::authorization
