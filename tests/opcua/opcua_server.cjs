// node-opcua's server as the OPC UA tests' peer, on 127.0.0.1.
//   node opcua_server.cjs --port N [--pki DIR] [--max-lifetime MS] [--max-nodes-per-read N]
//        [--outdated] [--strict] [--no-anonymous] [--clear-password-only] [--log-reads] [--demo]
// Prints "listening N" once it serves. SIGUSR1 shuts the server down (its
// channels are closed); SIGTERM ends the process.
//   --outdated             secured endpoints only with the old Basic256 policy
//   --strict               unknown client certificates are refused; SIGUSR2
//                          trusts the DER certificate in DIR/trust-me.der and
//                          prints "trusted"
//   --no-anonymous         a user name is required
//   --clear-password-only  the endpoints without security take a user name
//                          only with the password in clear
//   --log-reads            prints "read N" for every Read request of N nodes
//   --demo                 adds the folder Press (ns=1;s=Press.Running, Press.Count,
//                          Press.Temperature) whose values change every second
//
// Address space, namespace 1 (string ids):
//   Scalar.<Type>     one variable per scalar type (values below)
//   Array.Double      [1.5, 2.5, 3.5]     Array.Int32   [1, 2, 3, 4]
//   Matrix.Int32      2x3 with dimensions
//   Uncertain         Double 7 with status UncertainInitialValue
//   Many              a folder of 1,000 variables Many.0000 .. Many.0999
// Users: operator / secret-1 and viewer / secret-2; anonymous allowed. The
// endpoints without security add the token policy "username_clear", which
// would take the password readable.
"use strict";
const path = require("path");
const os = require("os");
const fs = require("fs");
const opcua = require("node-opcua");

