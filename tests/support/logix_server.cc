/*
 * Simulates a Logix controller over EtherNet/IP on loopback. The constructor seeds an in-memory
 * tag table (controller tags, one program's tags and the structure templates), binds a listener
 * and starts an accept thread and, when asked, a thread that changes two tags on a timer. Each
 * connection loop parses encapsulation packets, handles registration and Forward Open/Close
 * itself, and passes every other Message Router request to Impl::Message. Message dispatches to
 * tag reads, tag listing, template reads and attributes, identity and batched requests. Impl is
 * guarded by mu_, taken around every Message call and in SetBytes. The destructor's byte on a pipe
 * wakes every poll so all threads can be joined.
 */
#include "support/logix_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

namespace tallywick::testsupport {

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian readers and writers; W16 keeps only the low 16 bits of v.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16); }
void W16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void W32(Bytes& b, uint32_t v) {
  W16(b, v & 0xFFFF);
  W16(b, v >> 16);
}
// Copies v's in-memory bytes into an n-byte buffer, zero-filled past sizeof(T) or cut short when n
// is smaller; e.g. Raw<int32_t>(5, 8) is 05 00 00 00 00 00 00 00 on a little-endian host.
template <class T>
Bytes Raw(T v, size_t n = sizeof(T)) {
  Bytes b(n);
  std::memcpy(b.data(), &v, std::min(n, sizeof(T)));
  return b;
}

