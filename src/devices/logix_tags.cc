/*
 * Builds a controller's tag list. listTags connects and asks for the controller-scope symbols,
 * then asks for the symbols of each program found among them, and turns every symbol into a
 * LogixTag. Through members it descends into structure members down to kMaxDepth. The list stops
 * growing at kMaxLogixTags and is sorted by name without regard to case. LogixTagList keeps the
 * last successful listing behind two mutexes: listMu lets one listing run at a time, and cacheMu
 * guards only the kept copy, so Cached never waits for a listing.
 */
#include "devices/logix_tags.h"

#include <algorithm>
#include <cstring>

#include "core/format.h"

namespace tallywick {
namespace {

// The deepest member level members descends to: listTags starts members at depth 1, so member
// levels 1, 2 and 3 are listed.
constexpr int kMaxDepth = 3;
// A symbol type with either bit set is not an elementary value; tagType calls it "structure" when
// its template has no name.
constexpr uint16_t kStructOrSystem = cip::kStructFlag | cip::kSystemFlag;

// Lowers byte by byte; the unsigned cast keeps tolower defined for bytes above 0x7F.
std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool EqualFold(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// True for names starting with "program:" in any case, e.g. "PROGRAM:Main.Count".
bool ProgramScoped(const std::string& name) { return name.size() >= 8 && Lower(name.substr(0, 8)) == "program:"; }

}  // namespace

std::string cipName(uint8_t code) {
  switch (code) {
    case 0xC1: return "BOOL";
    case 0xC2: return "SINT";
    case 0xC3: return "INT";
    case 0xC4: return "DINT";
    case 0xC5: return "LINT";
    case 0xC6: return "USINT";
    case 0xC7: return "UINT";
    case 0xC8: return "UDINT";
    case 0xC9: return "ULINT";
    case 0xCA: return "REAL";
    case 0xCB: return "LREAL";
    case 0xD1: return "BYTE";
    case 0xD2: return "WORD";
    case 0xD3: return "DWORD";
    case 0xD4: return "LWORD";
    case 0xA0: return "Struct";
    default: return "Unknown";
  }
}

// Matches a template named exactly STRING, or any two-member template whose members are LEN then
// DATA in any case; member types are not checked.
bool stringType(const cip::Template& t) {
  if (t.name == "STRING") return true;
  return t.members.size() == 2 && EqualFold(t.members[0].name, "LEN") && EqualFold(t.members[1].name, "DATA");
}

// A template's name wins over the type code. With neither a template name nor a struct or system
// bit, the low byte names the elementary type. Dimensions are joined by commas: a DINT with dims
// {4,3} gives "DINT[4,3]".
std::string tagType(const cip::Symbol& s) {
  std::string out;
  if (s.tmpl && !s.tmpl->name.empty()) {
    out = s.tmpl->name;
  } else if (s.type & kStructOrSystem) {
    out = "structure";
  } else {
    out = cipName(static_cast<uint8_t>(s.type & 0xFF));
  }
  if (!s.dims.empty()) {
    out += "[";
    for (size_t i = 0; i < s.dims.size(); i++) out += (i ? "," : "") + std::to_string(s.dims[i]);
    out += "]";
  }
  return out;
}

void members(const std::string& prefix, const cip::Template* t, int depth, std::vector<LogixTag>& out) {
  if (!t || depth > kMaxDepth) return;
  for (const cip::Member& m : t->members) {
    if (out.size() >= kMaxLogixTags) return;
    if (m.name.empty() || m.name.rfind("ZZZZZZZZZZ", 0) == 0 || m.name.rfind("__", 0) == 0) continue;
    LogixTag e;
    e.Name = prefix + "." + m.name;
    // A member with the system flag counts as elementary here, so its type comes from its low byte
    // and it is never descended into.
    const bool isStruct = (m.type & cip::kStructFlag) && !(m.type & cip::kSystemFlag);
    bool isString = false;
    if (isStruct) {
      e.Type = m.tmpl && !m.tmpl->name.empty() ? m.tmpl->name : "structure";
      isString = m.tmpl && stringType(*m.tmpl);
    } else {
      e.Type = cipName(static_cast<uint8_t>(m.type & 0xFF));
    }
    // A BOOL member's field is its bit number, never an array size. Only an
    // elementary member can be one: a template instance may end in 0xC1 too.
    const bool isBool = !isStruct && (m.type & 0xFF) == cip::kTypeBool;
    // For any other member, info is its array length: info 10 on a REAL member gives "REAL[10]"
    // and Value false.
    const bool isArray = m.info != 0 && !isBool;
    if (isArray) e.Type += "[" + std::to_string(m.info) + "]";
    // Only single elementary values and strings that are not arrays read as one value.
    e.Value = !isArray && (isString || !isStruct);
    out.push_back(e);
    if (out.size() >= kMaxLogixTags) return;
    // Recurses only into plain structures; arrays and strings are listed but not expanded, and the
    // check above returns before recursing once out is full.
    if (isStruct && !isArray && !isString) members(e.Name, m.tmpl.get(), depth + 1, out);
  }
}

Result<std::vector<LogixTag>> listTags(const Context& ctx, const Connection& c, const LogixRoundOptions& options) {
  auto dialed = dialLogix(ctx, c, options);
  if (!dialed.ok()) return dialed.error();
  std::unique_ptr<cip::Client> client = std::move(*dialed);
  // Disconnects on every return below, the error returns included; it is declared after client, so
  // it runs while client still owns the object.
  struct Closer {
    cip::Client* c;
    ~Closer() { disconnect(c); }
  } closer{client.get()};

  // An empty program name asks for the controller-scope symbols.
  auto controller = client->ListSymbols(ctx, "");
  if (!controller.ok()) return Errorf("the controller didn't list its tags: %v", controller.error());
  std::vector<cip::Symbol> known;
  std::vector<std::string> programs;
  for (cip::Symbol& s : *controller) {
    // A "Program:<name>" symbol with no dot stands for a program, and only its name after the
    // 8-character prefix is kept; a name of exactly "Program:" stays a tag.
    if (s.name.size() > 8 && ProgramScoped(s.name) && s.name.find('.') == std::string::npos) {
      programs.push_back(s.name.substr(8));
    } else {
      known.push_back(std::move(s));
    }
  }
  for (const std::string& p : programs) {
    auto tags = client->ListSymbols(ctx, p);
    // One program that fails to list fails the whole listing; nothing partial is returned.
    if (!tags.ok()) return Errorf("the controller didn't list program %s's tags: %v", p, tags.error());
    for (cip::Symbol& s : *tags) known.push_back(std::move(s));
  }

  std::vector<LogixTag> out;
  for (const cip::Symbol& s : known) {
    // Stops adding top-level tags once full, because members may already have filled the list.
    if (out.size() >= kMaxLogixTags) break;
    LogixTag e;
    e.Name = s.name;
    // Rewrites the prefix's case as "Program:", so names read the same whatever case the
    // controller sent.
    if (ProgramScoped(e.Name)) e.Name.replace(0, 8, "Program:");
    e.Type = tagType(s);
    const bool isString = e.Type == "STRING" || (s.tmpl && stringType(*s.tmpl));
    e.Value = s.dims.empty() && (isString || !(s.type & kStructOrSystem));
    out.push_back(e);
    // Only non-array structures that are not strings are expanded; a scalar string has Value set
    // and is skipped.
    if (s.dims.empty() && !e.Value) members(e.Name, s.tmpl.get(), 1, out);
  }
  if (out.size() > kMaxLogixTags) out.resize(kMaxLogixTags);
  // The stable sort keeps listing order among names that differ only in case.
  std::stable_sort(out.begin(), out.end(),
                   [](const LogixTag& a, const LogixTag& b) { return Lower(a.Name) < Lower(b.Name); });
  return out;
}

// With no lister given, listings use listTags with default options.
LogixTagList::LogixTagList(Connection c, ListTags list)
    : conn_(std::move(c)),
      list_(list ? std::move(list) : ListTags([](const Context& ctx, const Connection& c) { return listTags(ctx, c); })) {}

// Holding listMu across the listing makes concurrent callers wait; unless they reload, they then
// return the list the first caller stored.
Result<std::vector<LogixTag>> LogixTagList::Tags(const Context& ctx, bool reload) {
  std::lock_guard lock(listMu);
  if (!reload) {
    if (auto kept = Cached()) return std::move(*kept);
  }
  // Each listing is bounded to 60 seconds.
  auto fresh = list_(ctx.WithTimeout(std::chrono::seconds(60)), conn_);
  // A failed listing leaves the kept list as it was.
  if (!fresh.ok()) return fresh.error();
  std::lock_guard cache(cacheMu);
  tags = *fresh;
  return fresh;
}

std::optional<std::vector<LogixTag>> LogixTagList::Cached() const {
  std::lock_guard lock(cacheMu);
  return tags;
}

// Compares case-insensitively with entries whose type ends in ']': "counts" matches a listed
// "Counts" of type DINT[10]. "Counts[2]" matches nothing, since elements are never listed as
// entries.
bool namesArray(const std::vector<LogixTag>& tags, std::string_view name) {
  const std::string want = Lower(std::string(name));
  for (const LogixTag& t : tags) {
    if (t.Type.ends_with(']') && Lower(t.Name) == want) return true;
  }
  return false;
}

}  // namespace tallywick
