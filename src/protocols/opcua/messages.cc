/*
 * Encodes the client's service requests and decodes the server's answers as OPC UA binary message
 * bodies. Each Encode function starts with start(), which writes the request's type id and
 * RequestHeader, and then appends the service's own fields in wire order. Each Decode function
 * makes a fresh Decoder over the body, runs DecodeResponseStart to check the type id and service
 * result, reads the service fields, and reports any decoding failure through finish(). Request
 * fields the client does not use are sent as null or zero. Answer fields it does not keep are
 * still read, so the cursor stays on the next field.
 */
#include "protocols/opcua/messages.h"

#include <chrono>

#include "core/format.h"
#include "protocols/opcua/status_names.h"

namespace tallywick::opcua {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600LL;

// The type is a namespace-0 numeric id, so Node writes it in the smallest form that fits. The
// returnDiagnostics, auditEntryId and additionalHeader fields of the header are written empty on
// every request.
Encoder start(uint32_t type, const RequestHeader& h) {
  Encoder e;
  e.bytes().reserve(256);
  e.Node(NodeId::Numeric(0, type));
  e.Node(h.authenticationToken);
  e.DateTime(h.timestamp);
  e.UInt32(h.requestHandle);
  e.UInt32(0);        // returnDiagnostics
  e.NullString();     // auditEntryId
  e.UInt32(h.timeoutHint);
  e.NullExtension();  // additionalHeader
  return e;
}

// The gateway and discovery profile URIs are sent as null. decodeApplication reads them into
// fields that this encoder does not use.
void encodeApplication(Encoder& e, const ApplicationDescription& a) {
  e.String(a.applicationUri);
  e.String(a.productUri);
  e.Localized(a.applicationName);
  e.UInt32(a.applicationType);
  e.NullString();
  e.NullString();
  e.StringArray(a.discoveryUrls);
}

ApplicationDescription decodeApplication(Decoder& d) {
  ApplicationDescription a;
  a.applicationUri = d.String();
  a.productUri = d.String();
  a.applicationName = d.Localized();
  a.applicationType = d.UInt32();
  a.gatewayServerUri = d.String();
  a.discoveryProfileUri = d.String();
  a.discoveryUrls = d.StringArray();
  return a;
}

EndpointDescription decodeEndpoint(Decoder& d) {
  EndpointDescription ep;
  ep.endpointUrl = d.String();
  ep.server = decodeApplication(d);
  ep.serverCertificate = d.String();
  uint32_t mode = d.UInt32();
  // Only modes 1 to 3 are accepted. The cast still runs after a failure, but finish then rejects
  // the whole answer.
  if (d.ok() && (mode < 1 || mode > 3)) d.Fail(Sprintf("unknown security mode %d", mode));
  ep.securityMode = static_cast<SecurityMode>(mode);
  ep.securityPolicyUri = d.String();
  // Each user token policy has at least five length-prefixed or 32-bit fields, so at least 20
  // bytes.
  std::vector<UserTokenPolicy> tokens(d.ArrayLength(4 + 4 + 4 + 4 + 4, sizeof(UserTokenPolicy)));
  for (auto& t : tokens) {
    t.policyId = d.String();
    t.tokenType = static_cast<UserTokenType>(d.UInt32());
    t.issuedTokenType = d.String();
    t.issuerEndpointUrl = d.String();
    t.securityPolicyUri = d.String();
  }
  ep.userIdentityTokens = std::move(tokens);
  ep.transportProfileUri = d.String();
  ep.securityLevel = d.Byte();
  return ep;
}

std::vector<EndpointDescription> decodeEndpoints(Decoder& d) {
  // Each endpoint counts as at least 32 bytes against the bytes left. The loop stops at the first
  // failure and leaves the remaining entries at their defaults.
  std::vector<EndpointDescription> v(d.ArrayLength(32, sizeof(EndpointDescription)));
  for (auto& ep : v) {
    if (!d.ok()) break;
    ep = decodeEndpoint(d);
  }
  return v;
}

template <class T>
Result<T> finish(Decoder& d, const char* service, T value) {
  // Turns a decoder failure into an error for the service, wrapping the decoder's message.
  // Otherwise the value passes through.
  if (!d.ok()) return Errorf("opcua: %s: the answer is broken: %w", service, d.error());
  return value;
}

}  // namespace