// Case-insensitive equality; the sizes must match first, so a prefix never matches.
bool Same(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Data size in bytes of an elementary type code. Codes not listed give 0, which makes SizeOf, and
// so any read of such a type, yield zero bytes.
int ElementarySize(uint16_t code) {
  switch (code) {
    case 0xC1: case 0xC2: case 0xC6: case 0xD1: return 1;
    case 0xC3: case 0xC7: case 0xD2: return 2;
    case 0xC4: case 0xC8: case 0xCA: case 0xD3: return 4;
    case 0xC5: case 0xC9: case 0xCB: case 0xD4: return 8;
    default: return 0;
  }
}

// info is the bit number for a non-structure 0xC1 member or, when non-zero, the array length for
// any other member; offset is the byte offset within the structure.
struct MemberDef {
  std::string name;
  uint16_t info = 0;
  uint16_t type = 0;
  uint32_t offset = 0;
};

// handle is what TypeHeader and attribute 1 report for the type; size is the structure's byte
// size, which SizeOf and indexing use.
struct TemplateDef {
  uint16_t id = 0;
  std::string name;
  uint32_t size = 0;
  uint16_t handle = 0;
  std::vector<MemberDef> members;
  bool listed = true;  // false: reads of the template object are refused, as for the controller's own types

  // Member definitions, then "name;n" and the member names, each ending in NUL.
  Bytes Definition() const {
    // For Stats: three 8-byte member entries (24 bytes), "Stats;n\0" (8 bytes), then
    // "Good\0Bad\0Rate\0" (14 bytes), 46 bytes in all.
    Bytes b;
    for (const MemberDef& m : members) {
      W16(b, m.info);
      W16(b, m.type);
      W32(b, m.offset);
    }
    std::string head = name + ";n";
    b.insert(b.end(), head.begin(), head.end());
    b.push_back(0);
    for (const MemberDef& m : members) {
      b.insert(b.end(), m.name.begin(), m.name.end());
      b.push_back(0);
    }
    return b;
  }
  // The definition size plus 23, rounded up to whole 4-byte words; for Stats, (46 + 23 + 3) / 4 =
  // 18.
  uint32_t DefinitionWords() const { return static_cast<uint32_t>((Definition().size() + 23 + 3) / 4); }
};

// instance is the id Listing reports and compares with the request's start instance.
struct Stored {
  LogixTagDef def;
  uint32_t instance = 0;
};

// Template ids; a tag's or member's type names one as 0x8000 | id.
constexpr uint16_t kStringId = 0x0FCE;
constexpr uint16_t kStatsId = 0x0102;
constexpr uint16_t kLineId = 0x0101;
constexpr uint16_t kRecipeId = 0x0103;
constexpr uint16_t kInnerId = 0x0104;  // Cell.Mid.Inner: members three levels below a tag
constexpr uint16_t kMidId = 0x0105;
constexpr uint16_t kOuterId = 0x0106;
constexpr uint16_t kTimerId = 0x0F83;  // the controller's own TIMER; its template is not listed

// Reply data budget for unconnected messages.
constexpr size_t kUnconnectedSize = 504;

// Service with the top bit set, a zero byte, the general status, the number of 16-bit extended
// status words, those words, then the data; e.g. MrReply(0x54, 0x01, {}, {0x0315}) is D4 00 01 01
// 15 03.
Bytes MrReply(uint8_t service, uint8_t status, const Bytes& data = {}, std::vector<uint16_t> ext = {}) {
  Bytes b = {static_cast<uint8_t>(service | 0x80), 0, status, static_cast<uint8_t>(ext.size())};
  for (uint16_t e : ext) W16(b, e);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace

struct LogixServer::Impl {
  std::vector<Stored> controller;
  std::map<std::string, std::vector<Stored>> programs;
  std::map<uint16_t, TemplateDef> templates;
  // Instances start at 0x10 and step by 3, so the first three tags get 0x10, 0x13 and 0x16.
  uint32_t nextInstance = 0x10;

  void Add(std::vector<Stored>& scope, LogixTagDef def) {
    Stored s;
    s.def = std::move(def);
    s.instance = nextInstance;
    nextInstance += 3;  // instances need not be consecutive
    scope.push_back(std::move(s));
  }

  // Gives the first match in the scope, or null; a later tag with the same name, compared without
  // case, is never found.
  Stored* Find(std::vector<Stored>& scope, const std::string& name) {
    for (Stored& s : scope) {
      if (Same(s.def.name, name)) return &s;
    }
    return nullptr;
  }

  // Where a path leads inside a tag's bytes.
  struct Cursor {
    uint16_t type = 0;  // elementary code, or 0x8000 | template id
    std::vector<uint32_t> dims;
    // Byte offset of the addressed value within the tag's data.
    size_t offset = 0;
    std::optional<int> bit;  // a BOOL member
    bool indexed = false;
  };

  // Structures take the template's size (0 for an unknown id); elementary types use only the low
  // byte, ignoring the array-dimension bits above it.
  size_t SizeOf(uint16_t type) const {
    if (type & 0x8000) {
      auto it = templates.find(type & 0x0FFF);
      return it == templates.end() ? 0 : it->second.size;
    }
    return static_cast<size_t>(ElementarySize(type & 0xFF));
  }

  // Resolves a Read Tag path; gives a general status on failure.
  uint8_t Resolve(std::span<const uint8_t> path, Stored** tag, Cursor& c) {
    // Parses the whole path first: 0x91 symbolic segments and 1-, 2- or 4-byte index segments,
    // recording after which name each run of indexes comes. It then walks from the tag through
    // template members, adding each member's offset, and flattens indexes row-major. It returns 0
    // with *tag and c set, 0x04 for a malformed or unknown path, and 0x05 for an index out of
    // range or a tag with external access none.
    size_t at = 0;
    std::vector<std::string> names;
    std::vector<std::pair<size_t, std::vector<uint32_t>>> indexes;  // after names[i]
    while (at < path.size()) {
      uint8_t seg = path[at];
      if (seg == 0x91) {
        if (at + 2 > path.size()) return 0x04;
        size_t len = path[at + 1];
        if (at + 2 + len > path.size()) return 0x04;
        names.emplace_back(reinterpret_cast<const char*>(&path[at + 2]), len);
        // Names are padded to an even length: a 5-byte name takes 2 + 5 + 1 = 8 bytes.
        at += 2 + len + (len % 2);
      } else if (seg == 0x28 || seg == 0x29 || seg == 0x2A) {
        if (names.empty()) return 0x04;
        uint32_t v;
        // 0x28 holds a one-byte value; 0x29 and 0x2A have a pad byte first, so their values start
        // at at + 2.
        if (seg == 0x28) {
          if (at + 2 > path.size()) return 0x04;
          v = path[at + 1], at += 2;
        } else if (seg == 0x29) {
          if (at + 4 > path.size()) return 0x04;
          v = U16(&path[at + 2]), at += 4;
        } else {
          if (at + 6 > path.size()) return 0x04;
          v = U32(&path[at + 2]), at += 6;
        }
        // Consecutive indexes after the same name join one list, so Grid[2,1] gives {2, 1} after
        // name 0; an index after a later name starts a new list.
        if (indexes.empty() || indexes.back().first != names.size() - 1) indexes.push_back({names.size() - 1, {}});
        indexes.back().second.push_back(v);
      } else {
        return 0x04;
      }
    }
    if (names.empty()) return 0x04;
    size_t first = 0;
    Stored* s = nullptr;
    // A leading "Program:Name" selects that program's scope and names[1] is the tag; the size
    // check needs a name after the prefix, and first marks which name is the tag so members start
    // after it.
    if (names[0].size() > 8 && strncasecmp(names[0].c_str(), "program:", 8) == 0) {
      auto p = std::find_if(programs.begin(), programs.end(),
                            [&](auto& kv) { return Same(kv.first, names[0].substr(8)); });
      if (p == programs.end() || names.size() < 2) return 0x04;
      s = Find(p->second, names[1]);
      first = 1;
    } else {
      s = Find(controller, names[0]);
    }
    if (!s) return 0x04;
    if (s->def.externalAccessNone) return 0x05;
    *tag = s;
    c = {};
    // Masking with 0x8FFF drops the dimension-count bits 13-14 that add() sets, leaving the
    // structure flag with its id, or the elementary code.
    c.type = s->def.type & 0x8FFF;
    c.dims = s->def.dims;
    for (size_t i = first; i < names.size(); i++) {
      if (i > first) {
        // A member may follow only an unindexed, non-bit structure value: naming a member of an
        // array tag without an index, or of an elementary value, is 0x04.
        if (!(c.type & 0x8000) || !c.dims.empty() || c.bit) return 0x04;
        auto found = templates.find(c.type & 0x0FFF);
        if (found == templates.end()) return 0x04;
        const TemplateDef& t = found->second;
        auto m = std::find_if(t.members.begin(), t.members.end(), [&](auto& m) { return Same(m.name, names[i]); });
        // Members whose names start with ten Z's cannot be addressed, such as Line's byte at
        // offset 0 that holds its Running and Stopped bits.
        if (m == t.members.end() || m->name.rfind("ZZZZZZZZZZ", 0) == 0) return 0x04;
        c.offset += m->offset;
        c.type = m->type & 0x8FFF;
        c.dims.clear();
        // A non-structure 0xC1 member is a bit of the byte at its offset: Line1.Stopped is bit 1
        // of byte 0. Any other non-zero info makes a one-dimensional array.
        if ((m->type & 0xFF) == 0xC1 && !(m->type & 0x8000)) {
          c.bit = m->info;
        } else if (m->info != 0) {
          c.dims = {m->info};
        }
      }
      // The number of indexes must equal the remaining dimensions. For Grid {4, 3}, Grid[2,1]
      // flattens to 2 * 3 + 1 = 7, offset 7 * 2 = 14, the element holding 107.
      for (auto& [after, idx] : indexes) {
        if (after != i) continue;
        if (idx.size() != c.dims.size()) return 0x04;
        size_t flat = 0;
        for (size_t k = 0; k < idx.size(); k++) {
          if (idx[k] >= c.dims[k]) return 0x05;
          flat = flat * c.dims[k] + idx[k];
        }
        c.offset += flat * SizeOf(c.type);
        c.dims.clear();
        c.indexed = true;
      }
    }
    return 0;
  }

  // 0x02A0 then the template's handle for a structure (its bare id when the template is unknown),
  // otherwise the elementary code alone; a Stats value starts A0 02 34 12.
  Bytes TypeHeader(uint16_t type) const {
    Bytes b;
    if (type & 0x8000) {
      W16(b, 0x02A0);
      auto t = templates.find(type & 0x0FFF);
      W16(b, t == templates.end() ? static_cast<uint16_t>(type & 0x0FFF) : t->second.handle);
    } else {
      W16(b, type & 0xFF);
    }
    return b;
  }

  // Read Tag (fragmented when `offset` is set), its reply within `budget`.
  Bytes Read(uint8_t service, std::span<const uint8_t> path, std::span<const uint8_t> data, size_t budget) {
    // 0x4C carries the element count; 0x52 also carries a 4-byte byte offset into the value. The
    // value is max(count, 1) elements from the resolved offset, or for a bit member a single byte.
    // The reply is the type header plus as many value bytes from the offset as fit, in whole
    // 4-byte steps, with 0x06 while bytes remain past them.
    if (data.size() < (service == 0x52 ? 6u : 2u)) return MrReply(service, 0x13);
    uint16_t count = U16(data.data());
    uint32_t from = service == 0x52 ? U32(&data[2]) : 0;
    Stored* tag = nullptr;
    Cursor c;
    if (uint8_t st = Resolve(path, &tag, c)) return MrReply(service, st);
    Bytes value;
    // A bit member reads as one 0xFF or 0x00 byte of type 0xC1, whatever the count.
    if (c.bit) {
      bool on = (tag->def.data[c.offset] >> *c.bit) & 1;
      value = {static_cast<uint8_t>(on ? 0xFF : 0x00)};
      c.type = 0xC1;
    } else {
      size_t size = SizeOf(c.type) * std::max<uint16_t>(count, 1);
      // Reading past the tag's data is 0x05: Counts[8] with count 3 needs bytes 32-43 of a 40-byte
      // tag.
      if (c.offset + size > tag->def.data.size()) return MrReply(service, 0x05);
      value.assign(tag->def.data.begin() + static_cast<long>(c.offset),
                   tag->def.data.begin() + static_cast<long>(c.offset + size));
    }
    // An offset exactly at the end is allowed and answers with no value bytes and status 0.
    if (from > value.size()) return MrReply(service, 0x05);
    Bytes head = TypeHeader(c.type);
    // The budget includes the 4-byte reply header. For Recipe (2000 bytes) in a 504-byte
    // unconnected reply with a 4-byte type header, room is 496: the first read returns 496 bytes
    // with 0x06, and reads from offsets 496, 992 and 1488 follow, the last one 16 bytes with
    // status 0.
    size_t room = budget > 4 + head.size() ? budget - 4 - head.size() : 0;
    size_t left = value.size() - from;
    size_t take = std::min(left, room & ~size_t{3});
    Bytes out = head;
    out.insert(out.end(), value.begin() + from, value.begin() + static_cast<long>(from + take));
    return MrReply(service, take < left ? 0x06 : 0x00, out);
  }

  // Lists the controller scope, or a program's when the path begins with a "Program:Name" symbol,
  // from the start instance in the 0x6B class segment on, skipping external-access-none tags. Each
  // entry is the 4-byte instance, then the requested attributes in order: 1 the name with a 2-byte
  // length, 2 the type, 7 the element size, 8 three 4-byte dimensions padded with zeros. Any other
  // attribute fails the whole request with 0x14.
  Bytes Listing(std::span<const uint8_t> path, std::span<const uint8_t> data, size_t budget) {
    const uint8_t svc = 0x55;
    size_t at = 0;
    std::vector<Stored>* scope = &controller;
    if (at < path.size() && path[at] == 0x91) {
      size_t len = path[at + 1];
      std::string name(reinterpret_cast<const char*>(&path[at + 2]), len);
      auto p = std::find_if(programs.begin(), programs.end(),
                            [&](auto& kv) { return Same("Program:" + kv.first, name); });
      if (p == programs.end()) return MrReply(svc, 0x04);
      scope = &p->second;
      at += 2 + len + (len % 2);
    }
    if (path.size() - at < 4 || path[at] != 0x20 || path[at + 1] != 0x6B) return MrReply(svc, 0x05);
    at += 2;
    uint32_t start;
    // 0x24 carries a one-byte instance; 0x25 a pad byte and then a 16-bit instance.
    if (path[at] == 0x24) {
      start = path[at + 1];
    } else if (path[at] == 0x25 && path.size() - at >= 4) {
      start = U16(&path[at + 2]);
    } else {
      return MrReply(svc, 0x04);
    }
    if (data.size() < 2) return MrReply(svc, 0x13);
    size_t n = U16(data.data());
    if (data.size() < 2 + 2 * n) return MrReply(svc, 0x13);
    std::vector<uint16_t> attrs;
    for (size_t i = 0; i < n; i++) attrs.push_back(U16(&data[2 + 2 * i]));
    Bytes out;
    bool more = false;
    for (const Stored& s : *scope) {
      if (s.instance < start || s.def.externalAccessNone) continue;
      Bytes e;
      W32(e, s.instance);
      for (uint16_t a : attrs) {
        if (a == 1) {
          W16(e, static_cast<uint16_t>(s.def.name.size()));
          e.insert(e.end(), s.def.name.begin(), s.def.name.end());
        } else if (a == 2) {
          // The full type, dimension count included: Grid reports 0xC3 | 2 << 13 = 0x40C3, while
          // attribute 7 masks those bits off.
          W16(e, s.def.type);
        } else if (a == 7) {
          W16(e, static_cast<uint16_t>(SizeOf(s.def.type & 0x8FFF)));
        } else if (a == 8) {
          for (size_t k = 0; k < 3; k++) W32(e, k < s.def.dims.size() ? s.def.dims[k] : 0);
        } else {
          return MrReply(svc, 0x14);
        }
      }
      // An entry that would pass the budget, including the 4-byte reply header, ends the list with
      // 0x06, even if a later entry would fit.
      if (4 + out.size() + e.size() > budget) {
        more = true;
        break;
      }
      out.insert(out.end(), e.begin(), e.end());
    }
    return MrReply(svc, more ? 0x06 : 0x00, out);
  }

  // Only a class 0x6C path with an 8- or 16-bit instance addresses a template; other instance
  // forms become 0xFFFF, which no template uses. Unknown and unlisted templates such as TIMER give
  // null, so their requests fall through to Read or a 0x05 attribute error.
  const TemplateDef* TemplateAt(std::span<const uint8_t> path) const {
    if (path.size() < 4 || path[0] != 0x20 || path[1] != 0x6C) return nullptr;
    uint32_t id = path[2] == 0x24 ? path[3] : (path[2] == 0x25 && path.size() >= 6 ? U16(&path[4]) : 0xFFFFFFFF);
    auto it = templates.find(static_cast<uint16_t>(id));
    return it == templates.end() || !it->second.listed ? nullptr : &it->second;
  }

  // Each requested attribute is answered as its id, a 16-bit status and the value: 1 the handle, 2
  // the member count, 4 the definition size in words, 5 the structure size. An unknown id gets
  // status 0x14 and no value, while the reply as a whole stays successful.
  Bytes TemplateAttributes(const TemplateDef& t, std::span<const uint8_t> data) {
    if (data.size() < 2) return MrReply(0x03, 0x13);
    size_t n = U16(data.data());
    if (data.size() < 2 + 2 * n) return MrReply(0x03, 0x13);
    Bytes out;
    W16(out, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; i++) {
      uint16_t a = U16(&data[2 + 2 * i]);
      W16(out, a);
      switch (a) {
        case 1: W16(out, 0), W16(out, t.handle); break;
        case 2: W16(out, 0), W16(out, static_cast<uint16_t>(t.members.size())); break;
        case 4: W16(out, 0), W32(out, t.DefinitionWords()); break;
        case 5: W16(out, 0), W32(out, t.size); break;
        default: W16(out, 0x14);
      }
    }
    return MrReply(0x03, 0, out);
  }

  // The request is a 4-byte offset and a 2-byte length. The reply is the definition bytes from
  // that offset up to that length, cut to the budget in 4-byte steps, with 0x06 only when the
  // budget cut the requested span. For Stats read from 0 with length 100 and budget 504, all 46
  // bytes come back with status 0.
  Bytes TemplateRead(const TemplateDef& t, std::span<const uint8_t> data, size_t budget) {
    if (data.size() < 6) return MrReply(0x4C, 0x13);
    Bytes def = t.Definition();
    uint32_t offset = U32(data.data());
    size_t want = U16(&data[4]);
    if (offset > def.size()) return MrReply(0x4C, 0x05);
    size_t end = std::min(def.size(), offset + want);
    size_t room = budget - 4;
    size_t take = std::min(end - offset, room & ~size_t{3});
    Bytes out(def.begin() + offset, def.begin() + static_cast<long>(offset + take));
    return MrReply(0x4C, offset + take < def.size() && take < end - offset ? 0x06 : 0x00, out);
  }

  // A fixed reply on the Identity path: the fields below, then the product name after its one-byte
  // length.
  Bytes Identity() {
    Bytes d;
    W16(d, 1);       // vendor
    W16(d, 0x0E);    // device type: programmable logic controller
    W16(d, 0x6C);    // product code
    d.push_back(33), d.push_back(11);
    W16(d, 0x0060);  // running
    W32(d, 0x00C0FFEE);
    std::string name = "Tallywick Test L85";
    d.push_back(static_cast<uint8_t>(name.size()));
    d.insert(d.end(), name.begin(), name.end());
    return MrReply(0x01, 0, d);
  }

  // The data is a count n, then n 16-bit offsets measured from the count to each embedded request;
  // each request runs to the next offset or the end. Each goes through Message with embedded set,
  // so a nested batch is refused, with the budget left after the header, the offset table and
  // earlier replies. The outer status is 0x1E when any embedded reply has a non-zero status.
  Bytes Batch(std::span<const uint8_t> data, size_t budget, int& batches) {
    if (data.size() < 2) return MrReply(0x0A, 0x13);
    size_t n = U16(data.data());
    if (n == 0 || data.size() < 2 + 2 * n) return MrReply(0x0A, 0x13);
    std::vector<Bytes> replies;
    // The 4-byte reply header plus a count and offset table the same size as the request's.
    size_t used = 4 + 2 + 2 * n;
    bool failed = false;
    for (size_t i = 0; i < n; i++) {
      size_t from = U16(&data[2 + 2 * i]);
      size_t to = i + 1 < n ? U16(&data[2 + 2 * (i + 1)]) : data.size();
      if (from > to || to > data.size()) return MrReply(0x0A, 0x04);
      size_t room = budget > used ? budget - used : 0;
      // The embedded budget is at least 4; an embedded reply larger than the room left is swapped
      // for a bare reply with 0x06 and no data.
      Bytes r = Message(data.subspan(from, to - from), std::max<size_t>(room, 4), batches, true);
      // r[0] & 0x7F recovers the request's service from the reply code.
      if (r.size() > room) r = MrReply(static_cast<uint8_t>(r[0] & 0x7F), 0x06);
      if (r[2] != 0) failed = true;
      used += r.size();
      replies.push_back(std::move(r));
    }
    Bytes out;
    W16(out, static_cast<uint16_t>(n));
    // Reply offsets are also measured from the count: with two replies the first starts at 2 + 2 *
    // 2 = 6.
    size_t offset = 2 + 2 * n;
    for (const Bytes& r : replies) {
      W16(out, static_cast<uint16_t>(offset));
      offset += r.size();
    }
    for (const Bytes& r : replies) out.insert(out.end(), r.begin(), r.end());
    return MrReply(0x0A, failed ? 0x1E : 0x00, out);
  }

  // One Message Router request and its reply within `budget` bytes.
  Bytes Message(std::span<const uint8_t> m, size_t budget, int& batches, bool embedded = false);

  bool multipleService = true;
  bool listing = true;
};

// Splits the request into service, path (m[1] counts 16-bit words) and data, then dispatches on
// the service. 0x4C reads a template's definition when the path addresses a listed template, and
// otherwise reads a tag like 0x52. 0x01 answers only on the Identity path. Unknown services get
// 0x08.
Bytes LogixServer::Impl::Message(std::span<const uint8_t> m, size_t budget, int& batches, bool embedded) {
  // With no full service and path size there is nothing to echo, so the reply uses service 0 (code
  // 0x80).
  if (m.size() < 2) return MrReply(0, 0x04);
  uint8_t service = m[0];
  size_t pathBytes = m[1] * 2u;
  // A path size running past the bytes sent is answered with 0x26.
  if (m.size() < 2 + pathBytes) return MrReply(service, 0x26);
  auto path = m.subspan(2, pathBytes);
  auto data = m.subspan(2 + pathBytes);
  const TemplateDef* t = TemplateAt(path);
  static const uint8_t kRouter[] = {0x20, 0x02, 0x24, 0x01};
  static const uint8_t kIdentity[] = {0x20, 0x01, 0x24, 0x01};
  switch (service) {
    case 0x4C:
      if (t) return TemplateRead(*t, data, budget);
      return Read(service, path, data, budget);
    case 0x52:
      return Read(service, path, data, budget);
    case 0x55:
      if (!listing) return MrReply(service, 0x08);
      return Listing(path, data, budget);
    case 0x03:
      if (t) return TemplateAttributes(*t, data);
      return MrReply(service, 0x05);
    case 0x01:
      if (std::equal(path.begin(), path.end(), std::begin(kIdentity), std::end(kIdentity))) return Identity();
      return MrReply(service, 0x08);
    // A batch counts toward batches only at the top level, even when multipleService is off and it
    // is then refused; it runs only on the Message Router path.
    case 0x0A:
      if (!embedded) batches++;
      if (!multipleService || embedded) return MrReply(service, 0x08);
      if (!std::equal(path.begin(), path.end(), std::begin(kRouter), std::end(kRouter))) return MrReply(service, 0x05);
      return Batch(data, budget, batches);
    default:
      return MrReply(service, 0x08);
  }
}

LogixServer::LogixServer(LogixServerOptions options) : options_(options), impl_(new Impl) {
  Impl& im = *impl_;
  im.multipleService = options.multipleService;
  im.listing = options.listing;
  // Rows are {id, name, size, handle, members of {name, info, type, offset}}. Each size must cover
  // what reads slice from the tag data; e.g. Line's 124 bytes end right after Part (36 + 88).
  im.templates[kStatsId] = {kStatsId, "Stats", 12, 0x1234, {{"Good", 0, 0xC4, 0}, {"Bad", 0, 0xC4, 4}, {"Rate", 0, 0xCA, 8}}};
  im.templates[kStringId] = {kStringId, "STRING", 88, 0x0FCE, {{"LEN", 0, 0xC4, 0}, {"DATA", 82, 0xC2, 4}}};
  // Running and Stopped are bits 0 and 1 of the byte at offset 0 that the hidden first member
  // spans; Temps holds four floats from offset 20.
  im.templates[kLineId] = {kLineId,
                           "Line",
                           124,
                           0x5A5A,
                           {{"ZZZZZZZZZZLine0", 0, 0xC2, 0},
                            {"Running", 0, 0xC1, 0},
                            {"Count", 0, 0xC4, 4},
                            {"Stats", 0, static_cast<uint16_t>(0x8000 | kStatsId), 8},
                            {"Temps", 4, 0xCA, 20},
                            {"Part", 0, static_cast<uint16_t>(0x8000 | kStringId), 36},
                            {"Stopped", 1, 0xC1, 0}}};
  // 2000 bytes, more than the 504-byte unconnected budget, so an unconnected read of it comes back
  // in parts.
  im.templates[kRecipeId] = {kRecipeId, "Recipe", 2000, 0x7777, {{"Data", 2000, 0xC2, 0}}};
  // Outer holds Mid, which holds Inner, all at offset 0 of Cell's 100 bytes: Cell.Mid.Inner.Name
  // reads "DEEP-1" and Cell.Mid.Inner.Deep.Good, at byte 88, reads 9.
  im.templates[kInnerId] = {kInnerId,
                            "Inner",
                            100,
                            0x4444,
                            {{"Name", 0, static_cast<uint16_t>(0x8000 | kStringId), 0},
                             {"Deep", 0, static_cast<uint16_t>(0x8000 | kStatsId), 88}}};
  im.templates[kMidId] = {kMidId, "Mid", 100, 0x5555, {{"Inner", 0, static_cast<uint16_t>(0x8000 | kInnerId), 0}}};
  im.templates[kOuterId] = {kOuterId, "Outer", 100, 0x6666, {{"Mid", 0, static_cast<uint16_t>(0x8000 | kMidId), 0}}};
  // A TIMER: a word whose top bits are EN, TT and DN, then PRE and ACC.
  im.templates[kTimerId] = {
      kTimerId, "TIMER", 12, kTimerId, {{"EN", 7, 0xC1, 3}, {"TT", 6, 0xC1, 3}, {"DN", 5, 0xC1, 3}, {"PRE", 0, 0xC4, 4},
                                         {"ACC", 0, 0xC4, 8}}, false};

  // The dimension count goes into type bits 13-14; data is the tag's raw value bytes, which reads
  // slice by offset.
  auto add = [&](std::vector<Stored>& scope, std::string name, uint16_t type, Bytes data,
                 std::vector<uint32_t> dims = {}) {
    LogixTagDef d;
    d.name = std::move(name);
    d.type = static_cast<uint16_t>(type | (dims.size() << 13));
    d.dims = std::move(dims);
    d.data = std::move(data);
    im.Add(scope, std::move(d));
  };
  // A STRING value as 88 bytes: a 4-byte length, the text, then zero fill; resize drops any text
  // beyond 84 bytes, though the length keeps the full count.
  auto str = [](const std::string& s) {
    Bytes b = Raw<int32_t>(static_cast<int32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    b.resize(88);
    return b;
  };
  auto& c = im.controller;
  add(c, "Line1_Running", 0xC1, {0xFF});
  add(c, "Sint", 0xC2, Raw<int8_t>(-5));
  add(c, "Int", 0xC3, Raw<int16_t>(-1234));
  add(c, "Dint", 0xC4, Raw<int32_t>(123456));
  add(c, "Lint", 0xC5, Raw<int64_t>(-9000000000LL));
  add(c, "Usint", 0xC6, Raw<uint8_t>(200));
  add(c, "Uint", 0xC7, Raw<uint16_t>(60000));
  add(c, "Udint", 0xC8, Raw<uint32_t>(4000000000U));
  add(c, "Ulint", 0xC9, Raw<uint64_t>(18000000000000000000ULL));
  add(c, "Real", 0xCA, Raw<float>(2.5f));
  add(c, "Lreal", 0xCB, Raw<double>(-0.125));
  add(c, "Flags", 0xD3, Raw<uint32_t>(0x80000081U));
  Bytes counts;
  for (int i = 0; i < 10; i++) {
    Bytes v = Raw<int32_t>(i * 10);
    counts.insert(counts.end(), v.begin(), v.end());
  }
  add(c, "Counts", 0xC4, counts, {10});
  Bytes grid;
  for (int i = 0; i < 12; i++) {
    Bytes v = Raw<int16_t>(static_cast<int16_t>(100 + i));
    grid.insert(grid.end(), v.begin(), v.end());
  }
  add(c, "Grid", 0xC3, grid, {4, 3});
  // Line1 follows the Line template: Running in bit 0 of byte 0, Count 42, Stats {40, 2, 1.5},
  // Temps 20 to 23 and Part "P-100".
  Bytes line(124, 0);
  line[0] = 0x01;  // Running
  auto put = [&](Bytes& b, size_t at, const Bytes& v) { std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at)); };
  put(line, 4, Raw<int32_t>(42));
  put(line, 8, Raw<int32_t>(40));
  put(line, 12, Raw<int32_t>(2));
  put(line, 16, Raw<float>(1.5f));
  for (int i = 0; i < 4; i++) put(line, 20 + 4 * static_cast<size_t>(i), Raw<float>(20.0f + static_cast<float>(i)));
  put(line, 36, str("P-100"));
  add(c, "Line1", 0x8000 | kLineId, line);
  add(c, "PartNo", 0x8000 | kStringId, str("AB-12"));
  add(c, "EmptyText", 0x8000 | kStringId, str(""));
  Bytes recipe(2000);
  for (size_t i = 0; i < recipe.size(); i++) recipe[i] = static_cast<uint8_t>(i * 7);
  add(c, "Recipe", 0x8000 | kRecipeId, recipe);
  Bytes timer(12, 0);
  timer[3] = 0x80 | 0x40;  // enabled and timing
  put(timer, 4, Raw<int32_t>(5000));
  put(timer, 8, Raw<int32_t>(1500));
  add(c, "Timer1", 0x8000 | kTimerId, timer);  // a system structure: listed, not expanded
  Bytes cell(100, 0);
  put(cell, 0, str("DEEP-1"));
  put(cell, 88, Raw<int32_t>(9));
  add(c, "Cell", 0x8000 | kOuterId, cell);
  // Added without add() to set externalAccessNone: Resolve answers it with 0x05 and Listing leaves
  // it out.
  LogixTagDef secret;
  secret.name = "Secret";
  secret.type = 0xC4;
  secret.data = Raw<int32_t>(7);
  secret.externalAccessNone = true;
  im.Add(c, secret);
  // Nothing here filters names with "__" or a colon, or the program entry itself; they are listed
  // and read like any controller tag.
  add(c, "__Hidden", 0xC4, Raw<int32_t>(0));
  add(c, "Map:Local", 0x1069, Bytes(4, 0));
  // Each extra tag holds 1000 + i at the next instance, so a large extraTags makes a listing span
  // several replies.
  for (int i = 0; i < options.extraTags; i++) add(c, "Extra" + std::to_string(i), 0xC4, Raw<int32_t>(1000 + i));
  for (const std::string& name : options.extraNames) add(c, name, 0xC4, Raw<int32_t>(0));
  add(c, "Program:MainProgram", 0x1068, Bytes(4, 0));
  // operator[] creates the program scope that paths and SetBytes reach as "Program:MainProgram",
  // e.g. "Program:MainProgram.Count" reads 77.
  auto& p = im.programs["MainProgram"];
  add(p, "Running", 0xC1, {0x00});
  add(p, "Count", 0xC4, Raw<int32_t>(77));
  add(p, "Speed", 0xCA, Raw<float>(12.25f));

  // SO_REUSEADDR lets a fixed port be bound again soon after an earlier server closed; port 0
  // takes a free one, which getsockname reads back into port_.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  int fds[2];
  // The destructor's write to stop_write_ makes poll in serve and in ReadAll return, so blocked
  // threads exit.
  if (::pipe2(fds, O_CLOEXEC) == 0) stop_read_ = fds[0], stop_write_ = fds[1];
  thread_ = std::thread([this] { serve(); });
  if (options_.moveEveryMs > 0) mover_ = std::thread([this] { move(); });
}

// Each moveEveryMs period, until the destructor sets stopping_, Dint goes up by one from 123456
// and Real steps through 2.5 + 0.25 * (step % 39), starting at 2.75, reaching 12.0 at step 38 and
// 2.5 at step 39.
void LogixServer::move() {
  const auto every = std::chrono::milliseconds(options_.moveEveryMs);
  int32_t count = 123456;
  for (int step = 1;; step++) {
    {
      std::unique_lock lock(moveMu_);
      // With its predicate, wait_for returns true as soon as stopping_ is set and notified, so
      // shutdown never waits out a full period.
      if (moveStop_.wait_for(lock, every, [this] { return stopping_; })) return;
    }
    SetDint("Dint", ++count);
    // A sawtooth between 2.5 and 12 in quarter steps: every value is exact
    // in a REAL, so the shown text is predictable.
    SetBytes("Real", Raw<float>(2.5f + 0.25f * static_cast<float>(step % 39)));
  }
}

// The order matters: the mover stops first because it writes Impl through SetBytes; the pipe byte
// ends the accept loop so no connection thread is added later; shutting down the sockets, with the
// pipe left readable, ends every connection loop; only after all are joined are the descriptors
// closed and impl_ deleted.
LogixServer::~LogixServer() {
  {
    std::lock_guard lock(moveMu_);
    stopping_ = true;
  }
  moveStop_.notify_all();
  if (mover_.joinable()) mover_.join();
  (void)::write(stop_write_, "x", 1);
  thread_.join();
  DropConnections();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(stop_read_);
  ::close(stop_write_);
  delete impl_;
}

std::string LogixServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

// A "Program:Name.Tag" name sets a tag in that program's scope, any other name a controller tag;
// an unknown tag changes nothing, and an unknown program gets an empty scope created. Reads check
// against the new data's size, so a shorter value narrows what they can reach.
void LogixServer::SetBytes(const std::string& name, std::vector<uint8_t> data) {
  std::lock_guard lock(mu_);
  Stored* s = nullptr;
  if (name.rfind("Program:", 0) == 0) {
    size_t dot = name.find('.');
    auto& scope = impl_->programs[name.substr(8, dot - 8)];
    s = impl_->Find(scope, name.substr(dot + 1));
  } else {
    s = impl_->Find(impl_->controller, name);
  }
  if (s) s->def.data = std::move(data);
}

void LogixServer::SetDint(const std::string& name, int32_t v) { SetBytes(name, Raw<int32_t>(v)); }

// While set, connection loops still read every packet but send nothing back.
void LogixServer::SetSilent(bool silent) { silent_ = silent; }

// shutdown rather than close: each connection loop closes its own descriptor, and after shutdown
// its pending recv returns 0.
void LogixServer::DropConnections() {
  std::lock_guard lock(mu_);
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

// Accepts until the stop pipe is readable, retrying when poll or accept fails. With oneClient a
// connection is served on this thread, so the next accept waits for it to end; otherwise each
// connection gets a thread kept in threads_ for the destructor to join.
void LogixServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    {
      std::lock_guard lock(mu_);
      // Registered before serving so DropConnections can reach it.
      open_fds_.push_back(fd);
    }
    if (options_.oneClient) {
      serveConnection(fd);
    } else {
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, fd] { serveConnection(fd); });
    }
  }
}

