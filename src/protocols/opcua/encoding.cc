/*
 * Implements the OPC UA binary encoding. Encoder appends little-endian fields to a growing string,
 * and Decoder reads them back from a span of bytes. Composite types are built from the primitive
 * calls, so each Encoder method writes its fields in the same order as its Decoder counterpart
 * reads them. Every read shares one Decoder state: a cursor, a nesting depth, a memory budget and
 * a sticky error. Once Fail runs, the cursor jumps to the end, so each later read returns zero
 * through need(), and a caller can read a whole message and check ok() once at the end.
 */
#include "protocols/opcua/encoding.h"

#include <bit>
#include <cstring>

#include "core/format.h"

namespace tallywick::opcua {

namespace {

// Indexed by BuiltinType value, so the order of the names must follow that enum.
constexpr std::string_view kTypeNames[] = {
    "Null",     "Boolean",    "SByte",      "Byte",           "Int16",      "Uint16",        "Int32",
    "Uint32",   "Int64",      "Uint64",     "Float",          "Double",     "String",        "DateTime",
    "GUID",     "ByteString", "XMLElement", "NodeID",         "ExpandedNodeID", "StatusCode", "QualifiedName",
    "LocalizedText", "ExtensionObject", "DataValue", "Variant", "DiagnosticInfo",
};

// NodeId encoding bytes.
constexpr uint8_t kTwoByte = 0, kFourByte = 1, kNumeric = 2, kStringId = 3, kGuidId = 4, kOpaqueId = 5;
// Both flags sit in the NodeId's encoding byte, above the six bits that select its form.
constexpr uint8_t kNamespaceUriFlag = 0x80, kServerIndexFlag = 0x40;

}  // namespace

std::string_view BuiltinTypeName(uint8_t type) {
  // The thread_local buffer keeps the returned view valid after return, but only until the same
  // thread asks for another name past the table. For example, 26 gives "type 26".
  static thread_local std::string other;
  if (type < std::size(kTypeNames)) return kTypeNames[type];
  other = "type " + std::to_string(type);
  return other;
}

// ---- Encoder ----

void Encoder::UInt16(uint16_t v) {
  // Low byte first: 0x1234 is written as 0x34, 0x12.
  Byte(v & 0xFF);
  Byte(v >> 8);
}

void Encoder::UInt32(uint32_t v) {
  for (int i = 0; i < 4; i++) Byte((v >> (8 * i)) & 0xFF);
}

void Encoder::UInt64(uint64_t v) {
  for (int i = 0; i < 8; i++) Byte((v >> (8 * i)) & 0xFF);
}

// Floats are written as their IEEE bit pattern, so signed zeros and NaN payloads survive a round
// trip.
void Encoder::Float(float v) { UInt32(std::bit_cast<uint32_t>(v)); }
void Encoder::Double(double v) { UInt64(std::bit_cast<uint64_t>(v)); }

void Encoder::String(std::string_view v) {
  // An empty view writes the length 0, not the null marker -1. NullString writes the null form.
  Int32(static_cast<int32_t>(v.size()));
  out_.append(v);
}

void Encoder::GuidValue(const Guid& g) {
  UInt32(g.data1);
  UInt16(g.data2);
  UInt16(g.data3);
  for (uint8_t b : g.data4) Byte(b);
}

void Encoder::Node(const NodeId& n) {
  switch (n.kind) {
    case NodeId::Kind::kNumeric:
      // Picks the smallest form the values fit. Namespace 0 with id 85 takes two bytes (0x00,
      // 0x55). Namespace 2 with id 1000 takes four bytes (0x01, 0x02, 0xE8, 0x03). Anything larger
      // takes the seven-byte numeric form.
      if (n.ns == 0 && n.numeric <= 0xFF) {
        Byte(kTwoByte);
        Byte(static_cast<uint8_t>(n.numeric));
      } else if (n.ns <= 0xFF && n.numeric <= 0xFFFF) {
        Byte(kFourByte);
        Byte(static_cast<uint8_t>(n.ns));
        UInt16(static_cast<uint16_t>(n.numeric));
      } else {
        Byte(kNumeric);
        UInt16(n.ns);
        UInt32(n.numeric);
      }
      return;
    case NodeId::Kind::kString:
      Byte(kStringId);
      UInt16(n.ns);
      String(n.bytes);
      return;
    case NodeId::Kind::kGuid:
      Byte(kGuidId);
      UInt16(n.ns);
      GuidValue(n.guid);
      return;
    case NodeId::Kind::kOpaque:
      Byte(kOpaqueId);
      UInt16(n.ns);
      String(n.bytes);
      return;
  }
}

void Encoder::ExpandedNode(const ExpandedNodeId& n) {
  // The flags are ORed into the encoding byte after Node has written it, so `at` must be taken
  // before that call. The URI and the server index follow the NodeId body, in that order.
  size_t at = out_.size();
  Node(n.node);
  if (!n.namespaceUri.empty()) {
    out_[at] = static_cast<char>(out_[at] | kNamespaceUriFlag);
    String(n.namespaceUri);
  }
  if (n.serverIndex != 0) {
    out_[at] = static_cast<char>(out_[at] | kServerIndexFlag);
    UInt32(n.serverIndex);
  }
}

void Encoder::Qualified(const QualifiedName& q) {
  UInt16(q.ns);
  String(q.name);
}

void Encoder::Localized(const LocalizedText& t) {
  // Bit 1 marks a locale and bit 2 a text. An empty field is left out entirely, so decoding gives
  // it back as empty.
  uint8_t mask = (t.locale.empty() ? 0 : 1) | (t.text.empty() ? 0 : 2);
  Byte(mask);
  if (mask & 1) String(t.locale);
  if (mask & 2) String(t.text);
}

void Encoder::Extension(const ExtensionObject& e) {
  Node(e.typeId);
  Byte(e.encoding);
  // Encoding 0 means there is no body, so no length is written either.
  if (e.encoding != 0) String(e.body);
}

void Encoder::StringArray(const std::vector<std::string>& v) {
  Int32(static_cast<int32_t>(v.size()));
  for (const auto& s : v) String(s);
}

// Writes one element as `type`. If the Scalar holds another alternative, a zero or
// default-constructed value is written instead, so the bytes still match the type already in the
// mask. Signed types are read from the int64 alternative and unsigned ones from uint64, and the
// casts cut them to the wire width.
void Encoder::scalar(uint8_t type, const Scalar& s) {
  auto i64 = [&] { return std::holds_alternative<int64_t>(s) ? std::get<int64_t>(s) : 0; };
  auto u64 = [&] { return std::holds_alternative<uint64_t>(s) ? std::get<uint64_t>(s) : 0; };
  auto dbl = [&] { return std::holds_alternative<double>(s) ? std::get<double>(s) : 0.0; };
  auto str = [&]() -> std::string_view {
    return std::holds_alternative<std::string>(s) ? std::string_view(std::get<std::string>(s)) : "";
  };
  switch (type) {
    case kBoolean: Boolean(std::holds_alternative<bool>(s) && std::get<bool>(s)); break;
    case kSByte: Byte(static_cast<uint8_t>(i64())); break;
    case kByte: Byte(static_cast<uint8_t>(u64())); break;
    case kInt16: UInt16(static_cast<uint16_t>(i64())); break;
    case kUInt16: UInt16(static_cast<uint16_t>(u64())); break;
    case kInt32: Int32(static_cast<int32_t>(i64())); break;
    case kUInt32: UInt32(static_cast<uint32_t>(u64())); break;
    case kInt64: Int64(i64()); break;
    case kUInt64: UInt64(u64()); break;
    case kFloat: Float(static_cast<float>(dbl())); break;
    case kDouble: Double(dbl()); break;
    // All three carry a byte string with a length prefix.
    case kString: case kByteString: case kXmlElement: String(str()); break;
    case kDateTime: DateTime(i64()); break;
    case kGuid: GuidValue(std::holds_alternative<Guid>(s) ? std::get<Guid>(s) : Guid{}); break;
    case kNodeId: Node(std::holds_alternative<NodeId>(s) ? std::get<NodeId>(s) : NodeId{}); break;
    case kExpandedNodeId:
      ExpandedNode(std::holds_alternative<ExpandedNodeId>(s) ? std::get<ExpandedNodeId>(s) : ExpandedNodeId{});
      break;
    case kStatusCode: UInt32(static_cast<uint32_t>(u64())); break;
    case kQualifiedName:
      Qualified(std::holds_alternative<QualifiedName>(s) ? std::get<QualifiedName>(s) : QualifiedName{});
      break;
    case kLocalizedText:
      Localized(std::holds_alternative<LocalizedText>(s) ? std::get<LocalizedText>(s) : LocalizedText{});
      break;
    case kExtensionObject:
      Extension(std::holds_alternative<ExtensionObject>(s) ? std::get<ExtensionObject>(s) : ExtensionObject{});
      break;
    // Nested values sit behind a shared_ptr. A missing or null pointer is encoded as an empty
    // DataValue.
    case kDataValue: {
      auto* p = std::get_if<std::shared_ptr<DataValue>>(&s);
      DataValueValue(p && *p ? **p : DataValue{});
      break;
    }
    case kVariant: {
      auto* p = std::get_if<std::shared_ptr<Variant>>(&s);
      VariantValue(p && *p ? **p : Variant{});
      break;
    }
    case kDiagnosticInfo: {
      auto* p = std::get_if<std::shared_ptr<DiagnosticInfo>>(&s);
      Diagnostic(p && *p ? **p : DiagnosticInfo{});
      break;
    }
    default: break;
  }
}

void Encoder::VariantValue(const Variant& v) {
  // A null type and any unknown type id both go out as a single zero mask byte, with no value
  // after it.
  if (v.type == kNull || v.type > kDiagnosticInfo) {
    Byte(0);
    return;
  }
  // In the mask, the low six bits hold the type, 0x80 marks an array and 0x40 marks dimensions. An
  // Int32 array with dimensions {2,3} gives 0x06 | 0x80 | 0x40 = 0xC6.
  uint8_t mask = v.type;
  if (v.isArray) mask |= 0x80;
  if (v.isArray && !v.dimensions.empty()) mask |= 0x40;
  Byte(mask);
  if (v.isArray) {
    Int32(static_cast<int32_t>(v.values.size()));
    for (const Scalar& s : v.values) scalar(v.type, s);
    if (!v.dimensions.empty()) {
      Int32(static_cast<int32_t>(v.dimensions.size()));
      for (int32_t d : v.dimensions) Int32(d);
    }
  } else {
    // A scalar variant with no stored value writes the type's default, so the mask and the body
    // stay consistent.
    scalar(v.type, v.values.empty() ? Scalar{} : v.values[0]);
  }
}

void Encoder::DataValueValue(const DataValue& v) {
  // Each field is sent only when it differs from its default. After decoding, a zero status or
  // timestamp therefore looks the same as an absent one.
  uint8_t mask = (v.hasValue ? 0x01 : 0) | (v.status != 0 ? 0x02 : 0) | (v.sourceTimestamp != 0 ? 0x04 : 0) |
                 (v.serverTimestamp != 0 ? 0x08 : 0) | (v.sourcePicoseconds != 0 ? 0x10 : 0) |
                 (v.serverPicoseconds != 0 ? 0x20 : 0);
  Byte(mask);
  if (mask & 0x01) VariantValue(v.value);
  if (mask & 0x02) UInt32(v.status);
  if (mask & 0x04) DateTime(v.sourceTimestamp);
  // On the wire, the source picoseconds come before the server timestamp, which is not the order
  // of the mask bits. The decoder reads them in this same order.
  if (mask & 0x10) UInt16(v.sourcePicoseconds);
  if (mask & 0x08) DateTime(v.serverTimestamp);
  if (mask & 0x20) UInt16(v.serverPicoseconds);
}

void Encoder::Diagnostic(const DiagnosticInfo& d) {
  // The index fields use -1 for absent, so an index of 0 is valid and is sent.
  uint8_t mask = (d.symbolicId >= 0 ? 0x01 : 0) | (d.namespaceUri >= 0 ? 0x02 : 0) |
                 (d.localizedText >= 0 ? 0x04 : 0) | (d.locale >= 0 ? 0x08 : 0) |
                 (!d.additionalInfo.empty() ? 0x10 : 0) | (d.innerStatus != 0 ? 0x20 : 0) | (d.inner ? 0x40 : 0);
  Byte(mask);
  if (mask & 0x01) Int32(d.symbolicId);
  if (mask & 0x02) Int32(d.namespaceUri);
  // The locale comes before the localized text even though its bit is higher. Decoder::Diagnostic
  // reads them in this order too.
  if (mask & 0x08) Int32(d.locale);
  if (mask & 0x04) Int32(d.localizedText);
  if (mask & 0x10) String(d.additionalInfo);
  if (mask & 0x20) UInt32(d.innerStatus);
  // Recurses once for each inner level.
  if (mask & 0x40) Diagnostic(*d.inner);
}

// ---- Decoder ----

void Decoder::Fail(std::string what) {
  // Only the first failure is kept, so the error points at the earliest problem. Moving p_ to end_
  // makes every later need() fail, so reads after a failure return zeros and never read past the
  // buffer.
  if (err_.ok()) err_ = Error::New("opcua: " + what);
  p_ = end_;
}

bool Decoder::need(size_t n) {
  // A decoder that has failed refuses every read, including a read of zero bytes.
  if (!err_.ok()) return false;
  if (remaining() < n) {
    Fail(Sprintf("message ends early: %d more bytes needed, %d left", n, remaining()));
    return false;
  }
  return true;
}

uint8_t Decoder::Byte() {
  if (!need(1)) return 0;
  return static_cast<uint8_t>(*p_++);
}

uint16_t Decoder::UInt16() {
  if (!need(2)) return 0;
  auto* u = reinterpret_cast<const uint8_t*>(p_);
  p_ += 2;
  // Little-endian: the bytes 0x34, 0x12 give 0x1234.
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}

uint32_t Decoder::UInt32() {
  if (!need(4)) return 0;
  auto* u = reinterpret_cast<const uint8_t*>(p_);
  p_ += 4;
  return uint32_t{u[0]} | (uint32_t{u[1]} << 8) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 24);
}

