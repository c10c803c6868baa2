/*
 * Builds CIP request bytes for Logix tag reads and listings and decodes their answers, without any
 * I/O. ParseTagName turns a dotted name into a TagPath of symbol and element segments plus an
 * optional bit. The Read Tag requests carry that path, and SplitTypedData then DecodeValue turn
 * the answer into a TagValue. Symbol listings are requested from a start instance and parsed into
 * Symbols. A structured type word leads through TemplateOf to a template instance, whose
 * attributes give the byte count TemplateBytes derives for the template reads that ParseTemplate
 * decodes.
 */
#include "protocols/cip/tags.h"

#include <bit>
#include <cctype>

#include "core/format.h"

namespace tallywick::cip {

namespace {

// Upper bound on the whole tag name, checked before any parsing.
constexpr size_t kMaxNameLength = 200;
constexpr uint8_t kSymbolSegment = 0x91;

// Compares the first eight characters against "program:" without regard to case, so
// "PROGRAM:Main.X" is scoped too; a shorter string fails before anything past its end is read.
bool ProgramPrefix(std::string_view s) {
  static constexpr std::string_view kPrefix = "program:";
  if (s.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != kPrefix[i]) return false;
  }
  return true;
}

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdent(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
// An empty string is not all digits, so empty subscripts and empty dotted parts never pass as
// numbers.
bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Appends a symbol segment: the marker, a one-byte length, the characters, then a zero pad byte
// when the length is odd so the path stays word-aligned. "Tank" gives 6 bytes and "Pump1" gives 8.
void PutSymbol(Bytes& b, std::string_view s) {
  b.push_back(kSymbolSegment);
  b.push_back(static_cast<uint8_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  if (s.size() % 2) b.push_back(0);
}

// Picks the narrowest element segment for the index. The two wider forms put a zero pad byte after
// the segment byte so the little-endian index starts on a word boundary: index 5 gives 28 05, and
// index 300 gives 29 00 2C 01.
void PutElement(Bytes& b, uint32_t index) {
  if (index <= 0xFF) {
    b.insert(b.end(), {0x28, static_cast<uint8_t>(index)});
  } else if (index <= 0xFFFF) {
    b.insert(b.end(), {0x29, 0x00});
    PutLe16(b, static_cast<uint16_t>(index));
  } else {
    b.insert(b.end(), {0x2A, 0x00});
    PutLe32(b, index);
  }
}

// One dotted part: a name with an optional subscript of 1 to 3 indexes.
Error PutPart(Bytes& b, std::string_view part, const std::string& whole) {
  // Everything before '[' is the name; without a '[' open is npos and substr takes the whole part.
  size_t open = part.find('[');
  std::string_view ident = part.substr(0, open);
  if (ident.empty() || ident.size() > 40 || !IsIdentStart(ident[0])) return Errorf("cip: %q is not a tag name", whole);
  for (char c : ident) {
    if (!IsIdent(c)) return Errorf("cip: %q is not a tag name", whole);
  }
  PutSymbol(b, ident);
  if (open == std::string_view::npos) return {};
  // With a subscript the part must end in ']', and the text between the brackets is split on
  // commas: "Data[2,10]" adds the symbol Data, then elements 2 and 10.
  if (part.back() != ']') return Errorf("cip: %q is not a tag name", whole);
  std::string_view inside = part.substr(open + 1, part.size() - open - 2);
  int n = 0;
  while (true) {
    size_t comma = inside.find(',');
    std::string_view index = inside.substr(0, comma);
    // Each index is 1 to 6 digits, so at most 999999 and within uint32_t after stoul. An empty
    // index (from "[]" or "[1,]") fails, and n stops a fourth index.
    if (!AllDigits(index) || index.size() > 6 || ++n > 3) return Errorf("cip: %q is not a tag name", whole);
    PutElement(b, static_cast<uint32_t>(std::stoul(std::string(index))));
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  return {};
}

// Byte width of an elementary type code. 0 marks a code this file can't decode, and DecodeValue
// checks for it before calling Elementary.
int ElementSize(uint16_t type) {
  switch (type) {
    case 0xC1: case 0xC2: case 0xC6: case 0xD1: return 1;
    case 0xC3: case 0xC7: case 0xD2: return 2;
    case 0xC4: case 0xC8: case 0xCA: case 0xD3: return 4;
    case 0xC5: case 0xC9: case 0xCB: case 0xD4: return 8;
    default: return 0;
  }
}

// Assembles n little-endian bytes from the last byte down, so bytes 34 12 give 0x1234.
uint64_t LeN(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

TagValue Elementary(uint16_t type, const uint8_t* p) {
  TagValue v;
  int n = ElementSize(type);
  uint64_t raw = LeN(p, n);
  v.bits = n * 8;
  switch (type) {
    case 0xC1:
      v.kind = TagValue::Kind::kBool;
      v.b = raw != 0;
      break;
    case 0xC2: case 0xC3: case 0xC4: case 0xC5: {
      v.kind = TagValue::Kind::kInt;
      // Sign-extends by moving the value to the top of 64 bits and shifting back arithmetically: a
      // 2-byte 0xFFFE gives shift 48 and i = -2.
      int shift = 64 - v.bits;
      v.i = static_cast<int64_t>(raw << shift) >> shift;
      break;
    }
    case 0xCA:
      v.kind = TagValue::Kind::kFloat;
      v.f = std::bit_cast<float>(static_cast<uint32_t>(raw));
      break;
    case 0xCB:
      v.kind = TagValue::Kind::kFloat;
      v.f = std::bit_cast<double>(raw);
      break;
    // The remaining sized codes are unsigned and keep the raw value in u.
    default:
      v.kind = TagValue::Kind::kUint;
      v.u = raw;
  }
  return v;
}

Error Short(const char* what) { return Errorf("cip: the %s is too short", what); }

}  // namespace

// Example: "Program:Main.Line1.Flags.3" gives the symbol "Program:Main" with its case as written,
// then symbols Line1 and Flags, and bit 3.
Result<TagPath> ParseTagName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return Errorf("cip: %q is not a tag name", name);
  TagPath out;
  std::string_view rest = name;
  // The size test needs at least one character after the prefix. The program name must be an
  // identifier of at most 40 characters followed by a dot, and the whole "Program:Name" text
  // becomes one symbol.
  if (rest.size() > 8 && ProgramPrefix(rest)) {
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return Errorf("cip: %q is not a tag name", name);
    std::string_view program = rest.substr(8, dot - 8);
    if (program.empty() || program.size() > 40 || !IsIdentStart(program[0])) return Errorf("cip: %q is not a tag name", name);
    for (char c : program) {
      if (!IsIdent(c)) return Errorf("cip: %q is not a tag name", name);
    }
    PutSymbol(out.path, rest.substr(0, dot));
    rest.remove_prefix(dot + 1);
  }
  bool first = true;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    bool last = dot == std::string_view::npos;
    // The first part is never taken as a bit, so an all-digit first part goes to PutPart and fails
    // as a name. Bits are limited to two digits here and are checked against the value's width in
    // DecodeValue.
    if (!first && AllDigits(part)) {
      // A bit of the integer before it; only the last part may be one.
      if (!last || part.size() > 2) return Errorf("cip: %q is not a tag name", name);
      out.bit = std::stoi(std::string(part));
    } else if (Error e = PutPart(out.path, part, name)) {
      return e;
    }
    first = false;
    if (last) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

Bytes ReadTagRequest(const TagPath& p) {
  Bytes data;
  // The element count: one element.
  PutLe16(data, 1);
  return BuildRequest(kReadTag, p.path, data);
}

Bytes ReadFragmentRequest(const TagPath& p, uint32_t offset) {
  Bytes data;
  PutLe16(data, 1);
  // The element count, then the byte offset to resume from.
  PutLe32(data, offset);
  return BuildRequest(kReadTagFragmented, p.path, data);
}

// A structure answer carries a two-byte handle after its type word, and any other type has only
// the type word. The data after the header may be empty.
Result<TypedData> SplitTypedData(std::span<const uint8_t> reply) {
  if (reply.size() < 2) return Short("value");
  TypedData d;
  d.type = Le16(reply.data());
  size_t head = 2;
  if (d.type == kTypeStruct) {
    if (reply.size() < 4) return Short("value");
    d.handle = Le16(&reply[2]);
    head = 4;
  }
  d.data.assign(reply.begin() + static_cast<long>(head), reply.end());
  return d;
}

Result<TagValue> DecodeValue(const TypedData& d, std::optional<int> bit) {
  TagValue v;
  if (d.type == kTypeStruct) {
    if (bit) return Error::New("cip: a bit of a structure can't be read");
    v.kind = TagValue::Kind::kStruct;
    v.raw = d.data;
    return v;
  }
  if (d.type == 0xDA || d.type == 0xD0) {  // SHORT_STRING, STRING: length, then characters
    size_t lenBytes = d.type == 0xDA ? 1 : 2;
    // The length prefix is one byte for 0xDA and two for 0xD0, and bytes beyond the stated length
    // are ignored: data 03 'a' 'b' 'c' 00 under 0xDA gives "abc".
    if (d.data.size() < lenBytes) return Short("text value");
    size_t len = lenBytes == 1 ? d.data[0] : Le16(d.data.data());
    if (d.data.size() - lenBytes < len) return Short("text value");
    v.kind = TagValue::Kind::kText;
    v.text.assign(d.data.begin() + static_cast<long>(lenBytes), d.data.begin() + static_cast<long>(lenBytes + len));
    return v;
  }
  int size = ElementSize(d.type);
  if (size == 0) return Errorf("cip: the controller answered with type 0x%04x, which we can't decode", d.type);
  // The data must hold one or more whole elements: 8 bytes of a 4-byte type make a two-element
  // list, while 6 bytes fail.
  if (d.data.size() < static_cast<size_t>(size) || d.data.size() % static_cast<size_t>(size) != 0) {
    return Errorf("cip: %d bytes are not whole values of %d bytes", d.data.size(), size);
  }
  size_t count = d.data.size() / static_cast<size_t>(size);
  if (count > 1) {
    if (bit) return Error::New("cip: a bit of a list can't be read");
    v.kind = TagValue::Kind::kList;
    for (size_t i = 0; i < count; i++) v.list.push_back(Elementary(d.type, &d.data[i * static_cast<size_t>(size)]));
    return v;
  }
  v = Elementary(d.type, d.data.data());
  if (!bit) return v;
  // Bits are taken only from integer kinds; a BOOL decodes as kBool and a float as kFloat, so both
  // are refused.
  if (v.kind != TagValue::Kind::kInt && v.kind != TagValue::Kind::kUint) {
    return Error::New("cip: only whole numbers have bits to read");
  }
  if (*bit >= v.bits) return Errorf("cip: a value of %d bits has no bit %d", v.bits, *bit);
  // A signed value is used in its sign-extended form, so bit 15 of a 2-byte -2 reads as 1.
  uint64_t raw = v.kind == TagValue::Kind::kInt ? static_cast<uint64_t>(v.i) : v.u;
  TagValue b;
  b.kind = TagValue::Kind::kBool;
  b.bits = 1;
  b.b = (raw >> *bit) & 1;
  return b;
}

Bytes SymbolListRequest(const std::string& program, uint32_t start) {
  Bytes path;
  // A program scope goes first as one "Program:<name>" symbol segment, followed by the class and
  // start-instance path.
  if (!program.empty()) PutSymbol(path, "Program:" + program);
  Bytes ci = ClassInstancePath(kSymbolClass, start);
  path.insert(path.end(), ci.begin(), ci.end());
  Bytes data;
  // Attribute count 3, then the three attribute ids asked for.
  PutLe16(data, 3);
  PutLe16(data, 1);  // name
  PutLe16(data, 2);  // type word
  PutLe16(data, 8);  // array dimensions
  return BuildRequest(kGetInstanceAttributeList, path, data);
}

// Each entry is a 4-byte instance, a 2-byte name length, the name, a 2-byte type word and three
// 4-byte dimensions. An entry therefore needs 6 bytes, then len + 14 more.
Result<std::vector<Symbol>> ParseSymbolList(std::span<const uint8_t> d) {
  std::vector<Symbol> out;
  size_t at = 0;
  while (at < d.size()) {
    if (d.size() - at < 6) return Short("tag list");
    Symbol s;
    s.instance = Le32(&d[at]);
    size_t len = Le16(&d[at + 4]);
    at += 6;
    if (d.size() - at < len + 2 + 12) return Short("tag list");
    s.name.assign(reinterpret_cast<const char*>(&d[at]), len);
    at += len;
    s.type = Le16(&d[at]);
    at += 2;
    // Bits 13 and 14 of the type word give the number of dimensions in use, and all three
    // dimension words are consumed either way. Type 0x20C4 gives one dimension.
    int ndims = (s.type >> 13) & 3;
    for (int i = 0; i < 3; i++) {
      uint32_t dim = Le32(&d[at + 4 * static_cast<size_t>(i)]);
      if (i < ndims) s.dims.push_back(dim);
    }
    at += 12;
    // Instance ids must rise strictly within one answer, so a repeat or a step back is an error.
    if (!out.empty() && s.instance <= out.back().instance) {
      return Error::New("cip: the tag list doesn't go forward");
    }
    out.push_back(std::move(s));
  }
  return out;
}

Bytes TemplateInfoRequest(uint16_t instance) {
  Bytes data;
  PutLe16(data, 4);
  // Attribute count 4, then the ids; ParseTemplateInfo accepts the answers in any order.
  for (uint16_t a : {4, 5, 2, 1}) PutLe16(data, a);
  return BuildRequest(kGetAttributeList, ClassInstancePath(kTemplateClass, instance), data);
}

Result<TemplateInfo> ParseTemplateInfo(std::span<const uint8_t> d) {
  // The answer is a 2-byte count, then for each attribute its id, a 2-byte status and the value.
  // The value is 4 bytes wide for attributes 4 and 5 and 2 bytes for the others.
  if (d.size() < 2) return Short("template attributes");
  size_t count = Le16(d.data());
  size_t at = 2;
  TemplateInfo info;
  int seen = 0;
  for (size_t i = 0; i < count; i++) {
    if (d.size() - at < 4) return Short("template attributes");
    uint16_t id = Le16(&d[at]);
    uint16_t status = Le16(&d[at + 2]);
    at += 4;
    if (status != 0) return Errorf("cip: the controller refused template attribute %d (status 0x%02x)", id, status);
    size_t width = (id == 4 || id == 5) ? 4 : 2;
    if (d.size() - at < width) return Short("template attributes");
    uint32_t v = width == 4 ? Le32(&d[at]) : Le16(&d[at]);
    at += width;
    // seen gathers one bit per attribute, and only all four (15) make a complete result. A
    // repeated id overwrites its value, and any other id is an error.
    switch (id) {
      case 4: info.definitionWords = v; seen |= 1; break;
      case 5: info.structureSize = v; seen |= 2; break;
      case 2: info.memberCount = static_cast<uint16_t>(v); seen |= 4; break;
      case 1: info.handle = static_cast<uint16_t>(v); seen |= 8; break;
      default: return Errorf("cip: the controller sent template attribute %d, not asked for", id);
    }
  }
  if (seen != 15) return Error::New("cip: the template attributes are incomplete");
  return info;
}

// Example: 50 words are 200 bytes, leaving 177. At 5 words or fewer the result is 0 rather than a
// wrapped unsigned subtraction.
uint32_t TemplateBytes(const TemplateInfo& info) {
  // The definition size counts 32-bit words of the template object, which
  // holds 23 bytes more than Read Tag gives.
  return info.definitionWords * 4 > 23 ? info.definitionWords * 4 - 23 : 0;
}

Bytes TemplateReadRequest(uint16_t instance, uint32_t offset, uint16_t size) {
  Bytes data;
  // The offset and size go in the request data.
  PutLe32(data, offset);
  PutLe16(data, size);
  return BuildRequest(kReadTag, ClassInstancePath(kTemplateClass, instance), data);
}

Result<Template> ParseTemplate(std::span<const uint8_t> d, uint16_t memberCount) {
  // Each member definition is 8 bytes: info, the type word, then a 4-byte offset. All definitions
  // must fit before any name is read.
  if (d.size() / 8 < memberCount) return Short("template");
  Template t;
  size_t at = 0;
  for (size_t i = 0; i < memberCount; i++, at += 8) {
    Member m;
    m.info = Le16(&d[at]);
    m.type = Le16(&d[at + 2]);
    m.offset = Le32(&d[at + 4]);
    t.members.push_back(std::move(m));
  }
  // Then NUL-terminated texts: the template's name (with ";..." after it),
  // then each member's name.
  auto text = [&](std::string& out) -> bool {
    // Reads from at up to the next NUL and moves at past it; text that runs off the end without a
    // NUL fails.
    size_t end = at;
    while (end < d.size() && d[end] != 0) end++;
    if (end == d.size()) return false;
    out.assign(reinterpret_cast<const char*>(&d[at]), end - at);
    at = end + 1;
    return true;
  };
  if (!text(t.name)) return Short("template's name");
  // Keeps what comes before the first ';'; a name without one stays whole.
  t.name = t.name.substr(0, t.name.find(';'));
  for (Member& m : t.members) {
    if (!text(m.name)) return Short("template's member names");
  }
  return t;
}

uint16_t TemplateOf(uint16_t type) {
  // Only a structure type without the system flag names a template, held in its low 12 bits:
  // 0x8FCE gives 0x0FCE. Any type with the system flag gives 0.
  if ((type & kStructFlag) == 0 || (type & kSystemFlag) != 0) return 0;
  return type & 0x0FFF;
}

}  // namespace tallywick::cip