namespace {

// Fills `buf` from `fd`, giving up when the stop pipe is readable.
bool ReadAll(int fd, int stop, uint8_t* buf, size_t n) {
  // recv returning 0 or an error also fails, so a partial packet is never used.
  size_t got = 0;
  while (got < n) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return false;
    if (fds[1].revents) return false;
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// Per-connection state: the session from this connection's registration, and the ids and size from
// its latest Forward Open. Each reply echoes the request's 24-byte header with a new length and
// status, plus the new session after a registration.
void LogixServer::serveConnection(int fd) {
  uint32_t session = 0;
  uint32_t myId = 0, theirId = 0;  // O->T (ours), T->O (the client's)
  size_t connSize = 0;
  while (true) {
    uint8_t h[24];
    if (!ReadAll(fd, stop_read_, h, 24)) break;
    size_t len = U16(&h[2]);
    Bytes body(len);
    if (len && !ReadAll(fd, stop_read_, body.data(), len)) break;
    // Silent mode still consumes the whole packet, so the next header is read from the right
    // place.
    if (silent_) continue;
    uint16_t cmd = U16(h);
    Bytes reply;
    uint32_t status = 0;
    if (cmd == 0x0065) {
      // Session handles start at 0x1000 and count up across all connections, so no two connections
      // share one.
      session = 0x1000 + static_cast<uint32_t>(sessions_.fetch_add(1));
      reply = {0x01, 0x00, 0x00, 0x00};
    } else if (cmd == 0x0066) {
      break;
    } else if (cmd == 0x006F || cmd == 0x0070) {
      if (U32(&h[4]) != session || session == 0) {
        status = 0x64;  // invalid session handle
      } else if (body.size() < 8) {
        status = 0x65;
      } else {
        // Items: address, then data.
        size_t at = 8, count = U16(&body[6]);
        std::vector<std::pair<uint16_t, Bytes>> items;
        // Parsing stops at the first item whose length runs past the body; a count larger than the
        // items present just yields fewer items.
        for (size_t i = 0; i < count && at + 4 <= body.size(); i++) {
          uint16_t type = U16(&body[at]);
          size_t n = U16(&body[at + 2]);
          if (at + 4 + n > body.size()) break;
          items.push_back({type, Bytes(body.begin() + static_cast<long>(at + 4), body.begin() + static_cast<long>(at + 4 + n))});
          at += 4 + n;
        }
        int batches = 0;
        // An unconnected request needs exactly two items, the second an 0x00B2 item holding the
        // Message Router request.
        if (cmd == 0x006F && items.size() == 2 && items[1].first == 0x00B2) {
          const Bytes& m = items[1].second;
          Bytes mr;
          // Connection Manager requests are recognized by a 2-word path starting with class
          // segment 20 06.
          bool connectionManager = m.size() >= 6 && m[1] == 2 && m[2] == 0x20 && m[3] == 0x06;
          if (connectionManager && (m[0] == 0x54 || m[0] == 0x5B)) {
            bool large = m[0] == 0x5B;
            const uint8_t* d = m.data() + 6;
            size_t dlen = m.size() - 6;
            // The fixed fields plus the first route word: pathAt + 2, i.e. 42 bytes for the large
            // form and 38 for the classic one.
            size_t need = large ? 42 : 38;
            if (large && !options_.largeForwardOpen) {
              mr = MrReply(m[0], 0x08);
            } else if (dlen < need) {
              mr = MrReply(m[0], 0x13);
            } else {
              // Sizes are read as in the scripted server; e.g. large parameters 0x42000FA0 ask for
              // 0x0FA0 = 4000 bytes.
              uint32_t params = large ? U32(d + 26) : U16(d + 26);
              size_t size = large ? (params & 0xFFFF) : (params & 0x1FF);
              size_t pathAt = large ? 40 : 36;
              size_t words = d[pathAt - 1];
              const uint8_t* route = d + pathAt;
              // The route path size must fit the data and the route start with 0x01 followed by
              // the configured slot.
              bool slotOK = words * 2 + pathAt <= dlen && words >= 1 && route[0] == 0x01 &&
                            route[1] == options_.slot;
              if (!slotOK) {
                mr = options_.wrongSlotNotSupported ? MrReply(m[0], 0x08) : MrReply(m[0], 0x01, {}, {0x0315});
              } else if (size > options_.maxConnectionSize || size < 20) {
                Bytes extra;
                mr = MrReply(m[0], 0x01, extra, {0x0109, options_.maxConnectionSize});
              } else {
                // theirId addresses this connection's answers; myId counts up from 0x7700
                // separately for each form across all connections; connSize becomes the connected
                // reply budget, and granted_ holds the latest grant.
                theirId = U32(d + 6);
                myId = 0x7700 + static_cast<uint32_t>(large ? largeOpens_.fetch_add(1) : classicOpens_.fetch_add(1));
                connSize = size;
                granted_ = static_cast<int>(size);
                Bytes out;
                W32(out, myId);
                W32(out, theirId);
                out.insert(out.end(), d + 10, d + 18);  // serial, vendor, originator serial
                W32(out, 2000000);
                W32(out, 2000000);
                out.push_back(0), out.push_back(0);
                mr = MrReply(m[0], 0, out);
              }
            }
          } else if (connectionManager && m[0] == 0x4E) {
            // Forward Close always succeeds: it echoes the request's bytes 8-15 when present and
            // clears myId, so later SendUnitData on this connection gets status 0x03.
            closes_++;
            Bytes out;
            if (m.size() >= 14) out.insert(out.end(), m.begin() + 8, m.begin() + 16);
            out.push_back(0), out.push_back(0);
            mr = MrReply(m[0], 0, out);
            myId = 0;
          } else {
            // Other unconnected requests get the 504-byte budget; their batch count is not added
            // to batches_.
            std::lock_guard lock(mu_);
            mr = impl_->Message(m, kUnconnectedSize, batches);
          }
          // Six zero bytes, two items: an empty item (type 0, length 0), then the 0x00B2 item with
          // the reply.
          reply = {0, 0, 0, 0, 0, 0};
          W16(reply, 2);
          W16(reply, 0), W16(reply, 0);
          W16(reply, 0x00B2), W16(reply, static_cast<uint32_t>(mr.size()));
          reply.insert(reply.end(), mr.begin(), mr.end());
        } else if (cmd == 0x0070 && items.size() == 2 && items[0].first == 0x00A1 && items[0].second.size() == 4 &&
                   items[1].first == 0x00B1 && items[1].second.size() >= 2 && myId != 0 &&
                   U32(items[0].second.data()) == myId) {
          // Only a SendUnitData addressed to this connection's current O->T id gets here; any
          // other packet shape gets status 0x03.
          const Bytes& m = items[1].second;
          requests_++;
          Bytes mr;
          {
            std::lock_guard lock(mu_);
            // The first 2 data bytes are the sequence count; the reply budget is the granted size
            // less those 2, e.g. 502 for a 504-byte connection.
            mr = impl_->Message(std::span(m).subspan(2), connSize - 2, batches);
          }
          batches_ += batches;
          reply = {0, 0, 0, 0, 0, 0};
          W16(reply, 2);
          W16(reply, 0x00A1), W16(reply, 4), W32(reply, theirId);
          W16(reply, 0x00B1), W16(reply, static_cast<uint32_t>(mr.size() + 2));
          // The answer carries the client's T->O id and echoes the sequence count ahead of the
          // reply.
          reply.push_back(m[0]), reply.push_back(m[1]);
          reply.insert(reply.end(), mr.begin(), mr.end());
        } else {
          status = 0x03;  // incorrect data
        }
      }
    } else {
      status = 0x01;  // unsupported command
    }
    Bytes out(h, h + 24);
    // The length field is rewritten for the reply's data; command and sender context stay as the
    // client sent them.
    out[2] = static_cast<uint8_t>(reply.size()), out[3] = static_cast<uint8_t>(reply.size() >> 8);
    if (cmd == 0x0065) std::memcpy(&out[4], &session, 4);
    std::memcpy(&out[8], &status, 4);
    out.insert(out.end(), reply.begin(), reply.end());
    // A short or failed send ends the connection; MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
  }
  // Removed from open_fds_ before closing, so DropConnections never shuts down a descriptor number
  // that a later accept reused.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace tallywick::testsupport