int64_t DateTimeNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // DateTime counts 100 ns ticks since 1601. For example, the Unix epoch itself gives 0 +
  // 11644473600 × 10^7 = 116444736000000000.
  return ns / 100 + kEpochDelta * 10'000'000;
}

std::string EncodeOpenSecureChannel(const RequestHeader& h, bool renew, SecurityMode mode,
                                    std::string_view clientNonce, uint32_t lifetimeMs) {
  Encoder e = start(kOpenSecureChannelRequest, h);
  e.UInt32(0);  // protocol version
  e.UInt32(renew ? 1 : 0);
  e.UInt32(static_cast<uint32_t>(mode));
  // An empty nonce is sent as null (-1) rather than as length 0.
  if (clientNonce.empty()) {
    e.NullString();
  } else {
    e.String(clientNonce);
  }
  e.UInt32(lifetimeMs);
  // Moves the buffer out of the local encoder, so it is not copied.
  return std::move(e.bytes());
}

std::string EncodeCloseSecureChannel(const RequestHeader& h) { return std::move(start(kCloseSecureChannelRequest, h).bytes()); }

std::string EncodeGetEndpoints(const RequestHeader& h, std::string_view endpointUrl) {
  Encoder e = start(kGetEndpointsRequest, h);
  e.String(endpointUrl);
  // -1 marks a null array.
  e.Int32(-1);  // localeIds
  e.Int32(-1);  // profileUris
  return std::move(e.bytes());
}

std::string EncodeCreateSession(const RequestHeader& h, const ApplicationDescription& client,
                                std::string_view endpointUrl, std::string_view sessionName,
                                std::string_view clientNonce, std::string_view clientCertificate,
                                double sessionTimeoutMs, uint32_t maxResponseMessageSize) {
  Encoder e = start(kCreateSessionRequest, h);
  encodeApplication(e, client);
  e.NullString();  // serverUri
  e.String(endpointUrl);
  e.String(sessionName);
  e.String(clientNonce);
  if (clientCertificate.empty()) {
    e.NullString();
  } else {
    e.String(clientCertificate);
  }
  e.Double(sessionTimeoutMs);
  e.UInt32(maxResponseMessageSize);
  return std::move(e.bytes());
}

ExtensionObject AnonymousToken(std::string_view policyId) {
  Encoder b;
  b.String(policyId);
  // The token body is binary-encoded (encoding 1) and wrapped in an ExtensionObject whose type id
  // names the token type.
  return ExtensionObject{NodeId::Numeric(0, kAnonymousIdentityToken), 1, std::move(b.bytes())};
}

ExtensionObject UserNameToken(std::string_view policyId, std::string_view user, const EncryptedSecret& password) {
  Encoder b;
  b.String(policyId);
  b.String(user);
  // The password bytes are always written as a string, so empty bytes give length 0. Only the
  // algorithm becomes null when it is empty.
  b.String(password.bytes);
  if (password.algorithm.empty()) {
    b.NullString();
  } else {
    b.String(password.algorithm);
  }
  return ExtensionObject{NodeId::Numeric(0, kUserNameIdentityToken), 1, std::move(b.bytes())};
}

std::string EncodeActivateSession(const RequestHeader& h, const Signature& clientSignature,
                                  const ExtensionObject& token) {
  Encoder e = start(kActivateSessionRequest, h);
  // An empty algorithm or empty bytes are written as null strings, not as empty ones.
  auto signature = [&](const Signature& s) {
    if (s.algorithm.empty()) {
      e.NullString();
    } else {
      e.String(s.algorithm);
    }
    if (s.bytes.empty()) {
      e.NullString();
    } else {
      e.String(s.bytes);
    }
  };
  signature(clientSignature);
  e.Int32(-1);  // clientSoftwareCertificates
  e.Int32(-1);  // localeIds
  e.Extension(token);
  signature(Signature{});  // userTokenSignature: only certificate tokens sign
  return std::move(e.bytes());
}