function arg(name, fallback) {
  const i = process.argv.indexOf("--" + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const port = Number(arg("port", "4840"));
const pki = arg("pki", fs.mkdtempSync(path.join(os.tmpdir(), "opcua-peer-")));
const maxLifetime = Number(arg("max-lifetime", "0"));
const maxNodesPerRead = Number(arg("max-nodes-per-read", "0"));
const flag = (name) => process.argv.includes("--" + name);

const users = { operator: "secret-1", viewer: "secret-2" };

const scalars = [
  ["Boolean", opcua.DataType.Boolean, true],
  ["SByte", opcua.DataType.SByte, -12],
  ["Byte", opcua.DataType.Byte, 200],
  ["Int16", opcua.DataType.Int16, -1234],
  ["UInt16", opcua.DataType.UInt16, 54321],
  ["Int32", opcua.DataType.Int32, -123456789],
  ["UInt32", opcua.DataType.UInt32, 3000000000],
  ["Int64", opcua.DataType.Int64, [0xFFFFFFFF, 0xFFFFFFFE]],  // -2 as [high, low]
  ["UInt64", opcua.DataType.UInt64, [1, 2]],                  // 4294967298
  ["Float", opcua.DataType.Float, 1.5],
  ["Double", opcua.DataType.Double, 3.25],
  ["String", opcua.DataType.String, "Line 1 running"],
  ["DateTime", opcua.DataType.DateTime, new Date(Date.UTC(2024, 0, 2, 3, 4, 5))],
  ["Guid", opcua.DataType.Guid, "09087e75-8e5e-499b-954f-f2a9603db28a"],
  ["ByteString", opcua.DataType.ByteString, Buffer.from([1, 2, 3])],
  ["NodeId", opcua.DataType.NodeId, opcua.resolveNodeId("ns=1;s=Target")],
  ["StatusCode", opcua.DataType.StatusCode, opcua.StatusCodes.BadNodeIdUnknown],
  ["QualifiedName", opcua.DataType.QualifiedName, new opcua.QualifiedName({ namespaceIndex: 1, name: "Q" })],
  ["LocalizedText", opcua.DataType.LocalizedText, new opcua.LocalizedText({ locale: "en", text: "Hello" })],
];

async function main() {
  const serverCertificateManager = new opcua.OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: !flag("strict"),
    rootFolder: path.join(pki, "server"),
  });
  await serverCertificateManager.initialize();
  const server = new opcua.OPCUAServer({
    port,
    hostname: "127.0.0.1",
    serverCertificateManager,
    allowAnonymous: !flag("no-anonymous"),
    securityModes: [opcua.MessageSecurityMode.None, opcua.MessageSecurityMode.Sign,
                    opcua.MessageSecurityMode.SignAndEncrypt],
    securityPolicies: flag("outdated")
      ? [opcua.SecurityPolicy.None, opcua.SecurityPolicy.Basic256]
      : [opcua.SecurityPolicy.None, opcua.SecurityPolicy.Basic256Sha256,
         opcua.SecurityPolicy.Aes256_Sha256_RsaPss, opcua.SecurityPolicy.Aes128_Sha256_RsaOaep],
    userManager: { isValidUser: (user, password) => users[user] !== undefined && users[user] === password },
    serverInfo: { applicationUri: "urn:tallywick:test-server", applicationName: { text: "Tallywick test server" } },
    maxConnectionsPerEndpoint: 50,
    // Caps every token's lifetime (node-opcua allows no less than 2.5 s), so clients renew often.
    ...(maxLifetime > 0 ? { defaultSecureTokenLifetime: maxLifetime } : {}),
    // Refuses larger reads with BadTooManyOperations, as some servers do.
    ...(maxNodesPerRead > 0 ? { serverCapabilities: { operationLimits: { maxNodesPerRead } } } : {}),
  });
  await server.initialize();

  const ns = server.engine.addressSpace.getOwnNamespace();
  const objects = server.engine.addressSpace.rootFolder.objects;
  const add = (id, dataType, value, extra = {}, valueRank = -1) =>
    ns.addVariable({
      organizedBy: objects,
      nodeId: "s=" + id,
      browseName: id,
      dataType,
      valueRank,
      minimumSamplingInterval: 100,
      value: { get: () => new opcua.Variant({ dataType, value, ...extra }) },
    });
  for (const [name, type, value] of scalars) {
    add("Scalar." + name, type, value, { arrayType: opcua.VariantArrayType.Scalar });
  }
  add("Array.Double", opcua.DataType.Double, [1.5, 2.5, 3.5], { arrayType: opcua.VariantArrayType.Array }, 1);
  add("Array.Int32", opcua.DataType.Int32, [1, 2, 3, 4], { arrayType: opcua.VariantArrayType.Array }, 1);
  add("Matrix.Int32", opcua.DataType.Int32, [1, 2, 3, 4, 5, 6],
      { arrayType: opcua.VariantArrayType.Matrix, dimensions: [2, 3] }, 2);
  ns.addVariable({
    organizedBy: objects,
    minimumSamplingInterval: 100,
    nodeId: "s=Uncertain",
    browseName: "Uncertain",
    dataType: opcua.DataType.Double,
    value: {
      timestamped_get: () => new opcua.DataValue({
        value: new opcua.Variant({ dataType: opcua.DataType.Double, value: 7 }),
        statusCode: opcua.StatusCodes.UncertainInitialValue,
      }),
    },
  });
  const many = ns.addFolder(objects, { nodeId: "s=Many", browseName: "Many" });
  for (let i = 0; i < 1000; i++) {
    const id = "Many." + String(i).padStart(4, "0");
    ns.addVariable({ organizedBy: many, minimumSamplingInterval: 100, nodeId: "s=" + id, browseName: id, dataType: opcua.DataType.Int32,
                     value: { get: () => new opcua.Variant({ dataType: opcua.DataType.Int32, value: i }) } });
  }

  if (flag("demo")) {
    const press = ns.addFolder(objects, { nodeId: "s=Press", browseName: "Press" });
    let t = 0;
    let cycles = 0;
    const variable = (id, dataType, get) => ns.addVariable({
      componentOf: press, nodeId: "s=Press." + id, browseName: id, dataType, minimumSamplingInterval: 100,
      value: { get: () => new opcua.Variant({ dataType, value: get() }) },
    });
    variable("Running", opcua.DataType.Boolean, () => t % 50 < 40);
    variable("Count", opcua.DataType.UInt32, () => cycles);
    variable("Temperature", opcua.DataType.Double, () => 60 + (t % 20) * (t % 50 < 40 ? 0.5 : 0.1));
    setInterval(() => {
      t++;
      if (t % 50 < 40 && t % 3 === 0) cycles++;
    }, 1000);
  }

  // The endpoints without security also offer a password in clear, which
  // the client must refuse to send.
  for (const endpoint of server.endpoints) {
    for (const d of endpoint.endpointDescriptions()) {
      if (d.securityMode !== opcua.MessageSecurityMode.None) continue;
      if (flag("clear-password-only")) {
        for (let i = d.userIdentityTokens.length - 1; i >= 0; i--) {
          if (d.userIdentityTokens[i].tokenType === opcua.UserTokenType.UserName) d.userIdentityTokens.splice(i, 1);
        }
      }
      d.userIdentityTokens.push(new opcua.UserTokenPolicy({
        policyId: "username_clear", tokenType: opcua.UserTokenType.UserName, securityPolicyUri: null }));
    }
  }

  if (flag("log-reads")) {
    server.on("request", (request) => {
      if (request.schema && request.schema.name === "ReadRequest") console.log("read " + request.nodesToRead.length);
    });
  }
  process.on("SIGUSR2", () => {
    serverCertificateManager.trustCertificate(fs.readFileSync(path.join(pki, "trust-me.der")))
      .then(() => console.log("trusted"), (e) => console.error(String(e)));
  });

  await server.start();
  fs.writeFileSync(path.join(pki, "server-cert.der"), server.getCertificate());
  process.on("SIGUSR1", () => server.shutdown(0).then(() => console.log("shut down")));
  process.on("SIGTERM", () => server.shutdown(0).then(() => process.exit(0)));
  console.log("listening " + port);
}

main().catch((e) => {
  console.error(String(e && e.stack || e));
  process.exit(1);
});