uint64_t Decoder::UInt64() {
  // The low word comes first. If the first read fails, the second also returns 0, so the result is
  // 0.
  uint64_t lo = UInt32();
  uint64_t hi = UInt32();
  return lo | (hi << 32);
}

float Decoder::Float() { return std::bit_cast<float>(UInt32()); }
double Decoder::Double() { return std::bit_cast<double>(UInt64()); }

std::string Decoder::String() {
  int32_t n = Int32();
  // Length -1 is the null string and 0 is the empty one, and both give "". Any other negative
  // length fails. A positive length is checked against the bytes left, then charged to the memory
  // budget before the string is allocated.
  if (!ok() || n <= 0) {
    if (n < -1) Fail(Sprintf("a string has the length %d", n));
    return {};
  }
  if (!need(static_cast<size_t>(n)) || !Charge(static_cast<size_t>(n))) return {};
  std::string s(p_, static_cast<size_t>(n));
  p_ += n;
  return s;
}

Guid Decoder::GuidValue() {
  Guid g;
  g.data1 = UInt32();
  g.data2 = UInt16();
  g.data3 = UInt16();
  for (auto& b : g.data4) b = Byte();
  return g;
}

NodeId Decoder::Node() {
  NodeId n;
  // The top two bits carry the ExpandedNodeId flags. Masking them off here lets ExpandedNode share
  // this decoder.
  uint8_t enc = Byte() & 0x3F;
  switch (enc) {
    case kTwoByte: n.numeric = Byte(); break;
    case kFourByte:
      n.ns = Byte();
      n.numeric = UInt16();
      break;
    case kNumeric:
      n.ns = UInt16();
      n.numeric = UInt32();
      break;
    case kStringId:
      n.ns = UInt16();
      n.kind = NodeId::Kind::kString;
      n.bytes = String();
      break;
    case kGuidId:
      n.ns = UInt16();
      n.kind = NodeId::Kind::kGuid;
      n.guid = GuidValue();
      break;
    case kOpaqueId:
      n.ns = UInt16();
      n.kind = NodeId::Kind::kOpaque;
      n.bytes = String();
      break;
    // Encodings 0 to 5 are the only known forms. Anything else fails and returns a default NodeId.
    default: Fail(Sprintf("unknown node id encoding %d", enc));
  }
  return n;
}

