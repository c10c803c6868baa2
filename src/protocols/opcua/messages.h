// The service messages the client sends and the answers it reads: each
// request is encoded whole (type id, request header, body); each answer is
// decoded from the bytes after its sequence header, checked for its type and
// service result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "protocols/opcua/channel_crypto.h"
#include "protocols/opcua/encoding.h"

namespace tallywick::opcua {

// Binary encoding ids of the messages (namespace 0).
enum MessageType : uint32_t {
  kServiceFault = 397,
  kGetEndpointsRequest = 428, kGetEndpointsResponse = 431,
  kOpenSecureChannelRequest = 446, kOpenSecureChannelResponse = 449,
  kCloseSecureChannelRequest = 452,
  kCreateSessionRequest = 461, kCreateSessionResponse = 464,
  kActivateSessionRequest = 467, kActivateSessionResponse = 470,
  kCloseSessionRequest = 473, kCloseSessionResponse = 476,
  kBrowseRequest = 527, kBrowseResponse = 530,
  kBrowseNextRequest = 533, kBrowseNextResponse = 536,
  kReadRequest = 631, kReadResponse = 634,
  kAnonymousIdentityToken = 321, kUserNameIdentityToken = 324,
};

enum class UserTokenType : uint32_t { kAnonymous = 0, kUserName = 1, kCertificate = 2, kIssuedToken = 3 };

struct UserTokenPolicy {
  std::string policyId;
  UserTokenType tokenType = UserTokenType::kAnonymous;
  std::string issuedTokenType;
  std::string issuerEndpointUrl;
  std::string securityPolicyUri;
};

struct ApplicationDescription {
  std::string applicationUri;
  std::string productUri;
  LocalizedText applicationName;
  uint32_t applicationType = 1;  // client
  std::string gatewayServerUri;
  std::string discoveryProfileUri;
  std::vector<std::string> discoveryUrls;
};

struct EndpointDescription {
  std::string endpointUrl;
  ApplicationDescription server;
  std::string serverCertificate;  // DER
  SecurityMode securityMode = SecurityMode::kNone;
  std::string securityPolicyUri;
  std::vector<UserTokenPolicy> userIdentityTokens;
  std::string transportProfileUri;
  uint8_t securityLevel = 0;
};

// What every request carries besides its body.
struct RequestHeader {
  NodeId authenticationToken;
  int64_t timestamp = 0;
  uint32_t requestHandle = 0;
  uint32_t timeoutHint = 0;  // ms
};

// The answer's header as far as we use it.
struct ResponseHeader {
  uint32_t requestHandle = 0;
  uint32_t serviceResult = 0;
};

// Now as an OPC UA DateTime (100 ns since 1601-01-01 UTC).
int64_t DateTimeNow();

// ---- requests ----

std::string EncodeOpenSecureChannel(const RequestHeader& h, bool renew, SecurityMode mode,
                                    std::string_view clientNonce, uint32_t lifetimeMs);
std::string EncodeCloseSecureChannel(const RequestHeader& h);
std::string EncodeGetEndpoints(const RequestHeader& h, std::string_view endpointUrl);
std::string EncodeCreateSession(const RequestHeader& h, const ApplicationDescription& client,
                                std::string_view endpointUrl, std::string_view sessionName,
                                std::string_view clientNonce, std::string_view clientCertificate,
                                double sessionTimeoutMs, uint32_t maxResponseMessageSize);
// `token` is the identity token as an ExtensionObject.
std::string EncodeActivateSession(const RequestHeader& h, const Signature& clientSignature,
                                  const ExtensionObject& token);
ExtensionObject AnonymousToken(std::string_view policyId);
ExtensionObject UserNameToken(std::string_view policyId, std::string_view user, const EncryptedSecret& password);
std::string EncodeCloseSession(const RequestHeader& h, bool deleteSubscriptions);

struct ReadValueId {
  NodeId node;
  uint32_t attributeId = 13;  // Value
};
std::string EncodeRead(const RequestHeader& h, const std::vector<ReadValueId>& ids, uint32_t timestampsToReturn);

struct BrowseDescription {
  NodeId node;
  uint32_t direction = 0;  // forward
  NodeId referenceTypeId = NodeId::Numeric(0, 33);  // HierarchicalReferences
  bool includeSubtypes = true;
  uint32_t nodeClassMask = 0;
  uint32_t resultMask = 0x3F;
};
std::string EncodeBrowse(const RequestHeader& h, const std::vector<BrowseDescription>& nodes,
                         uint32_t maxReferencesPerNode);
std::string EncodeBrowseNext(const RequestHeader& h, bool release, const std::vector<std::string>& points);

// ---- answers ----

// Reads the type id and the response header of an answer. A ServiceFault or
// a bad service result gives an error with that status; an answer of
// another type than `expected` an error of its own.
Error DecodeResponseStart(Decoder& d, uint32_t expected, const char* service, ResponseHeader* out);

struct ChannelSecurityToken {
  uint32_t channelId = 0;
  uint32_t tokenId = 0;
  int64_t createdAt = 0;
  uint32_t revisedLifetimeMs = 0;
};
struct OpenSecureChannelResponse {
  ChannelSecurityToken token;
  std::string serverNonce;
};
Result<OpenSecureChannelResponse> DecodeOpenSecureChannel(std::string_view body);

Result<std::vector<EndpointDescription>> DecodeGetEndpoints(std::string_view body);

struct CreateSessionResponse {
  NodeId sessionId;
  NodeId authenticationToken;
  double revisedSessionTimeoutMs = 0;
  std::string serverNonce;
  std::string serverCertificate;
  std::vector<EndpointDescription> serverEndpoints;
  Signature serverSignature;
  uint32_t maxRequestMessageSize = 0;
};
Result<CreateSessionResponse> DecodeCreateSession(std::string_view body);

struct ActivateSessionResponse {
  std::string serverNonce;
  std::vector<uint32_t> results;
};
Result<ActivateSessionResponse> DecodeActivateSession(std::string_view body);

Error DecodeCloseSession(std::string_view body);

Result<std::vector<DataValue>> DecodeRead(std::string_view body);

enum class NodeClass : uint32_t {
  kUnspecified = 0, kObject = 1, kVariable = 2, kMethod = 4, kObjectType = 8, kVariableType = 16,
  kReferenceType = 32, kDataType = 64, kView = 128,
};

struct ReferenceDescription {
  NodeId referenceTypeId;
  bool isForward = true;
  ExpandedNodeId nodeId;
  QualifiedName browseName;
  LocalizedText displayName;
  NodeClass nodeClass = NodeClass::kUnspecified;
  ExpandedNodeId typeDefinition;
};

struct BrowseResult {
  uint32_t status = 0;
  std::string continuationPoint;  // empty when the list is complete
  std::vector<ReferenceDescription> references;
};
// Browse and BrowseNext answer alike; `expected` tells which.
Result<std::vector<BrowseResult>> DecodeBrowse(std::string_view body, uint32_t expected);

}  // namespace tallywick::opcua
