// Wire bytes of commands a gateway could send wrongly encoded, for the tests of the command
// stream (a unit of the gateway link and the whole binary): each with the reason the agent's
// decoder gives for it.
#ifndef TESTS_SUPPORT_UNDECODABLE_COMMANDS_H_
#define TESTS_SUPPORT_UNDECODABLE_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tests::support {

// Protobuf wire encoding, written out by hand so that any byte sequence can be built.
inline std::string WireVarint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

inline std::string WireTag(uint32_t field, uint32_t wireType) { return WireVarint((uint64_t{field} << 3) | wireType); }

// A length-delimited field: a nested message, a string or bytes.
inline std::string WireField(uint32_t field, const std::string& content) {
  return WireTag(field, 2) + WireVarint(content.size()) + content;
}

// Field numbers of the schemas used below.
namespace wire {
inline constexpr uint32_t kCommandThing = 1, kCommandDelete = 3, kCommandWrite = 4;
inline constexpr uint32_t kThingId = 1, kThingAttributes = 3;
inline constexpr uint32_t kDeleteId = 1;
inline constexpr uint32_t kWriteId = 1, kWriteValue = 2;
inline constexpr uint32_t kIdThing = 1, kIdName = 2;
inline constexpr uint32_t kStructFields = 1, kEntryKey = 1, kEntryValue = 2;
inline constexpr uint32_t kValueString = 3, kValueList = 6, kListValues = 1;
}  // namespace wire

inline std::string WireId(uint64_t thing, const std::string& name) {
  return WireTag(wire::kIdThing, 0) + WireVarint(thing) + WireField(wire::kIdName, name);
}

// A write command whose value nests lists so that its innermost message lies `depth` messages
// below the command (the write is at depth 1, its value at 2, then list and value alternate).
inline std::string NestedWriteCommand(int depth) {
  std::string inner;  // the innermost message, empty
  for (int level = depth; level > 2; --level) {
    const bool isList = level % 2 == 1;  // odd levels are ListValue, even ones Value
    inner = WireField(isList ? wire::kValueList : wire::kListValues, inner);
  }
  std::string write = WireField(wire::kWriteId, WireId(1, "v"));
  if (depth >= 2) write += WireField(wire::kWriteValue, inner);
  return WireField(wire::kCommandWrite, write);
}

struct UndecodableCommand {
  std::string name;
  std::string bytes;
  std::string reason;  // the text after "cannot decode command: "
};

inline std::vector<UndecodableCommand> UndecodableCommands() {
  using namespace wire;
  const std::string validThing = WireField(kCommandThing, WireField(kThingId, WireId(7, "t")));
  return {
      {"invalid UTF-8 in an id name", WireField(kCommandDelete, WireField(kDeleteId, WireId(1, "na\xffme"))),
       "invalid UTF-8 in string field api.ID.name"},
      {"invalid UTF-8 in a string value",
       WireField(kCommandWrite, WireField(kWriteId, WireId(1, "v")) + WireField(kWriteValue, WireField(kValueString, "\xc3\x28"))),
       "invalid UTF-8 in string field google.protobuf.Value.string_value"},
      {"invalid UTF-8 in a map key",
       WireField(kCommandThing,
                 WireField(kThingId, WireId(1, "t")) +
                     WireField(kThingAttributes,
                               WireField(kStructFields, WireField(kEntryKey, "k\xfe") +
                                                            WireField(kEntryValue, WireField(kValueString, "x"))))),
       "invalid UTF-8 in string field google.protobuf.Struct.fields (key)"},
      {"an encoded surrogate in an id name", WireField(kCommandDelete, WireField(kDeleteId, WireId(1, "\xed\xb0\x80"))),
       "invalid UTF-8 in string field api.ID.name"},
      {"nesting past the limit", NestedWriteCommand(101), "messages nested deeper than 100 levels"},
      {"far too deep nesting", NestedWriteCommand(5000), "messages nested deeper than 100 levels"},
      {"an unknown wire type", validThing + WireTag(9, 6) + WireVarint(1), "invalid wire type 6 of field 9"},
      {"wire type 7 in a nested message", WireField(kCommandThing, WireTag(1, 7)), "invalid wire type 7 of field 1"},
      {"a truncated message", validThing.substr(0, validThing.size() - 1), "message truncated"},
      {"a length beyond the end", WireTag(kCommandThing, 2) + WireVarint(50) + "abc", "message truncated"},
      {"a varint of eleven bytes", WireTag(20, 0) + std::string(10, '\xff') + "\x01", "malformed varint"},
      {"field number 0", WireTag(0, 0) + WireVarint(1), "invalid field number 0"},
      {"an unmatched end-group tag", validThing + WireTag(12, 4), "unexpected end-group tag of field 12"},
      {"a group never ended", WireTag(12, 3) + WireTag(1, 0) + WireVarint(5), "group of field 12 not ended"},
  };
}

}  // namespace tests::support

#endif  // TESTS_SUPPORT_UNDECODABLE_COMMANDS_H_