ExpandedNodeId Decoder::ExpandedNode() {
  if (!need(1)) return {};
  // Peeks at the encoding byte without consuming it, because Node reads it again. Its flag bits
  // decide which optional fields follow the NodeId.
  uint8_t flags = static_cast<uint8_t>(*p_);
  ExpandedNodeId e;
  e.node = Node();
  if (flags & kNamespaceUriFlag) e.namespaceUri = String();
  if (flags & kServerIndexFlag) e.serverIndex = UInt32();
  return e;
}

QualifiedName Decoder::Qualified() {
  QualifiedName q;
  q.ns = UInt16();
  q.name = String();
  return q;
}

LocalizedText Decoder::Localized() {
  LocalizedText t;
  uint8_t mask = Byte();
  // The mask bits are those written by Encoder::Localized, and any other bits are ignored.
  if (mask & 1) t.locale = String();
  if (mask & 2) t.text = String();
  return t;
}

ExtensionObject Decoder::Extension() {
  ExtensionObject e;
  e.typeId = Node();
  e.encoding = Byte();
  // Only 0, 1 and 2 are accepted. After a failure, String returns empty, so the body stays empty.
  if (e.encoding > 2) Fail(Sprintf("unknown extension object encoding %d", e.encoding));
  if (e.encoding != 0) e.body = String();
  return e;
}

