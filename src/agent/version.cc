/*
 * Parses "N.N.N" or "N.N.N-PRE" into a Version and orders versions. The three core numbers compare
 * first. A release ranks above its own pre-releases. Pre-release pieces compare pairwise with
 * comparePart, and when all shared pieces tie, the longer list ranks higher. Invalid text gives
 * nullopt from both functions.
 */
#include "agent/version.h"

#include <cctype>
#include <charconv>

namespace tallywick {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ParseNumber(std::string_view s, uint64_t& out) {
  // Also rejects an empty piece and any sign, which from_chars alone would not catch.
  if (!AllDigits(s)) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // A value too large for uint64 fails through ec.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Keeps empty parts: "1..2" splits into "1", "", "2", and the empty part then fails ParseNumber.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    parts.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return parts;
    start = i + 1;
  }
}

// Pre-release pieces: numeric ones compare as numbers and sort before the
// others; the others compare as bytes.
int comparePart(std::string_view a, std::string_view b) {
  uint64_t na, nb;
  bool a_num = ParseNumber(a, na), b_num = ParseNumber(b, nb);
  if (a_num && b_num) return na < nb ? -1 : na > nb ? 1 : 0;
  // A number ranks below text: "2" against "alpha" gives -1.
  if (a_num != b_num) return a_num ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionLength) return std::nullopt;
  std::string_view core = text, pre;
  // Only the first dash splits; later dashes belong to the pre-release.
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    // "1.2.3-" is rejected.
    if (pre.empty()) return std::nullopt;
    for (char c : pre) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return std::nullopt;
    }
  }
  auto nums = Split(core, '.');
  Version v;
  if (nums.size() != 3 || !ParseNumber(nums[0], v.major) || !ParseNumber(nums[1], v.minor) ||
      !ParseNumber(nums[2], v.patch)) {
    return std::nullopt;
  }
  if (!pre.empty()) {
    // Empty pieces, as in "rc..1", are kept and compare as text.
    for (auto p : Split(pre, '.')) v.pre.emplace_back(p);
  }
  return v;
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto va = parseVersion(a), vb = parseVersion(b);
  if (!va || !vb) return std::nullopt;
  const uint64_t xa[] = {va->major, va->minor, va->patch}, xb[] = {vb->major, vb->minor, vb->patch};
  for (int i = 0; i < 3; i++) {
    if (xa[i] != xb[i]) return xa[i] < xb[i] ? -1 : 1;
  }
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() && vb->pre.empty()) return 0;
    // 1.0.0 against 1.0.0-rc.1 gives 1.
    return va->pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < va->pre.size() && i < vb->pre.size(); i++) {
    if (int c = comparePart(va->pre[i], vb->pre[i])) return c;
  }
  if (va->pre.size() == vb->pre.size()) return 0;
  // "rc" against "rc.1" gives -1.
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

}  // namespace tallywick