std::string EncodeCloseSession(const RequestHeader& h, bool deleteSubscriptions) {
  Encoder e = start(kCloseSessionRequest, h);
  e.Boolean(deleteSubscriptions);
  return std::move(e.bytes());
}

std::string EncodeRead(const RequestHeader& h, const std::vector<ReadValueId>& ids, uint32_t timestampsToReturn) {
  Encoder e = start(kReadRequest, h);
  e.bytes().reserve(64 + ids.size() * 24);
  e.Double(0);  // maxAge
  e.UInt32(timestampsToReturn);
  e.Int32(static_cast<int32_t>(ids.size()));
  for (const auto& id : ids) {
    e.Node(id.node);
    e.UInt32(id.attributeId);
    e.NullString();  // indexRange
    // A null QualifiedName is namespace 0 followed by the null string written on the next line.
    e.UInt16(0);     // dataEncoding: a null QualifiedName
    e.NullString();
  }
  return std::move(e.bytes());
}

std::string EncodeBrowse(const RequestHeader& h, const std::vector<BrowseDescription>& nodes,
                         uint32_t maxReferencesPerNode) {
  Encoder e = start(kBrowseRequest, h);
  // A null NodeId, a zero timestamp and a zero version together select no view.
  e.Node(NodeId{});  // default view
  e.DateTime(0);
  e.UInt32(0);
  e.UInt32(maxReferencesPerNode);
  e.Int32(static_cast<int32_t>(nodes.size()));
  for (const auto& n : nodes) {
    e.Node(n.node);
    e.UInt32(n.direction);
    e.Node(n.referenceTypeId);
    e.Boolean(n.includeSubtypes);
    e.UInt32(n.nodeClassMask);
    e.UInt32(n.resultMask);
  }
  return std::move(e.bytes());
}

std::string EncodeBrowseNext(const RequestHeader& h, bool release, const std::vector<std::string>& points) {
  Encoder e = start(kBrowseNextRequest, h);
  e.Boolean(release);
  e.StringArray(points);
  return std::move(e.bytes());
}

// Reads the whole response header before judging it, so the type id, handle and result are used
// only when those bytes parsed. A ServiceFault type is accepted alongside the expected type so
// that its status can be reported.
Error DecodeResponseStart(Decoder& d, uint32_t expected, const char* service, ResponseHeader* out) {
  NodeId type = d.Node();
  d.DateTime();
  out->requestHandle = d.UInt32();
  out->serviceResult = d.UInt32();
  d.Diagnostic();
  d.StringArray();
  d.Extension();
  if (!d.ok()) return Errorf("opcua: %s: the answer is broken: %w", service, d.error());
  bool fault = type == NodeId::Numeric(0, kServiceFault);
  if (!fault && type != NodeId::Numeric(0, expected)) {
    return Errorf("opcua: %s: the server answered with message type %s", service, FormatNodeId(type));
  }
  if (fault || !isGood(out->serviceResult)) {
    // A ServiceFault whose result is zero gets a nonzero bad code here, so it never comes back as
    // success.
    uint32_t code = out->serviceResult != 0 ? out->serviceResult : 0x80010000;  // a fault must not read as success
    return StatusError(Sprintf("opcua: %s", service), code);
  }
  return {};
}

Result<OpenSecureChannelResponse> DecodeOpenSecureChannel(std::string_view body) {
  Decoder d(body);
  ResponseHeader h;
  if (Error e = DecodeResponseStart(d, kOpenSecureChannelResponse, "OpenSecureChannel", &h)) return e;
  OpenSecureChannelResponse r;
  // The version is read and dropped to reach the token fields.
  d.UInt32();  // server protocol version
  r.token.channelId = d.UInt32();
  r.token.tokenId = d.UInt32();
  r.token.createdAt = d.DateTime();
  r.token.revisedLifetimeMs = d.UInt32();
  r.serverNonce = d.String();
  return finish(d, "OpenSecureChannel", std::move(r));
}

Result<std::vector<EndpointDescription>> DecodeGetEndpoints(std::string_view body) {
  Decoder d(body);
  ResponseHeader h;
  if (Error e = DecodeResponseStart(d, kGetEndpointsResponse, "GetEndpoints", &h)) return e;
  auto eps = decodeEndpoints(d);
  return finish(d, "GetEndpoints", std::move(eps));
}