bool Decoder::Charge(size_t bytes) {
  if (!err_.ok()) return false;
  // Comparing against budget_ - spent_ means no sum can overflow, and spent_ never passes budget_.
  // The message turns the budget back into an answer size. For example, a 1 MiB answer gets 8 MiB
  // + 4 MiB = 12 MiB of budget.
  if (bytes > budget_ - spent_) {
    Fail(Sprintf("the answer's values would take more than %d bytes of memory, too much for an answer of %d bytes",
                 budget_, (budget_ - kDecodeBudgetFloor) / kDecodeBudgetFactor));
    return false;
  }
  spent_ += bytes;
  return true;
}

uint32_t Decoder::ArrayLength(size_t minElementBytes, size_t memoryBytes) {
  int32_t n = Int32();
  if (!ok() || n <= 0) {
    if (n < -1) Fail(Sprintf("an array has the length %d", n));
    return 0;
  }
  auto len = static_cast<uint32_t>(n);
  // Two limits apply before anything is allocated: at most kMaxArrayLength elements, and at least
  // minElementBytes left on the wire for each element. The product is taken in 64 bits so a large
  // count cannot wrap. For example, 1000 four-byte elements with 3000 bytes left fail, because
  // they need 4000.
  if (len > kMaxArrayLength || static_cast<uint64_t>(len) * minElementBytes > remaining()) {
    Fail(Sprintf("an array of %d elements does not fit the %d bytes left", len, remaining()));
    return 0;
  }
  // Charged before anything is allocated, so a refused array costs nothing.
  if (!Charge(static_cast<size_t>(len) * memoryBytes)) return 0;
  return len;
}

