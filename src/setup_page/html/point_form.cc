#include "setup_page/html/point_form.h"

#include <charconv>
#include <cmath>

#include "core/format.h"
#include "core/text.h"
#include "sources/connection_type.h"
#include "sources/vocabulary.h"

namespace tallywick {

namespace {

// The address that a 5- or 6-digit classic register number typed for its
// own area stands for (40011 for holding register 10), when it is one.
// Register lists print those numbers, and taken as an address 40011 would
// read a register 40001 places further on.
std::optional<int64_t> classicAddress(const Area& area, std::string_view typed) {
  const AreaKind* kind = areaKind(area.value);
  if (!kind || (typed.size() != 5 && typed.size() != 6)) return std::nullopt;
  for (char c : typed) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto n = decimalInteger(typed);
  if (!n) return std::nullopt;
  const int64_t base = typed.size() == 5 ? kind->classicBase / 10 : kind->classicBase;
  const int64_t address = *n - base - 1;
  const int64_t last = typed.size() == 5 ? 9998 : 65535;
  if (address < 0 || address > last) return std::nullopt;
  return address;
}

}  // namespace

bool pointForm::empty() const { return TrimSpace(Addr).empty() && TrimSpace(Node).empty(); }

Result<Point> pointForm::point(std::string_view kind) const {
  Point p;
  if (named(kind)) {
    p.Node = std::string(TrimSpace(Node));
  } else {
    const std::string_view addr = TrimSpace(Addr);
    if (addr.empty()) return Error::New("give the address");
    auto offset = decimalInteger(addr);
    if (!offset) return Errorf("%q is not an address; addresses count from 0", Addr);
    p.Area = Area;
    if (auto meant = classicAddress(p.Area, addr)) {
      const AreaKind* kind = areaKind(p.Area.value);
      return Errorf("%s is the number of %s %d, and addresses count from 0: did you mean %d?", addr,
                    AsciiLower(kind->label), *meant, *meant);
    }
    p.Offset = *offset;
    p.Type = p.Area.bits() ? std::string("bool") : Type;
    p.LowFirst = Low && p.Type.words() > 1;
  }
  if (Error e = p.validate(kind)) return e;
  if (const ConnectionType* t = connectionType(kind); t && t->canonical) p.Node = t->canonical(p.Node);
  return p;
}

pointForm formFromPoint(const std::optional<Point>& p) {
  pointForm f{.Area = "holding", .Type = "uint32"};
  if (!p) return f;
  if (!p->Node.empty()) {
    f.Node = p->Node;
    return f;
  }
  f.Area = p->Area.value;
  f.Addr = std::to_string(p->Offset);
  f.Type = p->Type.value;
  f.Low = p->LowFirst;
  return f;
}

pointForm readPointForm(const Values& posted, const std::string& prefix) {
  pointForm f;
  f.Area = posted.Get(prefix + ".area");
  f.Addr = posted.Get(prefix + ".addr");
  f.Type = posted.Get(prefix + ".type");
  f.Low = !posted.Get(prefix + ".low").empty();
  f.Node = posted.Get(prefix + ".node");
  return f;
}

namespace {

// Every number field reads a sign the same way: at most one, "+" or "-",
// right before the digits. "+-502" is no number.
std::string_view WithoutPlus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

}  // namespace

Result<double> number(std::string_view text, double default_value) {
  text = TrimSpace(text);
  if (text.empty()) return default_value;
  text = WithoutPlus(text);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Infinities and NaN cannot be sent: JSON has no words for them.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return Error::New("not a number");
  }
  return v;
}

std::optional<int64_t> decimalInteger(std::string_view text) {
  text = WithoutPlus(TrimSpace(text));
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace tallywick
