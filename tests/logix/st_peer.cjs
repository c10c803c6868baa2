// Reads and lists the tags of an EtherNet/IP server with the npm package
// st-ethernet-ip, an EtherNet/IP client written apart from ours, and prints
// what it found as one JSON line. Used by the tests to check the Logix test
// server against a client that is not ours.
//
//   node st_peer.cjs --port N --slot S --read "Dint;Grid[1,2];Program:MainProgram.Count"
"use strict";

const config = require("st-ethernet-ip/dist/config");
const { Controller, Tag } = require("st-ethernet-ip");

function arg(name, fallback) {
  const i = process.argv.indexOf("--" + name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

async function main() {
  // The package always dials the standard port; the test server listens on a free one.
  config.EIP_PORT = Number(arg("port", "44818"));
  const plc = new Controller();
  await plc.connect("127.0.0.1", Number(arg("slot", "0")));
  const values = {};
  for (const full of arg("read", "").split(";").filter(Boolean)) {
    const m = /^Program:([^.]+)\.(.*)$/.exec(full);
    try {
      const tag = m ? new Tag(m[2], m[1]) : new Tag(full);
      await plc.readTag(tag);
      values[full] = tag.value;
    } catch (e) {
      values[full] = { error: String(e && e.message ? e.message : e && e.generalStatusCode !== undefined ? "status " + e.generalStatusCode : JSON.stringify(e)) };
    }
  }
  const tags = plc.tagList.map((t) => ({
    name: t.name,
    program: t.program,
    type: t.type.typeName,
    code: t.type.code,
    structure: t.type.structure,
    dims: t.type.arrayDims,
  }));
  const plain = (k, v) => (typeof v === "bigint" ? v.toString() : v);
  console.log(JSON.stringify({ controller: plc.properties.name, values, tags }, plain));
  await plc.disconnect();
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error("st-ethernet-ip failed:", e && e.stack ? e.stack : e);
    process.exit(1);
  },
);