std::vector<std::string> Decoder::StringArray() {
  // Four bytes is the least a string takes on the wire: its length prefix.
  std::vector<std::string> v(ArrayLength(4, sizeof(std::string)));
  for (auto& s : v) s = String();
  return v;
}

std::vector<uint32_t> Decoder::UInt32Array() {
  std::vector<uint32_t> v(ArrayLength(4, sizeof(uint32_t)));
  for (auto& x : v) x = UInt32();
  return v;
}

void Decoder::SkipDiagnostics() {
  // Each DiagnosticInfo takes at least its one mask byte. Each one is fully decoded, so the cursor
  // lands on whatever follows the array.
  uint32_t n = ArrayLength(1, sizeof(DiagnosticInfo));
  for (uint32_t i = 0; i < n && ok(); i++) Diagnostic();
}

namespace {
// The least bytes one element of a built-in type takes on the wire.
size_t minBytes(uint8_t type) {
  // Used only to bound array lengths against the bytes left. Types not listed count as 1 byte.
  switch (type) {
    case kInt16: case kUInt16: return 2;
    case kInt32: case kUInt32: case kFloat: case kString: case kByteString: case kXmlElement: case kStatusCode:
      return 4;
    case kInt64: case kUInt64: case kDouble: case kDateTime: return 8;
    case kGuid: return 16;
    case kNodeId: case kExpandedNodeId: case kQualifiedName: return 2;
    default: return 1;
  }
}
}  // namespace

