/*
 * Implements the OPC UA client: a Client owns one secure channel and at most one session on it.
 * Connect opens the channel, creates the session, checks the server's answer against the settings
 * and activates the session; on any failure it closes what it made. Every public call holds mu for
 * its whole exchange, so requests go over the channel one at a time. The channel pointer sits
 * under chMu alone, so Cancel can close the connection from another thread without waiting. Read
 * splits long node lists to the server's per-request limit, which it learns once per session.
 */
#include "protocols/opcua/client.h"

#include <openssl/rand.h>

#include <algorithm>

#include "core/format.h"
#include "protocols/opcua/session_check.h"
#include "protocols/opcua/status.h"
#include "protocols/opcua/status_names.h"

namespace tallywick::opcua {

namespace {

constexpr uint32_t kTimestampsNeither = 3;
constexpr size_t kSessionNonceBytes = 32;
// Server_ServerCapabilities_OperationLimits_MaxNodesPerRead.
constexpr uint32_t kMaxNodesPerReadNode = 11705;

// Uses the policy's own nonce when it has at least 32 bytes. Otherwise, as under None where it is
// empty, it fills 32 bytes from OpenSSL's random generator, so CreateSession gets a nonce of at
// least that length.
Result<std::string> sessionNonce(ChannelCrypto& crypto) {
  std::string nonce = crypto.NewNonce();
  if (nonce.size() >= kSessionNonceBytes) return nonce;
  nonce.assign(kSessionNonceBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
    return Error::New("opcua: no random bytes for the session nonce");
  }
  return nonce;
}

// Whole milliseconds, truncated: 5 s gives 5000, and 1.5 ms gives 1.
uint32_t millis(Duration d) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Result<std::vector<EndpointDescription>> GetEndpoints(const Context& ctx, const std::string& endpointUrl,
                                                      Duration dialTimeout, DialFn dial) {
  // A None channel with empty credentials, since the server's endpoints and certificates are what
  // the caller is asking for.
  auto crypto = ChannelCrypto::Make(kPolicyNone, SecurityMode::kNone, Credentials{}, "");
  if (!crypto.ok()) return crypto.error();
  ChannelSettings cs;
  cs.endpointUrl = endpointUrl;
  cs.dialTimeout = dialTimeout;
  cs.dial = std::move(dial);
  auto ch = SecureChannel::Open(ctx, std::move(cs), std::move(*crypto));
  if (!ch.ok()) return ch.error();
  RequestHeader h;
  h.timestamp = DateTimeNow();
  h.requestHandle = (*ch)->NextHandle();
  h.timeoutHint = 5000;
  // The channel is closed before the result is checked, so it goes away whether or not the
  // exchange worked.
  auto body = (*ch)->Exchange(ctx, EncodeGetEndpoints(h, endpointUrl), std::chrono::seconds(5));
  (*ch)->Close();
  if (!body.ok()) return body.error();
  return DecodeGetEndpoints(*body);
}

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}

Client::~Client() { Cancel(); }

// Hands out a copy of the pointer taken under chMu, so the caller keeps the channel alive even if
// Close or Connect resets channel_ meanwhile.
std::shared_ptr<SecureChannel> Client::channel() const {
  std::lock_guard lock(chMu);
  return channel_;
}

// Takes mu, then chMu inside channel(). No code takes mu while holding chMu, so the two locks
// can't deadlock.
bool Client::Connected() const {
  std::lock_guard lock(mu);
  auto ch = channel();
  return session_ && ch && !ch->broken();
}

int Client::Renewals() const {
  auto ch = channel();
  return ch ? ch->renewals() : 0;
}

// Only chMu is taken, so this reaches the channel even while another thread holds mu for an
// exchange.
void Client::Cancel() {
  if (auto ch = channel()) ch->Cancel();
}

// Called only while a channel is set. Each header gets the channel's next request handle and the
// session's authentication token, which is null until CreateSession has answered.
RequestHeader Client::headerLocked() {
  RequestHeader h;
  h.authenticationToken = authToken_;
  h.timestamp = DateTimeNow();
  h.requestHandle = channel()->NextHandle();
  h.timeoutHint = millis(settings_.requestTimeout);
  return h;
}

// A missing or broken channel is refused before anything is written, with a status error of its
// own.
Result<std::string> Client::exchangeLocked(const Context& ctx, std::string_view request) {
  auto ch = channel();
  if (!ch || ch->broken()) return StatusError("opcua: not connected", 0x808A0000);
  return ch->Exchange(ctx, request, settings_.requestTimeout);
}

Error Client::Connect(const Context& ctx) {
  std::lock_guard lock(mu);
  Error err = connectLocked(ctx);
  if (err) {
    // Leave nothing behind on the server: a created session that was never
    // activated would hold one of its session slots until it times out.
    auto ch = channel();
    // authToken_ is set only once CreateSession has answered, so this closes exactly a session
    // that exists. When the caller's context is already done, a fresh one-second context still
    // lets the close go out.
    if (ch && !ch->broken() && !authToken_.isNull()) {
      Context closing = ctx.Err() ? Context::Background().WithTimeout(std::chrono::seconds(1)) : ctx;
      (void)exchangeLocked(closing, EncodeCloseSession(headerLocked(), true));
    }
    // Channel and token are dropped on every failure, so the next Connect starts clean.
    if (ch) ch->Close();
    std::lock_guard cl(chMu);
    channel_.reset();
    authToken_ = NodeId{};
  }
  return err;
}

Error Client::connectLocked(const Context& ctx) {
  // Any earlier channel is cut off, and the per-session state is reset, because the new session's
  // server may take a different number of nodes per read.
  if (auto old = channel()) old->Cancel();
  session_ = false;
  authToken_ = NodeId{};
  readLimitKnown_ = false;
  maxNodesPerRead_ = 0;
  const ClientSettings& s = settings_;
  bool secured = s.securityMode != SecurityMode::kNone;
  // A token policy without its own security policy takes the channel's.
  const std::string& tokenPolicy = s.tokenSecurityPolicyUri.empty() ? s.securityPolicyUri : s.tokenSecurityPolicyUri;
  // With a user set, mode Sign and token policy None, Connect stops here before dialling; with
  // SignAndEncrypt the channel itself hides the password.
  if (!s.user.empty() && s.securityMode != SecurityMode::kSignAndEncrypt &&
      (tokenPolicy.empty() || tokenPolicy == kPolicyNone)) {
    // The password would cross the network readable by anyone on the way.
    return Error::New(
        "the server would get the password unencrypted on this connection; on the server, give the user name "
        "token policy a security policy such as Basic256Sha256, or choose Encrypted");
  }
  // Our certificate and key reach the crypto only when the mode signs or encrypts.
  auto crypto = ChannelCrypto::Make(s.securityPolicyUri, s.securityMode, secured ? s.credentials : Credentials{},
                                    s.serverCertificate);
  if (!crypto.ok()) return crypto.error();
  ChannelSettings cs;
  cs.endpointUrl = s.endpointUrl;
  cs.dialTimeout = s.dialTimeout;
  cs.requestTimeout = s.requestTimeout;
  cs.requestedLifetimeMs = s.requestedLifetimeMs;
  cs.limits = s.limits;
  cs.dial = s.dial;
  auto opened = SecureChannel::Open(ctx, std::move(cs), std::move(*crypto));
  if (!opened.ok()) return opened.error();
  {
    // Published before CreateSession, so Cancel and the cleanup in Connect can reach the channel
    // while the session is being set up.
    std::lock_guard cl(chMu);
    channel_ = std::shared_ptr<SecureChannel>(std::move(*opened));
  }
  auto ch = channel();

  auto nonce = sessionNonce(ch->crypto());
  if (!nonce.ok()) return nonce.error();
  ApplicationDescription me;
  me.applicationUri = s.applicationUri;
  me.applicationName.text = s.applicationName;
  auto created = exchangeLocked(
      ctx, EncodeCreateSession(headerLocked(), me, s.endpointUrl, s.sessionName, *nonce,
                               secured ? std::string_view(s.credentials.certificate) : std::string_view(),
                               s.sessionTimeoutMs, s.limits.maxMessageSize));
  if (!created.ok()) return created.error();
  auto session = DecodeCreateSession(*created);
  if (!session.ok()) return session.error();
  // From here on a failure closes the session it created.
  authToken_ = session->authenticationToken;
  if (Error e = checkSessionLocked(*session, *nonce)) return e;
  // Under a secured mode checkSessionLocked has already refused an empty session certificate, so
  // falling back to the configured one only happens without security.
  std::string serverCert = session->serverCertificate.empty() ? s.serverCertificate : session->serverCertificate;

  Signature mine;
  // Under mode None the client signature stays empty.
  if (secured) {
    auto signed_ = ch->crypto().SignForServer(serverCert, session->serverNonce);
    if (!signed_.ok()) return signed_.error();
    mine = std::move(*signed_);
  }
  ExtensionObject token;
  if (s.user.empty()) {
    token = AnonymousToken(s.tokenPolicyId);
  } else {
    auto secret = EncryptPassword(tokenPolicy, serverCert, s.password, session->serverNonce);
    if (!secret.ok()) return secret.error();
    token = UserNameToken(s.tokenPolicyId, s.user, *secret);
  }
  auto activated = exchangeLocked(ctx, EncodeActivateSession(headerLocked(), mine, token));
  if (!activated.ok()) return activated.error();
  auto active = DecodeActivateSession(*activated);
  if (!active.ok()) return active.error();
  // session_ turns true only after ActivateSession decodes; until then Read, Browse and BrowseNext
  // refuse with a no-session status.
  session_ = true;
  return {};
}

Error Client::checkSessionLocked(const CreateSessionResponse& session, std::string_view clientNonce) {
  const ClientSettings& s = settings_;
  if (s.securityMode != SecurityMode::kNone) {
    auto ch = channel();
    // Servers may send their certificate chain here; it starts with theirs.
    if (s.serverCertificate.empty() || !session.serverCertificate.starts_with(s.serverCertificate)) {
      return StatusError("opcua: the session's server certificate is not the endpoint's", kBadSecurityChecksFailed);
    }
    // Checks the server's signature over our certificate and nonce with the policy's algorithms.
    if (Error e = ch->crypto().VerifyServerSignature(s.credentials.certificate, clientNonce, session.serverSignature)) {
      return e;
    }
  }
  // The nonce check and the endpoint comparison run in every mode, the second against the
  // unprotected list from GetEndpoints.
  if (Error e = CheckServerNonce(s.securityMode, session.serverNonce)) return e;
  return CompareEndpoints(s.endpoints, session.serverEndpoints);
}

Error Client::learnReadLimitLocked(const Context& ctx) {
  // Marked known before reading, so a failed read is not retried on every later Read. The limit
  // stays 0 (none) unless the answer is one good scalar UInt32.
  readLimitKnown_ = true;
  maxNodesPerRead_ = 0;
  NodeId limitNode = NodeId::Numeric(0, kMaxNodesPerReadNode);
  auto got = readLocked(ctx, &limitNode, 1);
  if (!got.ok()) {
    // A server that refuses this read still serves the others.
    auto ch = channel();
    return ch && !ch->broken() ? Error{} : got.error();
  }
  if (got->size() == 1 && isGood((*got)[0].status) && (*got)[0].value.type == kUInt32 &&
      !(*got)[0].value.isArray && !(*got)[0].value.values.empty()) {
    // Numeric values are held as uint64_t and narrowed to 32 bits here.
    if (auto* limit = std::get_if<uint64_t>(&(*got)[0].value.values[0])) maxNodesPerRead_ = static_cast<uint32_t>(*limit);
  }
  return {};
}

Result<std::vector<DataValue>> Client::readLocked(const Context& ctx, const NodeId* nodes, size_t count) {
  std::vector<ReadValueId> ids;
  ids.reserve(count);
  // Attribute id 13 is the Value attribute.
  for (size_t i = 0; i < count; i++) ids.push_back(ReadValueId{nodes[i], 13});
  auto body = exchangeLocked(ctx, EncodeRead(headerLocked(), ids, kTimestampsNeither));
  if (!body.ok()) return body.error();
  return DecodeRead(*body);
}

Result<std::vector<DataValue>> Client::Read(const Context& ctx, const std::vector<NodeId>& nodes) {
  std::lock_guard lock(mu);
  // Everything below runs under mu, so learning the limit and the batches can't interleave with
  // another thread's requests.
  if (!session_) return StatusError("opcua: no session", 0x80270000);
  if (!readLimitKnown_) {
    if (Error e = learnReadLimitLocked(ctx)) return e;
  }
  std::vector<DataValue> values;
  values.reserve(nodes.size());
  size_t done = 0;
  while (done < nodes.size()) {
    size_t count = nodes.size() - done;
    // With limit 0 the whole remainder goes in one request.
    if (maxNodesPerRead_ != 0) count = std::min<size_t>(count, maxNodesPerRead_);
    auto got = readLocked(ctx, nodes.data() + done, count);
    if (!got.ok()) {
      // A server that doesn't publish its limit says so only by refusing;
      // halve until it takes the request, and keep that for the session.
      if (statusOf(got.error()) == kBadTooManyOperations && count > 1) {
        // Halves the refused count, not the old limit: 1000 nodes refused gives 500, then 250 if
        // that is refused too, and that limit stays for later batches. A refused single node fails
        // the read.
        maxNodesPerRead_ = static_cast<uint32_t>(count / 2);
        continue;
      }
      return got.error();
    }
    // Values of a request that answered another count can't be matched to
    // their nodes, and later requests would shift them.
    if (got->size() != count) return Errorf("the server answered %d of %d values", got->size(), count);
    for (DataValue& v : *got) values.push_back(std::move(v));
    done += count;
  }
  return values;
}

Result<BrowseResult> Client::Browse(const Context& ctx, const BrowseDescription& node, uint32_t maxReferencesPerNode) {
  std::lock_guard lock(mu);
  if (!session_) return StatusError("opcua: no session", 0x80270000);
  // One node per request, so exactly one result must come back.
  auto body = exchangeLocked(ctx, EncodeBrowse(headerLocked(), {node}, maxReferencesPerNode));
  if (!body.ok()) return body.error();
  auto results = DecodeBrowse(*body, kBrowseResponse);
  if (!results.ok()) return results.error();
  if (results->size() != 1) return Errorf("opcua: Browse: the server answered %d results for one node", results->size());
  return std::move((*results)[0]);
}

Result<BrowseResult> Client::browseNextLocked(const Context& ctx, bool release, const std::string& point) {
  if (!session_) return StatusError("opcua: no session", 0x80270000);
  auto body = exchangeLocked(ctx, EncodeBrowseNext(headerLocked(), release, {point}));
  if (!body.ok()) return body.error();
  auto results = DecodeBrowse(*body, kBrowseNextResponse);
  if (!results.ok()) return results.error();
  // A release asks for no results, so their count is not checked.
  if (release) return BrowseResult{};
  if (results->size() != 1) {
    return Errorf("opcua: BrowseNext: the server answered %d results for one point", results->size());
  }
  return std::move((*results)[0]);
}

Result<BrowseResult> Client::BrowseNext(const Context& ctx, const std::string& continuationPoint) {
  std::lock_guard lock(mu);
  return browseNextLocked(ctx, false, continuationPoint);
}

Error Client::Release(const Context& ctx, const std::string& continuationPoint) {
  std::lock_guard lock(mu);
  // Only the error is kept, since a release has no result to return.
  return browseNextLocked(ctx, true, continuationPoint).error();
}

Error Client::Close(const Context& ctx) {
  // The try tells whether another thread is inside an exchange.
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    // An exchange is under way: cut it off rather than wait for its deadline.
    Cancel();
    // After Cancel the channel is broken, so no CloseSession goes out below.
    lock.lock();
  }
  auto ch = channel();
  Error err;
  if (ch && !ch->broken() && session_) {
    auto body = exchangeLocked(ctx, EncodeCloseSession(headerLocked(), true));
    err = body.ok() ? DecodeCloseSession(*body) : body.error();
  }
  // Session state and channel are cleared whatever CloseSession gave, so a second Close finds
  // nothing to send and returns no error.
  session_ = false;
  authToken_ = NodeId{};
  if (ch) ch->Close();
  std::lock_guard cl(chMu);
  channel_.reset();
  return err;
}

}  // namespace tallywick::opcua