Result<CreateSessionResponse> DecodeCreateSession(std::string_view body) {
  Decoder d(body);
  ResponseHeader h;
  if (Error e = DecodeResponseStart(d, kCreateSessionResponse, "CreateSession", &h)) return e;
  CreateSessionResponse r;
  r.sessionId = d.Node();
  r.authenticationToken = d.Node();
  r.revisedSessionTimeoutMs = d.Double();
  r.serverNonce = d.String();
  r.serverCertificate = d.String();
  r.serverEndpoints = decodeEndpoints(d);
  // Each software certificate is two strings, so at least 8 bytes. A memoryBytes of 0 charges
  // nothing, because none of them are kept.
  uint32_t softwareCerts = d.ArrayLength(8, 0);  // read and dropped
  for (uint32_t i = 0; i < softwareCerts && d.ok(); i++) {
    d.String();
    d.String();
  }
  r.serverSignature.algorithm = d.String();
  r.serverSignature.bytes = d.String();
  r.maxRequestMessageSize = d.UInt32();
  return finish(d, "CreateSession", std::move(r));
}

Result<ActivateSessionResponse> DecodeActivateSession(std::string_view body) {
  Decoder d(body);
  ResponseHeader h;
  if (Error e = DecodeResponseStart(d, kActivateSessionResponse, "ActivateSession", &h)) return e;
  ActivateSessionResponse r;
  r.serverNonce = d.String();
  r.results = d.UInt32Array();
  d.SkipDiagnostics();
  return finish(d, "ActivateSession", std::move(r));
}

Error DecodeCloseSession(std::string_view body) {
  Decoder d(body);
  ResponseHeader h;
  return DecodeResponseStart(d, kCloseSessionResponse, "CloseSession", &h);
}

Result<std::vector<DataValue>> DecodeRead(std::string_view body) {
  Decoder d(body);
  ResponseHeader h;
  if (Error e = DecodeResponseStart(d, kReadResponse, "Read", &h)) return e;
  // Each DataValue takes at least one byte: its mask.
  std::vector<DataValue> values(d.ArrayLength(1, sizeof(DataValue)));
  for (auto& v : values) {
    if (!d.ok()) break;
    v = d.DataValueValue();
  }
  d.SkipDiagnostics();
  return finish(d, "Read", std::move(values));
}

Result<std::vector<BrowseResult>> DecodeBrowse(std::string_view body, uint32_t expected) {
  // Browse and BrowseNext answers share one layout, so `expected` selects both the type id that is
  // checked and the service name used in errors.
  const char* service = expected == kBrowseNextResponse ? "BrowseNext" : "Browse";
  Decoder d(body);
  ResponseHeader h;
  if (Error e = DecodeResponseStart(d, expected, service, &h)) return e;
  // Each result takes at least 12 bytes: its status, the length of its continuation point and the
  // length of its references array.
  std::vector<BrowseResult> results(d.ArrayLength(12, sizeof(BrowseResult)));
  for (auto& r : results) {
    if (!d.ok()) break;
    r.status = d.UInt32();
    r.continuationPoint = d.String();
    // The terms follow the fields read below: reference type 2, direction 1, node id 2, browse
    // name 6, display name 1, node class 4 and type definition 2, for 18 bytes in all.
    std::vector<ReferenceDescription> refs(d.ArrayLength(2 + 1 + 2 + 6 + 1 + 4 + 2, sizeof(ReferenceDescription)));
    for (auto& ref : refs) {
      if (!d.ok()) break;
      ref.referenceTypeId = d.Node();
      ref.isForward = d.Boolean();
      ref.nodeId = d.ExpandedNode();
      ref.browseName = d.Qualified();
      ref.displayName = d.Localized();
      ref.nodeClass = static_cast<NodeClass>(d.UInt32());
      ref.typeDefinition = d.ExpandedNode();
    }
    r.references = std::move(refs);
  }
  // The trailing diagnostics are decoded in full, so a failure in them still reaches finish and
  // rejects the answer.
  d.SkipDiagnostics();
  return finish(d, service, std::move(results));
}

}  // namespace tallywick::opcua
