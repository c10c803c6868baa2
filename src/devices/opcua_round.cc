#include "devices/opcua_round.h"

#include <mutex>
#include <set>

#include "devices/opcua_errors.h"
#include "devices/opcua_read.h"

namespace tallywick {
namespace {

class OpcuaRound : public Round {
 public:
  OpcuaRound(const Connection& c, const OpcuaRoundOptions& o) : conn_(c), options_(o) {}
  ~OpcuaRound() override { close(); }

  Error read(const Context& ctx, const RoundInput& in, RoundData& out) override {
    // Node ids are compared exactly: ns=2;s=A and ns=2;s=a are two nodes.
    std::vector<std::string> ids;
    std::set<std::string> seen;
    auto gather = [&](const std::string& n) {
      if (!n.empty() && seen.insert(n).second) ids.push_back(n);
    };
    for (const Point& p : in.points) gather(p.Node);
    for (const Watch& w : in.watches) {
      for (const std::string& n : w.Nodes) gather(n);
    }
    // A watch without names still connects, so a page can browse.
    if (ids.empty() && in.watches.empty()) {
      close();
      return {};
    }
    Error err;
    std::shared_ptr<opcua::Client> client = current();
    if (!client) {
      auto dialed = dialOPC(ctx, options_.ident, conn_, options_);
      if (dialed.ok()) {
        client = *dialed;
        std::lock_guard lock(mu);
        opc_ = client;
      } else {
        err = dialed.error();
      }
    }
    if (client && !ids.empty()) {
      if (Error e = readNodes(ctx, *client, ids, out.nodes, options_.readLimit)) {
        err = explain(e, conn_);
        close();  // the next round opens a new session
      }
    }
    if (err) {
      // A round that failed has no values, not some of them.
      out.nodes.clear();
      if (const TrustDetail* t = err.As<TrustDetail>())
        out.pending = std::make_shared<const ServerCert>(t->cert);
      if (const OpcErrorDetail* o = err.As<OpcErrorDetail>()) out.rejected = o->rejected;
    }
    return err;
  }

  void close() override {
    std::shared_ptr<opcua::Client> client;
    {
      std::lock_guard lock(mu);
      client.swap(opc_);
    }
    // A browse still holding the client ends with the client's error.
    if (client) (void)client->Close(Context::Background().WithTimeout(options_.closeLimit));
  }

  Result<BrowseList> browse(const Context& ctx, const std::string& node,
                            const std::string& notConnected) override {
    std::shared_ptr<opcua::Client> client = current();
    if (!client) return Error::New(notConnected);
    // Not the page's context: a page that goes away mid-browse would cut the
    // exchange off, and with it the session the rounds read on. The browse
    // has its own time limit.
    (void)ctx;
    return browseNode(Context::Background(), *client, node, conn_, options_.browseLimit);
  }

 private:
  std::shared_ptr<opcua::Client> current() {
    std::lock_guard lock(mu);
    return opc_;
  }

  const Connection conn_;
  const OpcuaRoundOptions options_;
  // Guards opc_ alone; exchanges with the server happen outside it, so a
  // browse and a round may use the session at once.
  std::mutex mu;
  std::shared_ptr<opcua::Client> opc_;
};

}  // namespace

std::unique_ptr<Round> newOpcuaRound(const Connection& c, const OpcuaRoundOptions& options) {
  return std::make_unique<OpcuaRound>(c, options);
}

}  // namespace tallywick
