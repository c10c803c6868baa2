// The OPC UA row: points by node id, read on one kept session; its page
// browses the server.
#include "devices/opcua_checks.h"
#include "devices/rounds.h"
#include "devices/rows.h"

namespace tallywick {
namespace {

// The values are what Connection::Security stores and what the session's mode choice reads; the
// labels are what the form shows.
constexpr FieldChoice kSecurities[] = {
    {"encrypt", "Encrypted (recommended)"}, {"sign", "Signed only"}, {"none", "No security"}};

// Removes " (recommended)" so that "encrypt" reads "Encrypted" in a summary; a value not in
// kSecurities is returned as it stands.
std::string securityLabel(const std::string& security) {
  for (const FieldChoice& o : kSecurities) {
    if (o.value != security) continue;
    std::string label(o.label);
    const std::string_view recommended = " (recommended)";
    if (label.ends_with(recommended)) label.resize(label.size() - recommended.size());
    return label;
  }
  return security;
}

// Gives, for example, "OPC UA · Signed only · user op", or "OPC UA · Encrypted · anonymous" when
// the user name is blank.
std::string describe(const Connection& c) {
  return std::string(kOpcuaRow.label) + " · " + securityLabel(c.Security) + " · " +
         (c.User.empty() ? std::string("anonymous") : "user " + c.User);
}

std::string address(const Connection& c) { return c.Endpoint; }

// Each round gets only the OPC UA part of the round options, so tests can swap the dial function,
// identity and limits there.
std::unique_ptr<Round> makeRound(const Connection& c, const RoundOptions& o) { return newOpcuaRound(c, o.opcua); }

using K = ConnectionField::Kind;
// Text fields bind to string members of Connection. The poll interval binds to a number member,
// with kPollNotNumber as its message, and the security field offers kSecurities.
constexpr ConnectionField kFields[] = {
    {K::kText, "Name", "name", 60, "KEPServer", "", "", &Connection::Name},
    {K::kText, "Address", "endpoint", 300, "opc.tcp://10.0.0.5:4840", "opc.tcp://", "",
     &Connection::Endpoint},
    {K::kNumber, "Read every (ms)", "pollMs", 0, "", "1000", kPollNotNumber, nullptr, &Connection::PollMS},
    {K::kSecurity, "Security", "security", 0, "", "encrypt", "", &Connection::Security, nullptr, kSecurities},
    {K::kUser, "User name", "user", 100, "blank for anonymous", "", "", &Connection::User},
    {K::kPassword, "Password", "password", 0, "saved; type to change", "", "", &Connection::Password},
};

}  // namespace

// Joins the form fields, the connection and point checks, the summary texts and newOpcuaRound into
// the row the pages list. Its help text names the common server ports for the address.
const ConnectionType kOpcuaRow{
    .id = "opcua",
    .label = "OPC UA",
    .article = "an",
    .fieldWord = "node id",
    .pointHead = "Node id",
    .pointHint = "ns=2;s=…",
    .named = true,
    .checkConnection = validateOPCUA,
    .checkPoint = validateNode,
    .fields = kFields,
    .help =
        "The address is the server's endpoint: KEPServerEX uses port 49320, Ignition 62541, most PLCs and "
        "other servers 4840. Encrypted is right for almost every server. A blank user name signs in "
        "anonymously; a password is stored encrypted on this PC, like the ping tokens.",
    .mappingHelp =
        "Use Find to browse the server and pick a node, or paste a node id from the connection's "
        "browse page.",
    .describe = describe,
    .address = address,
    .makeRound = makeRound,
    .page = "browse",
    .keepsPassword = true,
    .trustsServers = true,
};

}  // namespace tallywick
