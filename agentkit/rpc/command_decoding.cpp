#include "agentkit/rpc/command_decoding.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

namespace agentkit::rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// A walk over the wire format that mirrors what the protobuf parser rejects, so that a
// rejection can be explained. Nesting is bounded by kMaxCommandNesting, so the recursion is.
class WireChecker {
 public:
  explicit WireChecker(std::string_view bytes) : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // Checks the fields up to `end` as fields of `type` (nullptr for an unknown group or
  // message). `group` is the field number of the group being read, 0 for a message.
  std::string Fields(const char* end, const Descriptor* type, int depth, uint32_t group) {
    while (pos_ < end) {
      std::optional<uint64_t> tag = Varint(end, 5);
      if (!tag) return Truncated(end);
      const uint32_t number = static_cast<uint32_t>(*tag >> 3);
      const uint32_t wire = static_cast<uint32_t>(*tag & 7);
      if (number == 0) return "invalid field number 0";
      const FieldDescriptor* field = type ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
      switch (wire) {
        case kVarint:
          if (!Varint(end, 10)) return Truncated(end);
          break;
        case kFixed64:
          if (end - pos_ < 8) return "message truncated";
          pos_ += 8;
          break;
        case kFixed32:
          if (end - pos_ < 4) return "message truncated";
          pos_ += 4;
          break;
        case kLengthDelimited: {
          std::optional<uint64_t> size = Varint(end, 10);
          if (!size) return Truncated(end);
          if (*size > static_cast<uint64_t>(end - pos_)) return "message truncated";
          const char* fieldEnd = pos_ + *size;
          if (std::string failure = LengthDelimited(field, fieldEnd, depth); !failure.empty()) return failure;
          pos_ = fieldEnd;
          break;
        }
        case kStartGroup: {
          if (depth + 1 > kMaxCommandNesting) return NestingFailure();
          // A group is never a field of these schemas: it is kept as an unknown field.
          if (std::string failure = Fields(end, nullptr, depth + 1, number); !failure.empty()) return failure;
          break;
        }
        case kEndGroup:
          if (group == number) return {};
          return fmt::format("unexpected end-group tag of field {}", number);
        default:
          return fmt::format("invalid wire type {} of field {}", wire, number);
      }
    }
    if (group != 0) return fmt::format("group of field {} not ended", group);
    return {};
  }

 private:
  std::string LengthDelimited(const FieldDescriptor* field, const char* fieldEnd, int depth) {
    if (!field) return {};
    const std::string_view content(pos_, static_cast<size_t>(fieldEnd - pos_));
    switch (field->type()) {
      case FieldDescriptor::TYPE_STRING:
        // Only proto3 strings are rejected by the parser; proto2 ones are merely logged.
        if (field->file()->syntax() == FileDescriptor::SYNTAX_PROTO3 &&
            !google::protobuf::internal::IsStructurallyValidUTF8(content.data(), static_cast<int>(content.size()))) {
          return fmt::format("invalid UTF-8 in string field {}", FieldName(*field));
        }
        return {};
      case FieldDescriptor::TYPE_MESSAGE: {
        if (depth + 1 > kMaxCommandNesting) return NestingFailure();
        WireChecker inner(content);
        return inner.Fields(inner.end_, field->message_type(), depth + 1, 0);
      }
      case FieldDescriptor::TYPE_BYTES:
      case FieldDescriptor::TYPE_GROUP:
        return {};
      default:
        return field->is_repeated() ? Packed(*field, content) : std::string();
    }
  }

  // A packed run of scalars.
  static std::string Packed(const FieldDescriptor& field, std::string_view content) {
    switch (field.type()) {
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
      case FieldDescriptor::TYPE_DOUBLE:
        if (content.size() % 8 != 0) return fmt::format("malformed packed field {}", FieldName(field));
        return {};
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
      case FieldDescriptor::TYPE_FLOAT:
        if (content.size() % 4 != 0) return fmt::format("malformed packed field {}", FieldName(field));
        return {};
      default: {
        WireChecker values(content);
        while (values.pos_ < values.end_) {
          if (!values.Varint(values.end_, 10)) return fmt::format("malformed packed field {}", FieldName(field));
        }
        return {};
      }
    }
  }

  // A varint of at most `maxBytes` bytes before `end`; nullopt when it is cut off or too long.
  std::optional<uint64_t> Varint(const char* end, int maxBytes) {
    uint64_t value = 0;
    for (int i = 0; i < maxBytes; ++i) {
      if (pos_ >= end) return std::nullopt;
      const auto byte = static_cast<uint8_t>(*pos_++);
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    overlong_ = true;
    return std::nullopt;
  }

  std::string Truncated(const char* end) {
    if (overlong_ || pos_ < end) return "malformed varint";
    return "message truncated";
  }

  static std::string NestingFailure() {
    return fmt::format("messages nested deeper than {} levels", kMaxCommandNesting);
  }

  static std::string FieldName(const FieldDescriptor& field) {
    // A map entry's field reads as the map: "google.protobuf.Struct.fields (key)".
    const Descriptor* owner = field.containing_type();
    if (owner && owner->options().map_entry() && owner->containing_type()) {
      for (int i = 0; i < owner->containing_type()->field_count(); ++i) {
        const FieldDescriptor* map = owner->containing_type()->field(i);
        if (map->message_type() == owner) return fmt::format("{} ({})", map->full_name(), field.name());
      }
    }
    return field.full_name();
  }

  const char* pos_;
  const char* end_;
  bool overlong_ = false;
};

}  // namespace

std::string DescribeMalformed(std::string_view bytes, const Descriptor& type) {
  WireChecker checker(bytes);
  return checker.Fields(bytes.data() + bytes.size(), &type, 0, 0);
}

Error DecodeCommand(std::string_view bytes, gateway::AgentCommand& out) {
  out.Clear();
  // The walk comes first: the parser would log a string's invalid UTF-8 on its own.
  if (std::string failure = DescribeMalformed(bytes, *gateway::AgentCommand::descriptor()); !failure.empty()) {
    return Error::New("cannot decode command: " + failure);
  }
  google::protobuf::LogSilencer quiet;
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    out.Clear();
    return Error::New("cannot decode command: malformed message");
  }
  return {};
}

}  // namespace agentkit::rpc
