// tallywick-opcua: tries our OPC UA client against any server.
//
//   tallywick-opcua --endpoint opc.tcp://HOST:PORT [--security none|sign|encrypt] [--policy NAME]
//                   [--user NAME --password TEXT] [--trust-any | --server-cert FILE.der]
//                   [--pki DIR] (read NODEID... | browse NODEID)
//
// read prints "NODEID = VALUE (TYPE)" or "NODEID: error text" per node;
// browse prints "NODEID  BROWSENAME  NODECLASS" per child. Exit status 0
// when everything was read, 1 otherwise, 2 when connecting or security
// failed (the reason on standard error).
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "protocols/opcua/certificate.h"
#include "protocols/opcua/client.h"
#include "protocols/opcua/node_id.h"
#include "protocols/opcua/status_names.h"
#include "protocols/opcua/value_text.h"
#include "support/subprocess.h"

namespace tallywick::opcua {
namespace {

// The tool's own application; its certificate names it.
constexpr std::string_view kToolApplicationUri = "urn:tallywick:opcua-tool";

constexpr char kUsage[] =
    "usage: tallywick-opcua --endpoint opc.tcp://HOST:PORT [--security none|sign|encrypt] [--policy NAME]\n"
    "                       [--user NAME --password TEXT] [--trust-any | --server-cert FILE.der]\n"
    "                       [--pki DIR] (read NODEID... | browse NODEID)\n";

struct Options {
  std::string endpoint, security = "none", policy, user, password, serverCertFile, pki;
  bool passwordGiven = false, trustAny = false;
  std::string command;
  std::vector<std::string> nodes;
};

int usage(const std::string& why) {
  std::cerr << "tallywick-opcua: " << why << "\n" << kUsage;
  return 2;
}

std::string nodeClassName(NodeClass c) {
  switch (c) {
    case NodeClass::kObject: return "Object";
    case NodeClass::kVariable: return "Variable";
    case NodeClass::kMethod: return "Method";
    case NodeClass::kObjectType: return "ObjectType";
    case NodeClass::kVariableType: return "VariableType";
    case NodeClass::kReferenceType: return "ReferenceType";
    case NodeClass::kDataType: return "DataType";
    case NodeClass::kView: return "View";
    default: return "Unspecified";
  }
}

// The endpoint for the wanted security: the named policy, or the first of
// our preferred ones the server offers.
const EndpointDescription* choose(const std::vector<EndpointDescription>& eps, const Options& o, std::string* why) {
  // main admits only none, sign and encrypt, so "encrypt" is the only value that reaches the last
  // branch.
  SecurityMode mode = o.security == "none" ? SecurityMode::kNone
                      : o.security == "sign" ? SecurityMode::kSign
                                             : SecurityMode::kSignAndEncrypt;
  std::vector<std::string> policies;
  if (mode == SecurityMode::kNone) {
    policies = {std::string(kPolicyNone)};
  } else if (!o.policy.empty()) {
    // A bare name such as "Basic256Sha256" gets kPolicyPrefix put in front. A value that already
    // contains '#' is used as a full URI, as given.
    policies = {o.policy.find('#') == std::string::npos ? std::string(kPolicyPrefix) + o.policy : o.policy};
  } else {
    policies = {std::string(kPolicyBasic256Sha256), std::string(kPolicyAes256Sha256RsaPss),
                std::string(kPolicyAes128Sha256RsaOaep)};
  }
  // The policy list is the outer loop, so our preference order wins over the server's endpoint
  // order. The first endpoint that matches both mode and policy is returned.
  for (const auto& p : policies) {
    for (const auto& ep : eps) {
      if (ep.securityMode == mode && ep.securityPolicyUri == p) return &ep;
    }
  }
  *why = "the server offers no endpoint with security " + o.security + (o.policy.empty() ? "" : " and policy " + o.policy);
  return nullptr;
}

int run(const Options& o) {
  // One 30-second context covers the whole session: endpoint discovery, connecting, the reads or
  // browses, and the close.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  auto eps = GetEndpoints(ctx, o.endpoint);
  if (!eps.ok()) {
    std::cerr << "tallywick-opcua: " << eps.error().text() << "\n";
    return 2;
  }
  std::string why;
  const EndpointDescription* ep = choose(*eps, o, &why);
  if (!ep) {
    std::cerr << "tallywick-opcua: " << why << "\n";
    return 2;
  }
  ClientSettings s;
  s.endpointUrl = o.endpoint;
  s.endpoints = *eps;
  s.securityPolicyUri = ep->securityPolicyUri;
  s.securityMode = ep->securityMode;
  s.serverCertificate = ep->serverCertificate;
  if (ep->securityMode != SecurityMode::kNone) {
    // Without --trust-any, the server's certificate must equal the DER file byte for byte. main
    // requires the file whenever security is not none. A missing or unreadable file leaves f
    // failed, which also refuses.
    if (!o.trustAny) {
      std::ifstream f(o.serverCertFile, std::ios::binary);
      std::stringstream trusted;
      trusted << f.rdbuf();
      if (!f || trusted.str() != ep->serverCertificate) {
        std::cerr << "tallywick-opcua: the server's certificate is not the one in " << o.serverCertFile << "\n";
        return 2;
      }
    }
    std::string pki = o.pki;
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the path of the directory it
    // created.
    if (pki.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "tallywick-opcua-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) {
        std::cerr << "tallywick-opcua: no temporary folder for the client certificate\n";
        return 2;
      }
      pki = tmpl;
    }
    // The client certificate names kToolApplicationUri, and the same URI is set as applicationUri
    // below, so the two agree.
    auto credentials = MakeSelfSignedCredentials(pki, kToolApplicationUri);
    if (!credentials.ok()) {
      std::cerr << "tallywick-opcua: " << credentials.error().text() << "\n";
      return 2;
    }
    s.credentials = std::move(*credentials);
    s.applicationUri = std::string(kToolApplicationUri);
  }
  UserTokenType wanted = o.user.empty() ? UserTokenType::kAnonymous : UserTokenType::kUserName;
  // A password goes encrypted when the endpoint offers that; otherwise the
  // client refuses to send it unless the channel encrypts it.
  const UserTokenPolicy* token = nullptr;
  // A token with an empty policy takes the endpoint's policy. For anonymous, the first matching
  // token is taken. For a user name, the first match is kept as a fallback, and a later token
  // whose policy is not None replaces it and ends the search. For example, [UserName/None,
  // UserName/Basic256Sha256] picks the second, while [UserName/None] alone keeps the first.
  for (const auto& t : ep->userIdentityTokens) {
    if (t.tokenType != wanted) continue;
    bool clear = (t.securityPolicyUri.empty() ? ep->securityPolicyUri : t.securityPolicyUri) == kPolicyNone;
    if (!token || (wanted == UserTokenType::kUserName && !clear)) token = &t;
    if (wanted == UserTokenType::kAnonymous || !clear) break;
  }
  if (!token) {
    std::cerr << "tallywick-opcua: the endpoint takes no " << (o.user.empty() ? "anonymous sign-in" : "user name")
              << "\n";
    return 2;
  }
  s.tokenPolicyId = token->policyId;
  s.tokenSecurityPolicyUri = token->securityPolicyUri;
  s.user = o.user;
  s.password = o.password;
  Client client(s);
  // A failed connection exits with 2 before any command runs.
  if (Error e = client.Connect(ctx)) {
    std::cerr << "tallywick-opcua: " << e.text() << "\n";
    return 2;
  }
  // Stays 0 only when every node reads good. A problem with one node sets 1 but does not stop the
  // others.
  int status = 0;
  if (o.command == "read") {
    std::vector<NodeId> ids;
    std::vector<std::string> asked;
    // Node ids that don't parse are reported and skipped. asked keeps the typed text index-aligned
    // with ids, so each answer pairs with what the user wrote.
    for (const auto& text : o.nodes) {
      auto id = ParseNodeId(text);
      if (!id.ok()) {
        std::cout << text << ": " << id.error().text() << "\n";
        status = 1;
        continue;
      }
      ids.push_back(*id);
      asked.push_back(text);
    }
    // When no id parsed, nothing is sent, and status is already 1.
    if (!ids.empty()) {
      auto values = client.Read(ctx, ids);
      // The Read call failing as a whole counts as a service failure: the client closes and the
      // exit status is 2, not 1.
      if (!values.ok()) {
        std::cerr << "tallywick-opcua: " << values.error().text() << "\n";
        (void)client.Close(ctx);
        return 2;
      }
      for (size_t i = 0; i < asked.size(); i++) {
        // If the server returns fewer results than ids, the missing tail is reported as "no
        // answer".
        if (i >= values->size()) {
          std::cout << asked[i] << ": no answer\n";
          status = 1;
          continue;
        }
        const DataValue& v = (*values)[i];
        if (!isGood(v.status)) {
          std::cout << asked[i] << ": " << statusName(v.status) << "\n";
          status = 1;
        } else {
          // For example, an Int32 array value prints as "(Int32 array)".
          std::string type(BuiltinTypeName(v.value.type));
          if (v.value.isArray) type += " array";
          std::cout << asked[i] << " = " << VariantText(v.value) << " (" << type << ")\n";
        }
      }
    }
  } else {
    // main requires exactly one node id for browse, so nodes[0] exists.
    auto id = ParseNodeId(o.nodes[0]);
    if (!id.ok()) {
      std::cout << o.nodes[0] << ": " << id.error().text() << "\n";
      (void)client.Close(ctx);
      return 1;
    }
    BrowseDescription d;
    d.node = *id;
    auto r = client.Browse(ctx, d, 500);
    // Prints each page of references and follows continuation points with BrowseNext until one
    // comes back empty. An error or a bad status stops the loop with status 1, and references
    // already printed stay printed.
    while (true) {
      if (!r.ok()) {
        std::cerr << "tallywick-opcua: " << r.error().text() << "\n";
        status = 1;
        break;
      }
      if (!isGood(r->status)) {
        std::cout << o.nodes[0] << ": " << statusName(r->status) << "\n";
        status = 1;
        break;
      }
      for (const auto& ref : r->references) {
        std::cout << FormatNodeId(ref.nodeId.node) << "  " << ref.browseName.name << "  "
                  << nodeClassName(ref.nodeClass) << "\n";
      }
      if (r->continuationPoint.empty()) break;
      r = client.BrowseNext(ctx, r->continuationPoint);
    }
  }
  (void)client.Close(ctx);
  return status;
}

}  // namespace
}  // namespace tallywick::opcua

