// An OPC UA client over opc.tcp: endpoints, one session on one secure
// channel, reads, browsing and closing. Every call takes its deadline from
// the caller's context; exchanges from several threads take turns.
// Failures that carry an OPC UA status code have it as a StatusDetail.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "protocols/opcua/channel.h"
#include "protocols/opcua/channel_crypto.h"
#include "protocols/opcua/encoding.h"
#include "protocols/opcua/messages.h"

namespace tallywick::opcua {

// Asks the server at `endpointUrl` for its endpoints over a channel without
// security, which is closed again.
Result<std::vector<EndpointDescription>> GetEndpoints(const Context& ctx, const std::string& endpointUrl,
                                                      Duration dialTimeout = std::chrono::seconds(5),
                                                      DialFn dial = DialTCP);

struct ClientSettings {
  std::string endpointUrl;
  Duration dialTimeout = std::chrono::seconds(5);
  Duration requestTimeout = std::chrono::seconds(5);
  double sessionTimeoutMs = 600'000;
  std::string sessionName = "Corvanta Agent";
  std::string applicationName = "Corvanta Agent";
  std::string applicationUri;  // a secured endpoint wants the one in our certificate
  Credentials credentials;     // used only with security
  // The user: anonymous when `user` is empty.
  std::string user;
  std::string password;
  // The chosen endpoint's security and the server's certificate (DER).
  std::string securityPolicyUri = std::string(kPolicyNone);
  SecurityMode securityMode = SecurityMode::kNone;
  std::string serverCertificate;
  // The endpoint's user token policy of the wanted token type; an empty
  // security policy means the endpoint's.
  std::string tokenPolicyId;
  std::string tokenSecurityPolicyUri;
  // The server's endpoints as GetEndpoints gave them. They came without
  // protection, so the session's own list must match them.
  std::vector<EndpointDescription> endpoints;
  uint32_t requestedLifetimeMs = 3'600'000;
  ChannelLimits limits;
  DialFn dial = DialTCP;
};

class Client {
 public:
  explicit Client(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the secure channel and creates and activates the session.
  Error Connect(const Context& ctx);
  bool Connected() const;

  // The Value attribute of each node, with no timestamps: one data value per
  // node, in order. Requests hold at most as many nodes as the server takes
  // (its MaxNodesPerRead, read once per session, or what it was found to take
  // after refusing a request as too large). A request answered with another
  // number of values fails the read.
  Result<std::vector<DataValue>> Read(const Context& ctx, const std::vector<NodeId>& nodes);
  // Browses one node.
  Result<BrowseResult> Browse(const Context& ctx, const BrowseDescription& node, uint32_t maxReferencesPerNode);
  // Continues a browse from its continuation point.
  Result<BrowseResult> BrowseNext(const Context& ctx, const std::string& continuationPoint);
  // Tells the server it may forget a continuation point.
  Error Release(const Context& ctx, const std::string& continuationPoint);

  // Closes the session and the channel within the context; a running
  // exchange is cut off first. Safe to call again.
  Error Close(const Context& ctx);
  // Closes the connection at once from any thread; later calls fail.
  void Cancel();

  // Token renewals of the current channel so far.
  int Renewals() const;

 private:
  Error connectLocked(const Context& ctx);
  // Checks the CreateSession answer of a new session against the settings.
  Error checkSessionLocked(const CreateSessionResponse& session, std::string_view clientNonce);
  // Reads the server's MaxNodesPerRead into maxNodesPerRead_; only a broken
  // connection is an error, a server without the value has no limit.
  Error learnReadLimitLocked(const Context& ctx);
  Result<std::vector<DataValue>> readLocked(const Context& ctx, const NodeId* nodes, size_t count);
  // Sends one request and gives the answer body; mu must be held.
  Result<std::string> exchangeLocked(const Context& ctx, std::string_view request);
  RequestHeader headerLocked();
  Result<BrowseResult> browseNextLocked(const Context& ctx, bool release, const std::string& point);
  std::shared_ptr<SecureChannel> channel() const;

  const ClientSettings settings_;

  // Guards the session and serialises exchanges on the channel.
  mutable std::mutex mu;
  NodeId authToken_;
  bool session_ = false;
  bool readLimitKnown_ = false;
  uint32_t maxNodesPerRead_ = 0;  // 0: no limit

  // Guards the channel pointer alone, so Cancel never waits for an exchange.
  mutable std::mutex chMu;
  std::shared_ptr<SecureChannel> channel_;
};

}  // namespace tallywick::opcua
