// NativeValue: the agent's in-memory dynamic value.
//
// The kinds are a closed set, fixed by the variant below; code that handles every kind is
// checked by the compiler (std::visit), so a value of an unknown kind cannot exist. Values
// read from devices, written to them, returned by actions or reported as thing status are
// NativeValues; on the gateway wire they travel as google.protobuf.Value (see convert.h).
#ifndef AGENTKIT_PROTOUTILS_NATIVE_VALUE_H_
#define AGENTKIT_PROTOUTILS_NATIVE_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <google/protobuf/struct.pb.h>

namespace agentkit::protoutils {

class NativeValue;
struct RecordField;

// An ordered sequence of values. A byte sequence is a list of uint8 values (see BytesValue).
using List = std::vector<NativeValue>;

// A map key. Every map the agent builds has text keys; the other key kinds exist so that a
// map keyed by integers or booleans still converts (by the key's text form, MapKeyText).
using MapKey = std::variant<std::string, int64_t, uint64_t, bool>;
using Map = std::map<MapKey, NativeValue>;

// An ordered set of named fields; converts to a structure with lower-cased field names.
// The copy, move and destroy members are defined below RecordField: a compiler may instantiate
// them wherever Record is used as a NativeValue alternative, and RecordField must be complete there.
struct Record {
  Record() = default;
  Record(std::initializer_list<RecordField> fields);
  Record(const Record& other);
  Record(Record&& other) noexcept;
  Record& operator=(const Record& other);
  Record& operator=(Record&& other) noexcept;
  ~Record();
  std::vector<RecordField> Fields;
};

// A protocol value passed through unchanged. The reference may be empty, which converts to
// no Value at all. The referenced Value is shared and must not be modified once wrapped.
using ProtoValue = std::shared_ptr<const google::protobuf::Value>;

// The kinds, in the order of NativeValue::Variant's alternatives.
enum class Kind : uint8_t {
  kAbsent,
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kList,
  kMap,
  kRecord,
  kProtoValue,
  kProtoStruct,
  kProtoList,
};

// The name of a kind as messages show it: "nil" (absent), "bool", "int8" .. "int64",
// "uint8" .. "uint64", "float32", "float64", "string", "slice" (list), "map",
// "struct" (record), and for the protocol kinds "protovalue", "protostruct", "protolist".
std::string_view KindName(Kind kind) noexcept;

class NativeValue {
 public:
  using Variant = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t,
                               uint8_t, uint16_t, uint32_t, uint64_t, float, double,
                               std::string, List, Map, Record, ProtoValue,
                               google::protobuf::Struct, google::protobuf::ListValue>;

  // Absent.
  NativeValue() noexcept = default;
  NativeValue(std::nullptr_t) noexcept {}

  // The constructors are implicit on purpose: NativeValue v = 3; List{1, "a", true}.
  NativeValue(bool v) noexcept : v_(std::in_place_type<bool>, v) {}
  // Integers by their width; long and long long (the natural width) are 64 bits.
  NativeValue(signed char v) noexcept : v_(std::in_place_type<int8_t>, v) {}
  NativeValue(short v) noexcept : v_(std::in_place_type<int16_t>, v) {}
  NativeValue(int v) noexcept : v_(std::in_place_type<int32_t>, v) {}
  NativeValue(long v) noexcept : v_(std::in_place_type<int64_t>, v) {}
  NativeValue(long long v) noexcept : v_(std::in_place_type<int64_t>, v) {}
  NativeValue(unsigned char v) noexcept : v_(std::in_place_type<uint8_t>, v) {}
  NativeValue(unsigned short v) noexcept : v_(std::in_place_type<uint16_t>, v) {}
  NativeValue(unsigned v) noexcept : v_(std::in_place_type<uint32_t>, v) {}
  NativeValue(unsigned long v) noexcept : v_(std::in_place_type<uint64_t>, v) {}
  NativeValue(unsigned long long v) noexcept : v_(std::in_place_type<uint64_t>, v) {}
  // A plain char is neither a number nor text: say which is meant.
  NativeValue(char) = delete;
  NativeValue(float v) noexcept : v_(std::in_place_type<float>, v) {}
  NativeValue(double v) noexcept : v_(std::in_place_type<double>, v) {}

  // Text. A null pointer gives an absent value.
  NativeValue(const char* v);
  NativeValue(std::string v) noexcept : v_(std::in_place_type<std::string>, std::move(v)) {}
  NativeValue(std::string_view v) : v_(std::in_place_type<std::string>, v) {}

  NativeValue(List v) noexcept : v_(std::in_place_type<List>, std::move(v)) {}
  NativeValue(Map v) noexcept : v_(std::in_place_type<Map>, std::move(v)) {}
  NativeValue(Record v) noexcept : v_(std::in_place_type<Record>, std::move(v)) {}
  NativeValue(ProtoValue v) noexcept : v_(std::in_place_type<ProtoValue>, std::move(v)) {}
  NativeValue(google::protobuf::Struct v)
      : v_(std::in_place_type<google::protobuf::Struct>, std::move(v)) {}
  NativeValue(google::protobuf::ListValue v)
      : v_(std::in_place_type<google::protobuf::ListValue>, std::move(v)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  std::string_view KindName() const noexcept { return protoutils::KindName(kind()); }
  bool IsAbsent() const noexcept { return v_.index() == 0; }

  // Typed access: Is<int64_t>(), As<std::string>() (nullptr when the kind differs).
  template <typename T>
  bool Is() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  template <typename T>
  const T* As() const noexcept {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* As() noexcept {
    return std::get_if<T>(&v_);
  }

  // For std::visit over every kind.
  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }

 private:
  Variant v_;
};

struct RecordField {
  std::string Name;
  NativeValue Value;
};

inline Record::Record(std::initializer_list<RecordField> fields) : Fields(fields) {}
inline Record::Record(const Record& other) = default;
inline Record::Record(Record&& other) noexcept = default;
inline Record& Record::operator=(const Record& other) = default;
inline Record& Record::operator=(Record&& other) noexcept = default;
inline Record::~Record() = default;

// A byte sequence as a list of uint8 values.
NativeValue BytesValue(std::span<const uint8_t> bytes);
NativeValue BytesValue(std::string_view bytes);

// The default text form of a map key: the text itself, integers in decimal, booleans as
// "true"/"false".
std::string MapKeyText(const MapKey& key);

// Same kind and equal contents: numbers compare by value within their kind (int32 1 is not
// int64 1; NaN equals nothing), protocol kinds by the equality of equal.h (two empty
// protocol-value references are equal).
bool operator==(const NativeValue& a, const NativeValue& b);
bool operator==(const Record& a, const Record& b);
bool operator==(const RecordField& a, const RecordField& b);

// A readable rendering for logs and test failures, e.g. [1 "a" map[k:true]].
std::string Describe(const NativeValue& value);
void PrintTo(const NativeValue& value, std::ostream* os);

}  // namespace agentkit::protoutils

#endif  // AGENTKIT_PROTOUTILS_NATIVE_VALUE_H_
