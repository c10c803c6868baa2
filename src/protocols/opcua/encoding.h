// The OPC UA binary encoding of the built-in types the client's services
// use. Encoder appends; Decoder reads from bytes that came off the network,
// so every length, array size and nesting level is checked before use, what
// the decoded values take in memory is held to a budget that follows the
// answer's size, and the first failure sticks: later reads give zero values
// and ok() is false.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "protocols/opcua/node_id.h"

namespace tallywick::opcua {

// Built-in type ids, as a Variant's encoding mask carries them.
enum BuiltinType : uint8_t {
  kNull = 0, kBoolean, kSByte, kByte, kInt16, kUInt16, kInt32, kUInt32, kInt64, kUInt64, kFloat, kDouble,
  kString, kDateTime, kGuid, kByteString, kXmlElement, kNodeId, kExpandedNodeId, kStatusCode,
  kQualifiedName, kLocalizedText, kExtensionObject, kDataValue, kVariant, kDiagnosticInfo,
};

struct ExpandedNodeId {
  NodeId node;
  std::string namespaceUri;  // empty when absent
  uint32_t serverIndex = 0;
};

struct QualifiedName {
  uint16_t ns = 0;
  std::string name;
};

struct LocalizedText {
  std::string locale;
  std::string text;
};

// A structure we don't decode: its type id and its body as sent.
struct ExtensionObject {
  NodeId typeId;
  uint8_t encoding = 0;  // 0 none, 1 binary body, 2 XML body
  std::string body;
};

struct DataValue;
struct Variant;
struct DiagnosticInfo;

// One value of a Variant. Integers are widened to int64/uint64, Float to
// double, DateTime is int64 (100 ns ticks since 1601), StatusCode uint64;
// String, ByteString and XmlElement hold their bytes.
using Scalar = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Guid, NodeId,
                            ExpandedNodeId, QualifiedName, LocalizedText, ExtensionObject,
                            std::shared_ptr<DataValue>, std::shared_ptr<Variant>,
                            std::shared_ptr<DiagnosticInfo>>;

struct Variant {
  uint8_t type = kNull;  // BuiltinType
  bool isArray = false;
  std::vector<Scalar> values;       // one for a scalar, any number for an array
  std::vector<int32_t> dimensions;  // given only for matrices
  bool empty() const { return type == kNull; }
};

struct DataValue {
  bool hasValue = false;
  Variant value;
  uint32_t status = 0;
  int64_t sourceTimestamp = 0;
  int64_t serverTimestamp = 0;
  uint16_t sourcePicoseconds = 0;
  uint16_t serverPicoseconds = 0;
};

struct DiagnosticInfo {
  int32_t symbolicId = -1, namespaceUri = -1, locale = -1, localizedText = -1;
  std::string additionalInfo;
  uint32_t innerStatus = 0;
  std::shared_ptr<DiagnosticInfo> inner;
};

// The name of a built-in type as values show it ("Int32", "Uint32",
// "GUID"...); "type N" past the table.
std::string_view BuiltinTypeName(uint8_t type);

// Limits on what a peer may make us allocate or recurse into.
inline constexpr uint32_t kMaxArrayLength = 1 << 20;
inline constexpr int kMaxNesting = 16;
// A decoded element costs far more memory than its wire bytes (a one-byte
// array element becomes a whole Scalar), so a few megabytes on the wire
// could ask for gigabytes. Decoding may take the answer's size times the
// factor, plus the floor so that small answers with modest arrays decode.
inline constexpr size_t kDecodeBudgetFactor = 8;
inline constexpr size_t kDecodeBudgetFloor = 4 << 20;

class Encoder {
 public:
  std::string& bytes() { return out_; }
  void Byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void Boolean(bool v) { Byte(v ? 1 : 0); }
  void UInt16(uint16_t v);
  void UInt32(uint32_t v);
  void Int32(int32_t v) { UInt32(static_cast<uint32_t>(v)); }
  void UInt64(uint64_t v);
  void Int64(int64_t v) { UInt64(static_cast<uint64_t>(v)); }
  void Float(float v);
  void Double(double v);
  void String(std::string_view v);  // also ByteString and XmlElement
  void NullString() { Int32(-1); }
  void DateTime(int64_t v) { Int64(v); }
  void GuidValue(const Guid& g);
  void Node(const NodeId& n);
  void ExpandedNode(const ExpandedNodeId& n);
  void Qualified(const QualifiedName& q);
  void Localized(const LocalizedText& t);
  void Extension(const ExtensionObject& e);
  void VariantValue(const Variant& v);
  void DataValueValue(const DataValue& v);
  void Diagnostic(const DiagnosticInfo& d);
  // A null ExtensionObject (no type, no body).
  void NullExtension() { Byte(0), Byte(0), Byte(0); }
  void StringArray(const std::vector<std::string>& v);

 private:
  void scalar(uint8_t type, const Scalar& s);
  std::string out_;
};

class Decoder {
 public:
  explicit Decoder(std::string_view bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()),
        budget_(bytes.size() * kDecodeBudgetFactor + kDecodeBudgetFloor) {}

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  // Fails the decoding with `what` unless it already failed.
  void Fail(std::string what);

  uint8_t Byte();
  bool Boolean() { return Byte() != 0; }
  uint16_t UInt16();
  uint32_t UInt32();
  int32_t Int32() { return static_cast<int32_t>(UInt32()); }
  uint64_t UInt64();
  int64_t Int64() { return static_cast<int64_t>(UInt64()); }
  float Float();
  double Double();
  std::string String();  // null and empty both give ""
  int64_t DateTime() { return Int64(); }
  Guid GuidValue();
  NodeId Node();
  ExpandedNodeId ExpandedNode();
  QualifiedName Qualified();
  LocalizedText Localized();
  ExtensionObject Extension();
  Variant VariantValue();
  DataValue DataValueValue();
  DiagnosticInfo Diagnostic();
  // An array length: -1 (null) gives 0; anything the remaining bytes cannot
  // hold at `minElementBytes` each fails, and so does an array whose
  // `memoryBytes` per element would overrun the memory budget.
  uint32_t ArrayLength(size_t minElementBytes, size_t memoryBytes);
  // Counts `bytes` of memory the decoded values take; fails the decoding
  // once the budget is spent.
  bool Charge(size_t bytes);
  std::vector<std::string> StringArray();
  std::vector<uint32_t> UInt32Array();
  // Skips an array of DiagnosticInfo (answers carry them; we don't use them).
  void SkipDiagnostics();

 private:
  bool need(size_t n);
  Scalar scalar(uint8_t type);
  const char* p_;
  const char* end_;
  int depth_ = 0;
  size_t budget_;
  size_t spent_ = 0;
  Error err_;
};

}  // namespace tallywick::opcua
