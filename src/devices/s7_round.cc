#include "devices/s7_round.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/format.h"
#include "devices/s7_read.h"
#include "devices/s7_address.h"

namespace tallywick {
namespace {

// The longest text an S7 STRING holds.
constexpr int kMaxStringChars = 254;

using Addresses = std::vector<std::pair<std::string, s7Addr>>;  // canonical text, address

// Each valid address once, in the order the points and then the watches
// name them. A text that is not an address is left out: its point was
// refused when it was saved, or a page is still being typed into.
Addresses Gather(const RoundInput& in) {
  Addresses out;
  std::set<std::string> seen;
  auto add = [&](const std::string& text) {
    auto a = parseS7(text);
    if (!a.ok()) return;
    std::string key = a->String();
    if (seen.insert(key).second) out.emplace_back(std::move(key), std::move(*a));
  };
  for (const Point& p : in.points) add(p.Node);
  for (const Watch& w : in.watches) {
    for (const std::string& n : w.Nodes) add(n);
  }
  return out;
}

class S7Round : public Round {
 public:
  S7Round(const Connection& c, const S7RoundOptions& o)
      : conn_(c), options_(o), client_(c.address(), static_cast<int>(c.Rack), static_cast<int>(c.Slot)) {
    client_.Timeout = o.exchangeTimeout;
    client_.dial = o.dial;
  }

  Error read(const Context& ctx, const RoundInput& in, RoundData& out) override {
    if (in.version != gathered_ || in.version == 0) {
      addresses_ = Gather(in);
      gathered_ = in.version;
    }
    // A watch without addresses still connects: the page shows whether the
    // PLC answers before anything is typed.
    if (addresses_.empty() && in.watches.empty()) {
      close();
      return {};
    }
    const bool had = client_.Connected();
    Error err = readAll(ctx, out);
    // The session may have gone stale while idle; a new one decides. One
    // opened in this very round is not tried again.
    if (err && had && !ctx.Done()) {
      out.nodes.clear();
      err = readAll(ctx, out);
    }
    if (err) out.nodes.clear();
    return err;
  }

  void close() override { client_.Close(); }

 private:
  Error readAll(const Context& ctx, RoundData& out) {
    if (!client_.Connected()) {
      if (Error e = client_.Connect(ctx.WithTimeout(options_.connectLimit))) {
        client_.Close();
        return s7ConnError(e, conn_);
      }
    }
    std::vector<s7::ReadItem> items;
    items.reserve(addresses_.size());
    for (const auto& [key, a] : addresses_) items.push_back(a.item());

    std::vector<s7::ItemResult> results;
    results.reserve(items.size());
    for (const auto& batch : s7Batches(items, client_.PduLength())) {
      auto got = client_.ReadMulti(ctx, batch);
      if (!got.ok()) {
        client_.Close();
        return s7ReadError(got.error());
      }
      for (auto& r : *got) results.push_back(std::move(r));
    }

    for (size_t i = 0; i < addresses_.size(); i++) {
      const auto& [key, a] = addresses_[i];
      const s7::ItemResult& r = results[i];
      if (r.code != s7::kItemOK) {
        Value v;
        v.Err = s7Refused(r);
        v.Type = a.Type.Name;
        out.nodes[key] = std::move(v);
      } else if (a.Type.Name == "STRING") {
        out.nodes[key] = readString(ctx, a, r.data);
      } else {
        out.nodes[key] = s7Value(a, r.data);
      }
    }
    return {};
  }

  // A string's header gives its lengths; its characters take a second read.
  Value readString(const Context& ctx, const s7Addr& a, const std::vector<uint8_t>& header) {
    Value v;
    v.Type = "STRING";
    v.Err = "text, not a number";
    if (header.size() < 2) return v;
    const int count = std::min({int{header[0]}, int{header[1]}, kMaxStringChars});
    if (count == 0) return v;
    auto text = client_.ReadArea(ctx, a.Area, static_cast<uint16_t>(a.DB), a.Byte + 2, count);
    if (!text.ok()) {
      v.Err = "can't read its text (" + text.error().text() + ")";
      return v;
    }
    v.Text = s7Text(*text);
    return v;
  }

  const Connection conn_;
  const S7RoundOptions options_;
  s7::Client client_;
  Addresses addresses_;
  uint64_t gathered_ = 0;
};

}  // namespace

std::unique_ptr<Round> newS7Round(const Connection& c, const S7RoundOptions& options) {
  return std::make_unique<S7Round>(c, options);
}

}  // namespace tallywick