// Signed wire types are sign-extended into int64 and unsigned ones zero-extended into uint64: an
// SByte 0xFF decodes to -1, while a Byte 0xFF decodes to 255. A nested DataValue, Variant or
// DiagnosticInfo is charged to the budget before its shared_ptr is made.
Scalar Decoder::scalar(uint8_t type) {
  switch (type) {
    case kBoolean: return Boolean();
    case kSByte: return int64_t{static_cast<int8_t>(Byte())};
    case kByte: return uint64_t{Byte()};
    case kInt16: return int64_t{static_cast<int16_t>(UInt16())};
    case kUInt16: return uint64_t{UInt16()};
    case kInt32: return int64_t{Int32()};
    case kUInt32: return uint64_t{UInt32()};
    case kInt64: return Int64();
    case kUInt64: return UInt64();
    case kFloat: return double{Float()};
    case kDouble: return Double();
    case kString: case kByteString: case kXmlElement: return String();
    case kDateTime: return DateTime();
    case kGuid: return GuidValue();
    case kNodeId: return Node();
    case kExpandedNodeId: return ExpandedNode();
    case kStatusCode: return uint64_t{UInt32()};
    case kQualifiedName: return Qualified();
    case kLocalizedText: return Localized();
    case kExtensionObject: return Extension();
    case kDataValue:
      if (!Charge(sizeof(DataValue))) return {};
      return std::make_shared<DataValue>(DataValueValue());
    case kVariant:
      if (!Charge(sizeof(Variant))) return {};
      return std::make_shared<Variant>(VariantValue());
    case kDiagnosticInfo:
      if (!Charge(sizeof(DiagnosticInfo))) return {};
      return std::make_shared<DiagnosticInfo>(Diagnostic());
    // kNull also lands here. A scalar null variant never calls this method, but a null-typed array
    // with any elements fails on its first element.
    default: Fail(Sprintf("unknown built-in type %d", type)); return {};
  }
}