int main(int argc, char** argv) {
  using tallywick::opcua::Options;
  using tallywick::opcua::usage;
  Options o;
  // Leaves out the program name. The loop index i is shared with the value lambda below.
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  // Moves i onto the next argument and stores it. Returns false when the option is the last
  // argument, so a trailing "--endpoint" gives "--endpoint needs a value".
  auto value = [&](std::string& out) {
    if (i + 1 >= args.size()) return false;
    out = args[++i];
    return true;
  };
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    bool ok = true;
    if (a == "--endpoint") ok = value(o.endpoint);
    else if (a == "--security") ok = value(o.security);
    else if (a == "--policy") ok = value(o.policy);
    else if (a == "--user") ok = value(o.user);
    else if (a == "--password") ok = (o.passwordGiven = value(o.password));
    else if (a == "--server-cert") ok = value(o.serverCertFile);
    else if (a == "--trust-any") o.trustAny = true;
    else if (a == "--pki") ok = value(o.pki);
    else if (a == "read" || a == "browse") {
      // Every argument after the command word becomes a node id, even one that looks like an
      // option, so options must come before the command.
      o.command = a;
      o.nodes.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else {
      return usage("unknown option " + a);
    }
    if (!ok) return usage(a + " needs a value");
  }
  // The checks run in order, and only the first one that fails is reported.
  if (o.endpoint.empty()) return usage("give --endpoint");
  if (o.security != "none" && o.security != "sign" && o.security != "encrypt") {
    return usage("--security is none, sign or encrypt");
  }
  if (!o.user.empty() && !o.passwordGiven) return usage("--user needs --password");
  if (o.trustAny && !o.serverCertFile.empty()) return usage("give --trust-any or --server-cert, not both");
  // run compares the server's certificate unless --trust-any is given, so secure modes need one of
  // the two.
  if (o.security != "none" && !o.trustAny && o.serverCertFile.empty()) {
    return usage("with security, give --server-cert FILE.der or --trust-any");
  }
  if (o.command.empty()) return usage("give read NODEID... or browse NODEID");
  if (o.nodes.empty() || (o.command == "browse" && o.nodes.size() != 1)) {
    return usage(o.command == "read" ? "read needs node ids" : "browse takes one node id");
  }
  return tallywick::opcua::run(o);
}
