/*
 * Parses S7 address text, once normalised, against a data-block pattern and an area pattern,
 * taking the type from a letter or a full type name. String() gives one canonical text per
 * address, so different spellings share a key, and item() gives the read item the round sends. The
 * connection and point checks reuse the parser, and s7Batches splits read items to fit the
 * negotiated PDU.
 */
#include "devices/s7_address.h"

#include <re2/re2.h>

#include <array>

#include "core/format.h"
#include "core/text.h"

namespace tallywick {

namespace {

// Block numbers and bytes stop at 65535 because item() narrows both to 16 bits.
constexpr int kMaxDB = 65535;
constexpr int kMaxByte = 65535;
constexpr int64_t kMaxRack = 7;
constexpr int64_t kMaxSlot = 31;

const std::array<s7Type, 14>& Types() {
  // A function-local static built once on first use; names are unique, so findS7Type's first match
  // is the only one.
  static const std::array<s7Type, 14> types = {{{"BOOL", 0},
                                                {"BYTE", 1},
                                                {"SINT", 1},
                                                {"USINT", 1},
                                                {"CHAR", 1},
                                                {"INT", 2},
                                                {"UINT", 2},
                                                {"WORD", 2},
                                                {"DINT", 4},
                                                {"UDINT", 4},
                                                {"DWORD", 4},
                                                {"REAL", 4},
                                                {"LREAL", 8},
                                                {"STRING", 2}}};
  return types;
}

// The classic STEP 7 letters and the types they stand for.
struct LetterType {
  const char* letter;
  const char* type;
};
constexpr LetterType kLetters[] = {{"X", "BOOL"}, {"B", "BYTE"}, {"W", "INT"}, {"D", "DINT"}};

const RE2& DataBlockForm() {
  // Groups: block number, type letters or name after an optional DB, byte offset, one-digit bit;
  // "DB10.DBX0.1" gives 10, X, 0, 1 and "DB10.REAL8" gives 10, REAL, 8 and no bit.
  static const RE2 re(R"(^DB(\d{1,5})\.(?:DB)?([A-Z]+)(\d{1,5})(?:\.(\d))?$)");
  return re;
}

const RE2& AreaForm() {
  // Area letter, optional type letters, byte, optional bit: "MW20" gives M, W, 20; "M20.0" gives
  // M, no letters, 20, 0.
  static const RE2 re(R"(^([MIQEA])([A-Z]*)(\d{1,5})(?:\.(\d))?$)");
  return re;
}

// Trimmed, without spaces, upper case, one leading "%" dropped.
std::string Normalise(std::string_view text) {
  std::string out;
  // All spaces go, not just the ends, and only ASCII letters change case: " %db10.dbw 4" becomes
  // "DB10.DBW4".
  for (char ch : TrimSpace(text)) {
    if (ch == ' ') continue;
    out.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
  }
  if (!out.empty() && out[0] == '%') out.erase(0, 1);
  return out;
}

uint8_t AreaOfLetter(char letter) {
  switch (letter) {
    case 'M':
      return s7::kAreaFlags;
    case 'I':
    case 'E':
      return s7::kAreaInputs;
    default:  // Q, A
      return s7::kAreaOutputs;
  }
}

const char* LetterOfArea(uint8_t area) {
  switch (area) {
    case s7::kAreaFlags:
      return "M";
    case s7::kAreaInputs:
      return "I";
    default:
      return "Q";
  }
}

Error NotAnAddress(std::string_view text) {
  return Errorf(
      "%q is not an S7 address; write it like DB10.DBW4, DB10.REAL8, DB10.DBX0.1, MW20, M20.0 or I0.3", text);
}

}  // namespace

const s7Type* findS7Type(std::string_view name) {
  for (const s7Type& t : Types()) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

std::string s7Addr::String() const {
  std::string s;
  if (Area == s7::kAreaDB) {
    s = "DB" + std::to_string(DB) + ".";
    if (Letter) s += "DB";
  } else {
    s = LetterOfArea(Area);
  }
  bool isBool = Type.Name == "BOOL";
  if (Letter) {
    for (const LetterType& l : kLetters) {
      if (Type.Name == l.type && !(isBool && Area != s7::kAreaDB)) s += l.letter;
    }
  } else if (!(isBool && Area != s7::kAreaDB)) {
    s += Type.Name;
  }
  s += std::to_string(Byte);
  if (isBool) s += "." + std::to_string(Bit);
  return s;
}

s7::ReadItem s7Addr::item() const {
  s7::ReadItem it;
  it.area = Area;
  it.db = static_cast<uint16_t>(DB);
  it.start = static_cast<uint16_t>(Byte);
  if (Type.Name == "BOOL") {
    it.transport = s7::kTransportBit;
    it.bit = static_cast<uint8_t>(Bit);
    it.count = 1;
  } else {
    it.transport = s7::kTransportByte;
    it.count = static_cast<uint16_t>(Type.Size);
  }
  return it;
}

Result<s7Addr> parseS7(std::string_view text) {
  std::string s = Normalise(text);
  if (s.empty()) return Error::New("give the address");

  s7Addr a;
  std::string db, letters, byte, bit;
  // The data-block form is tried first; the area form can't match text starting with DB, as D is
  // not an area letter.
  if (RE2::FullMatch(s, DataBlockForm(), &db, &letters, &byte, &bit)) {
    a.Area = s7::kAreaDB;
    a.DB = std::stoi(db);  // at most five digits
    if (a.DB < 1 || a.DB > kMaxDB) return Errorf("%q: data blocks are numbered 1 to %d", text, kMaxDB);
  } else if (std::string area; RE2::FullMatch(s, AreaForm(), &area, &letters, &byte, &bit)) {
    a.Area = AreaOfLetter(area[0]);
    // An area address without type letters is a bit, so M20 alone gets the bit-number error below.
    if (letters.empty()) letters = "X";
  } else {
    return NotAnAddress(text);
  }

  const s7Type* type = nullptr;
  for (const LetterType& l : kLetters) {
    if (letters == l.letter) {
      type = findS7Type(l.type);
      a.Letter = true;
    }
  }
  // A full type name is accepted except BOOL, so DB10.BOOL0.1 is refused and bits are written with
  // X, or bare in an area.
  if (type == nullptr && letters != "BOOL") type = findS7Type(letters);
  if (type == nullptr) return NotAnAddress(text);
  a.Type = *type;

  a.Byte = std::stoi(byte);  // at most five digits
  // BOOL counts as one byte; the last byte read must be at most 65535: a REAL at 65532 passes, at
  // 65533 it fails.
  int size = a.Type.Size == 0 ? 1 : a.Type.Size;
  if (a.Byte > kMaxByte || a.Byte + size > kMaxByte + 1) {
    return Errorf("%q: the byte offset must be 0 to %d", text, kMaxByte);
  }
  if (a.Type.Name == "BOOL") {
    if (bit.empty()) return Errorf("%q: a bit needs its number, like M20.0 or DB10.DBX4.1", text);
    a.Bit = std::stoi(bit);
    // The pattern allows one digit, so 8 and 9 are caught here.
    if (a.Bit > 7) return Errorf("%q: bits are numbered 0 to 7", text);
  } else if (!bit.empty()) {
    return NotAnAddress(text);
  }
  return a;
}

// "mw 20" gives "MW20"; text that fails to parse comes back unchanged and still serves as a key.
std::string s7Key(std::string_view text) {
  auto a = parseS7(text);
  if (!a.ok()) return std::string(text);
  return a->String();
}

Error checkS7Connection(const Connection& c) {
  if (!validHost(c.Host)) return Errorf("%q is not an IP address or host name", c.Host);
  if (c.Port < 1 || c.Port > 65535) return Error::New("the port must be between 1 and 65535 (S7 uses 102)");
  if (c.Rack < 0 || c.Rack > kMaxRack) {
    return Errorf("the rack must be between 0 and %d (almost always 0)", kMaxRack);
  }
  if (c.Slot < 0 || c.Slot > kMaxSlot) {
    return Errorf("the slot must be between 0 and %d (S7-1200 and S7-1500 use 1, S7-300 uses 2)", kMaxSlot);
  }
  if (c.PollMS < kMinPollMS || c.PollMS > kMaxPollMS) return Error::New("read every 100 ms to 60 s");
  return {};
}

Error checkS7Point(const Point& p) {
  // Any Modbus field set on the point means it wasn't written for S7.
  if (!p.Area.empty() || !p.Type.empty() || p.Offset != 0 || p.LowFirst) {
    return Error::New("S7 values are found by an address like DB10.DBW4, not a Modbus register");
  }
  auto a = parseS7(p.Node);
  return a.ok() ? Error{} : a.error();
}

std::vector<std::vector<s7::ReadItem>> s7Batches(std::span<const s7::ReadItem> items, int pdu) {
  // Sizes with the TPKT and COTP headers counted, as the PLC's limit is
  // commonly reckoned: 19 bytes and 12 per item for a request; 21 bytes
  // and, per item, 4 plus its data rounded up to even for the answer.
  constexpr int kRequestHead = 19;
  constexpr int kRequestItem = 12;
  constexpr int kAnswerHead = 21;
  std::vector<std::vector<s7::ReadItem>> batches;
  int answer = 0;
  for (const s7::ReadItem& it : items) {
    int data = it.transport == s7::kTransportBit ? 1 : it.count;
    // Data is rounded up to even and 4 added: a bit gives 6, a 3-byte read 8, a REAL 8.
    int part = 4 + (data + 1) / 2 * 2;
    // The first item, and any that doesn't fit, opens a new group without a size check, so an item
    // larger than the PDU still gets a group of its own.
    if (!batches.empty()) {
      size_t n = batches.back().size();
      // With pdu 240 and REALs (part 8), the request limit binds first: 19 + 12*18 = 235 fits but
      // 19 + 12*19 = 247 does not, while 21 + 8*18 = 165 is well inside.
      bool full = n >= s7::kMaxItems || kRequestHead + kRequestItem * static_cast<int>(n + 1) > pdu ||
                  kAnswerHead + answer + part > pdu;
      if (!full) {
        batches.back().push_back(it);
        answer += part;
        continue;
      }
    }
    batches.push_back({it});
    answer = part;
  }
  return batches;
}

}  // namespace tallywick