Variant Decoder::VariantValue() {
  Variant v;
  uint8_t mask = Byte();
  if (!ok()) return v;
  // The low six bits are the type, as in the encoder. Type values 26 to 63 fail.
  v.type = mask & 0x3F;
  if (v.type > kDiagnosticInfo) {
    Fail(Sprintf("unknown built-in type %d in a variant", v.type));
    return {};
  }
  // Variant, DataValue and DiagnosticInfo share one depth counter, so alternating between them
  // still counts toward the single kMaxNesting limit.
  if (++depth_ > kMaxNesting) {
    Fail("values are nested too deeply");
    return {};
  }
  if (mask & 0x80) {
    v.isArray = true;
    // Each element is charged as a whole Scalar. This is why small wire elements cost much more
    // memory than the bytes they take.
    uint32_t n = ArrayLength(minBytes(v.type), sizeof(Scalar));
    v.values.reserve(n);
    // Stops at the first failure instead of filling the remaining elements with defaults.
    for (uint32_t i = 0; i < n && ok(); i++) v.values.push_back(scalar(v.type));
    if (mask & 0x40) {
      uint32_t dims = ArrayLength(4, sizeof(int32_t));
      // The product saturates just above kMaxArrayLength so it cannot wrap. Because n is never
      // above that limit, a saturated product never matches. For example, dimensions {2,3} hold 6
      // elements and must match an array of 6 values.
      uint64_t product = 1;
      for (uint32_t i = 0; i < dims && ok(); i++) {
        int32_t d = Int32();
        if (d < 0) Fail(Sprintf("an array dimension is %d", d));
        v.dimensions.push_back(d);
        product *= static_cast<uint64_t>(d < 0 ? 0 : d);
        if (product > kMaxArrayLength) product = kMaxArrayLength + 1;
      }
      if (ok() && product != n) Fail(Sprintf("array dimensions hold %d elements, the array %d", product, n));
    }
  } else if (v.type != kNull) {
    // The dimensions flag is only valid together with the array flag.
    if (mask & 0x40) Fail("a scalar variant has array dimensions");
    v.values.push_back(scalar(v.type));
  }
  --depth_;
  // A variant that failed is returned empty, and its partial values are dropped.
  if (!ok()) return {};
  return v;
}

DataValue Decoder::DataValueValue() {
  DataValue v;
  // The mask bits are 0x01 value, 0x02 status, 0x04 and 0x08 the source and server timestamps, and
  // 0x10 and 0x20 their picoseconds.
  uint8_t mask = Byte();
  if (++depth_ > kMaxNesting) {
    Fail("values are nested too deeply");
    return {};
  }
  if (mask & 0x01) {
    v.hasValue = true;
    v.value = VariantValue();
  }
  if (mask & 0x02) v.status = UInt32();
  if (mask & 0x04) v.sourceTimestamp = DateTime();
  if (mask & 0x10) v.sourcePicoseconds = UInt16();
  if (mask & 0x08) v.serverTimestamp = DateTime();
  if (mask & 0x20) v.serverPicoseconds = UInt16();
  --depth_;
  return v;
}

DiagnosticInfo Decoder::Diagnostic() {
  DiagnosticInfo d;
  uint8_t mask = Byte();
  if (++depth_ > kMaxNesting) {
    Fail("diagnostics are nested too deeply");
    return {};
  }
  if (mask & 0x01) d.symbolicId = Int32();
  if (mask & 0x02) d.namespaceUri = Int32();
  if (mask & 0x08) d.locale = Int32();
  if (mask & 0x04) d.localizedText = Int32();
  if (mask & 0x10) d.additionalInfo = String();
  if (mask & 0x20) d.innerStatus = UInt32();
  // The nested level is charged before it is allocated. If the charge fails, inner stays null and
  // the decoder has already failed.
  if ((mask & 0x40) && Charge(sizeof(DiagnosticInfo))) d.inner = std::make_shared<DiagnosticInfo>(Diagnostic());
  --depth_;
  return d;
}

}  // namespace tallywick::opcua
