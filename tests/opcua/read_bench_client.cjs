// node-opcua's client doing what bench/opcua_read_bench measures of ours:
// one Read of the Value of 200 nodes, again and again, on the None endpoint.
//   node read_bench_client.cjs --endpoint URL --reads N
// Prints "cpu_per_node_ns X" (this process's user + system CPU over the
// reads, divided by reads x 200) and "reads N".
"use strict";
const opcua = require("node-opcua");

function arg(name, fallback) {
  const i = process.argv.indexOf("--" + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

async function main() {
  const endpoint = arg("endpoint", "opc.tcp://127.0.0.1:4840");
  const reads = Number(arg("reads", "200"));
  const client = opcua.OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
  await client.connect(endpoint);
  const session = await client.createSession();
  const nodes = [];
  for (let i = 0; i < 200; i++) {
    nodes.push({ nodeId: "ns=1;s=Many." + String(i).padStart(4, "0"), attributeId: opcua.AttributeIds.Value });
  }
  for (let i = 0; i < 20; i++) await session.read(nodes, 0);  // warm up
  const before = process.cpuUsage();
  for (let i = 0; i < reads; i++) {
    const values = await session.read(nodes, 0);
    if (values.length !== 200) throw new Error("short answer");
  }
  const used = process.cpuUsage(before);
  console.log("cpu_per_node_ns " + ((used.user + used.system) * 1000) / (reads * 200));
  console.log("reads " + reads);
  await session.close();
  await client.disconnect();
}

main().catch((e) => {
  console.error(String(e && e.stack || e));
  process.exit(1);
});
