// The independent S7 server for the S7 client tests: node-snap7's S7Server
// on 127.0.0.1 at the port given, with data blocks, merkers, inputs and
// outputs holding known bytes (the tests expect exactly these). It prints
// "listening <port>" once it serves; SIGTERM or the end of the test ends it.
// --move adds DB3, a press whose values change every second (the demo's):
// DB3.DBX0.0 on while it runs (40 s of every 50), DB3.DBW2 its cycle count
// (INT, one more every 3 s while running), DB3.REAL4 a temperature.
'use strict';
const snap7 = require('node-snap7');

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? Number(process.argv[i + 1]) : fallback;
}
const port = arg('--port', 0);
const pdu = arg('--pdu', 480);
if (!Number.isInteger(port) || port < 1 || port > 65535) {
  console.error('give --port 1..65535');
  process.exit(2);
}

const db1 = Buffer.alloc(64);
db1[0] = 0xa5;                       // DB1.DBX0.0 .. 0.7: 1,0,1,0,0,1,0,1
db1[1] = 0xf0;                       // BYTE 240, SINT -16
db1.writeInt16BE(-2, 2);             // INT
db1.writeUInt16BE(0xbeef, 4);        // WORD
db1.writeInt32BE(-100000, 6);        // DINT
db1.writeUInt32BE(0xdeadbeef, 10);   // DWORD
db1.writeFloatBE(1.5, 14);           // REAL
db1.writeDoubleBE(-2.25, 18);        // LREAL
db1[26] = 0x41;                      // CHAR 'A'
db1[28] = 10;                        // STRING[10], 5 characters
db1[29] = 5;
db1.write('Hello', 30, 'latin1');

const db2 = Buffer.from([1, 2, 3, 4, 5, 6, 7, 8]);
const merkers = Buffer.alloc(32);
merkers[0] = 0x01;
merkers.writeUInt16BE(0x1234, 20);
const inputs = Buffer.from([0x08, 0, 0, 0]);
const outputs = Buffer.from([0x01, 0x7f, 0, 0]);

const db3 = Buffer.alloc(8);
const move = process.argv.includes('--move');

const server = new snap7.S7Server();
const ok =
  server.SetParam(server.LocalPort, port) &&
  server.SetParam(server.PDURequest, pdu) &&
  server.RegisterArea(server.srvAreaDB, 1, db1) &&
  server.RegisterArea(server.srvAreaDB, 2, db2) &&
  server.RegisterArea(server.srvAreaMK, merkers) &&
  server.RegisterArea(server.srvAreaPE, inputs) &&
  server.RegisterArea(server.srvAreaPA, outputs) &&
  (!move || server.RegisterArea(server.srvAreaDB, 3, db3));
if (!ok) {
  console.error('setting up the server failed: ' + server.ErrorText(server.LastError()));
  process.exit(1);
}
server.StartTo('127.0.0.1', (err) => {
  if (err) {
    console.error('start failed: ' + server.ErrorText(err));
    process.exit(1);
  }
  console.log('listening ' + port);
});

if (move) {
  let t = 0;
  let cycles = 0;
  setInterval(() => {
    const running = t % 50 < 40;
    if (running && t % 3 === 0) cycles = (cycles + 1) % 32768;
    db3[0] = running ? 1 : 0;
    db3.writeInt16BE(cycles, 2);
    db3.writeFloatBE(60 + (t % 20) * (running ? 0.5 : 0.1), 4);
    server.SetArea(server.srvAreaDB, 3, db3);  // the server serves its own copy
    t++;
  }, 1000);
}

function stop() {
  server.Stop(() => process.exit(0));
}
process.on('SIGTERM', stop);
// Ends with the test that started it, even when the test could not stop it.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) stop();
}, 1000);
