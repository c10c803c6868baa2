// Shared pieces of the browser tests: a development service and an agent
// started for one test on free loopback ports, Debian's chromium, and a
// folder for screenshots.
//
// The programs are found from the command line
//   node home_page.test.mjs --agent PATH --devservice PATH --logix-server PATH --output DIR
// or from TALLYWICK_AGENT_BINARY, TALLYWICK_DEVSERVICE_BINARY,
// TALLYWICK_LOGIX_SERVER_BINARY and TALLYWICK_BROWSER_OUTPUT (CMake passes
// both forms' values).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

const { values: cli } = parseArgs({
  options: {
    agent: { type: 'string' },
    devservice: { type: 'string' },
    'logix-server': { type: 'string' },
    output: { type: 'string' },
    source: { type: 'string' },
  },
  strict: false,
});

const agentBinary = cli.agent ?? process.env.TALLYWICK_AGENT_BINARY;
const devserviceBinary = cli.devservice ?? process.env.TALLYWICK_DEVSERVICE_BINARY;
const logixServerBinary = cli['logix-server'] ?? process.env.TALLYWICK_LOGIX_SERVER_BINARY;
const sourceDir = cli.source ?? process.env.TALLYWICK_SOURCE_DIR;
export const outputDir = path.resolve(cli.output ?? process.env.TALLYWICK_BROWSER_OUTPUT ?? 'browser-output');

// Waits longer than any of these should take; a test fails instead of hanging.
export const LIMIT = 30_000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Runs `fn` when the test ends, in the reverse order of registration (so
// the browser closes before the agent stops: an open page would hold the
// agent's shutdown). Every step runs even when one before it fails.
const cleanups = new WeakMap();
export function onEnd(t, fn) {
  let steps = cleanups.get(t);
  if (!steps) {
    steps = [];
    cleanups.set(t, steps);
    t.after(async () => {
      const errors = [];
      for (const step of steps.reverse()) {
        try {
          await step();
        } catch (err) {
          errors.push(err);
        }
      }
      if (errors.length > 0) throw errors[0];
    });
  }
  steps.push(fn);
}

// Children still running when this process exits (a cleanup that failed
// half-way) are killed, so no agent outlives its test run.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// A child process whose standard output and error are kept for waiting and
// for failure messages.
class Child {
  constructor(name, file, args, env, { stdin = 'ignore' } = {}) {
    if (!file) throw new Error(`the path of ${name} is not given (see harness.mjs)`);
    this.name = name;
    this.output = '';
    this.waiters = [];
    this.exited = new Promise((resolve) => {
      this.proc = spawn(file, args, { env, stdio: [stdin, 'pipe', 'pipe'] });
      running.add(this.proc);
      this.proc.on('error', (err) => {
        this.append(`\n[${name} could not start: ${err.message}]\n`);
        resolve(null);
      });
      this.proc.on('exit', (code, signal) => {
        running.delete(this.proc);
        this.append(`\n[${name} exited: ${signal ?? code}]\n`);
        resolve(code ?? signal);
      });
    });
    this.proc.stdout.setEncoding('utf8').on('data', (s) => this.append(s));
    this.proc.stderr.setEncoding('utf8').on('data', (s) => this.append(s));
  }

  append(text) {
    this.output += text;
    for (const w of [...this.waiters]) w();
  }

  // Resolves once the output holds `text` (counting from `from`).
  waitForOutput(text, { from = 0, timeout = LIMIT } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (this.output.indexOf(text, from) >= 0) {
          done();
          resolve();
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`${this.name} did not print ${JSON.stringify(text)}; its output:\n${this.output}`));
      }, timeout);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      this.waiters.push(check);
      check();
    });
  }

  count(text) {
    return this.output.split(text).length - 1;
  }

  // Asks the program to stop like Ctrl+C would, and kills it when it does
  // not within a few seconds.
  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null || !this.proc.pid) return;
    this.proc.kill('SIGINT');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 8_000);
    await this.exited;
    clearTimeout(timer);
  }
}

// Starts the development service and an agent with a fresh data folder
// whose settings file points at it. Everything is stopped and removed when
// the test `t` ends.
export async function startAgent(t, { autoPairAfter = 0, machineName = '', log = undefined } = {}) {
  const servicePort = await freePort();
  const port = await freePort();
  const dataDir = mkdtempSync(path.join(os.tmpdir(), 'tallywick-browser-'));
  onEnd(t, () => rmSync(dataDir, { recursive: true, force: true }));
  const config = { server: `http://127.0.0.1:${servicePort}`, port };
  if (log) config.log = log;
  const configPath = path.join(dataDir, 'config.json');
  writeFileSync(configPath, JSON.stringify(config));

  const serviceArgs = ['--port', String(servicePort), '--auto-pair-after', String(autoPairAfter)];
  if (machineName) serviceArgs.push('--machine-name', machineName);
  const service = new Child('tallywick-devservice', devserviceBinary, serviceArgs, process.env);
  let agent;
  onEnd(t, () => service.stop());
  await service.waitForOutput('development service on');
  onEnd(t, () => agent?.stop());

  const launch = async () => {
    agent = new Child('tallywick-agent', agentBinary, [], {
      ...process.env,
      TALLYWICK_AGENT_DATA: dataDir,
      NOTIFY_SOCKET: '',
    });
    await agent.waitForOutput('setup page ready');
    return agent;
  };
  const stack = { service, agent: await launch(), port, servicePort, dataDir, configPath, url: `http://127.0.0.1:${port}` };
  // Starts the agent again on the same data folder and port after
  // stack.agent.stop(), as a person would after stopping it.
  stack.startAgain = async () => {
    stack.agent = await launch();
  };
  return stack;
}

// Debian's chromium, headless, closed when the test ends. Every page opened
// in the returned context records what would show a fault: script errors,
// console errors and content-security-policy reports.
export async function openBrowser(t) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-dev-shm-usage'],
  });
  onEnd(t, () => browser.close());
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  const problems = [];
  context.on('page', (page) => watchPage(page, problems));
  return { browser, context, problems };
}

function watchPage(page, problems) {
  page.on('pageerror', (err) => problems.push(`script error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  // Violations are reported to the page as events; collect them in the page
  // and read them with cspReports().
  page.addInitScript(() => {
    window.__cspReports = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspReports.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
    });
  });
}

// Answers the page's questions before unpairing or deleting with yes, and
// keeps them for the test to check what was asked.
export function acceptQuestions(page) {
  const asked = [];
  page.on('dialog', (d) => {
    asked.push(d.message());
    d.accept();
  });
  return asked;
}

export function cspReports(page) {
  return page.evaluate(() => window.__cspReports ?? []);
}

export async function screenshot(page, name) {
  mkdirSync(outputDir, { recursive: true });
  const file = path.join(outputDir, name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// The text of a machine row's live part (data-f), '' when hidden.
export function livePart(page, machineId, field) {
  return page.locator(`[id="m-${machineId}"] [data-f="${field}"]`);
}

// Marks the current document, so a later check can tell that the page was
// updated in place rather than loaded again.
export async function markDocument(page) {
  await page.evaluate(() => {
    window.__sameDocument = true;
  });
}

export function sameDocument(page) {
  return page.evaluate(() => window.__sameDocument === true);
}

// Waits until the machine's "last ping" text differs from `before`: the
// agent pinged again and the page heard of it.
export async function waitForNextPing(page, machineId, before) {
  await page.waitForFunction(
    ([id, text]) => {
      const el = document.querySelector(`[id="m-${id}"] [data-f="lastPing"]`);
      return el !== null && el.textContent !== text && el.textContent !== 'not yet';
    },
    [machineId, before],
    { timeout: LIMIT },
  );
}

// Presses "Pair a machine" on the home page and waits for the code.
export async function startPairingFromPage(page) {
  await page.getByRole('button', { name: 'Pair a machine', exact: true }).click();
  const code = page.getByLabel('Pairing code', { exact: true });
  await code.waitFor({ timeout: LIMIT });
  return (await code.textContent()).trim();
}

// Pairs the first machine from the home page (the development service
// approves it by itself) and waits for its row.
export async function pairFirstMachine(page, stack) {
  await page.goto(stack.url + '/');
  await startPairingFromPage(page);
  await page.locator('[id="m-machine-1"]').waitFor({ timeout: LIMIT });
}

// Adds a connection of `type` through its form, filling each field by its
// label, and waits for the connection's page; gives the connection's ID.
export async function addConnection(page, stack, { type, heading, label, fields }) {
  await page.goto(stack.url + '/connections?add=' + type);
  await page.getByRole('heading', { name: heading }).waitFor();
  const form = page.locator('#connection-form form');
  for (const [name, value] of fields) await form.getByLabel(name, { exact: true }).fill(value);
  await form.getByRole('button', { name: 'Save' }).click();
  await page.waitForURL(/\/connection\?id=c[0-9a-f]{8}$/);
  await page.getByText('Connection · ' + label).waitFor();
  return new URL(page.url()).searchParams.get('id');
}

// Maps machine-1 to points found by name: running when `running` is on,
// else idle; the cycle count from `cycles`; the "temp" metric from `temp`.
export async function mapNamedPoints(page, stack, { running, cycles, temp }) {
  await page.goto(stack.url + '/mapping?machine=machine-1');
  await page.getByRole('heading', { name: 'Machine 1' }).waitFor();
  await page.locator('[name="rule0.node"]').fill(running);
  await page.locator('[name="rule0.status"]').selectOption('run');
  await page.getByLabel('Status when no rule matches', { exact: true }).selectOption('idle');
  await page.locator('[name="cycles.node"]').fill(cycles);
  await page.locator('[name="metric0.name"]').fill('temp');
  await page.locator('[name="metric0.node"]').fill(temp);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForURL(/\/mapping\?machine=machine-1$/);
}

const heldNotice = "isn't pinging and shows No signal in Corvanta";

// Loads the home page until it shows (want) or no longer shows the notice
// of a machine whose pings are held.
export async function homeUntilHeld(page, stack, want) {
  const deadline = Date.now() + 60_000;
  for (;;) {
    await page.goto(stack.url + '/');
    if ((await page.locator('body').textContent()).includes(heldNotice) === want) return;
    if (Date.now() > deadline) assert.fail(`the home page ${want ? 'never showed' : 'kept showing'} the held notice`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

// Waits (up to 45 s) for Machine 1's pings to pass `count`; gives the count.
export async function pingsAfter(stack, count) {
  const deadline = Date.now() + 45_000;
  while (stack.service.count('ping from Machine 1') <= count && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 200));
  }
  return stack.service.count('ping from Machine 1');
}

// A pymodbus server on a free loopback port with every area's addresses
// 0..199 at 0 (tests/support/modbus_peer.py). set(area, address, ...values)
// changes values while the test runs; the server stops with the test.
export async function startModbusPeer(t) {
  if (!sourceDir) throw new Error('the source folder is not given (--source or TALLYWICK_SOURCE_DIR)');
  const script = path.join(sourceDir, 'tests', 'support', 'modbus_peer.py');
  // The peer exits when its standard input closes, so it never outlives us.
  const peer = new Child('modbus peer', '/usr/bin/python3', [script, '--layout', 'machine'], process.env, {
    stdin: 'pipe',
  });
  onEnd(t, () => {
    peer.proc.stdin.end();
    return peer.stop();
  });
  await peer.waitForOutput('port ');
  const port = Number(/port (\d+)/.exec(peer.output)[1]);
  return {
    port,
    peer,
    async set(area, address, ...values) {
      const from = peer.output.length;
      peer.proc.stdin.write(`set ${area} ${address} ${values.join(' ')}\n`);
      await peer.waitForOutput('ok', { from });
    },
  };
}

// node-snap7's S7 server (tests/s7/snap7_peer.cjs, installed by the build
// beside this folder) on a loopback port: DB1, DB2, flags, inputs and
// outputs hold the bytes listed in that script. stop() ends it, start()
// serves again on the same port; it also stops with the test.
export async function startS7Peer(t) {
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 's7', 'snap7_peer.cjs');
  const port = await freePort();
  const plc = {
    port,
    child: null,
    async start() {
      this.child = new Child('snap7 peer', process.execPath, [script, '--port', String(port)], process.env);
      await this.child.waitForOutput('listening ' + port);
    },
    async stop() {
      if (this.child) this.child.proc.kill('SIGKILL');
      if (this.child) await this.child.exited;
      this.child = null;
    },
  };
  onEnd(t, () => plc.stop());
  await plc.start();
  return plc;
}

// The Logix test server (tallywick-logix-server) on a loopback port, with
// Dint counting up and Real moving on their own, and controller DINT tags
// named as in `extraNames`. stop() ends it, start() serves again on the same
// port; it also stops with the test.
export async function startLogixServer(t, { moveEveryMs = 300, extraNames = [] } = {}) {
  const port = await freePort();
  const plc = {
    port,
    child: null,
    async start() {
      const args = ['--port', String(port), '--move-every-ms', String(moveEveryMs)];
      for (const name of extraNames) args.push('--extra-name', name);
      this.child = new Child('tallywick-logix-server', logixServerBinary, args, process.env);
      await this.child.waitForOutput('listening ' + port);
    },
    async stop() {
      if (this.child) this.child.proc.kill('SIGKILL');
      if (this.child) await this.child.exited;
      this.child = null;
    },
  };
  onEnd(t, () => plc.stop());
  await plc.start();
  return plc;
}

// node-opcua's server (tests/opcua/opcua_server.cjs, installed by the build
// beside this folder) on a loopback port, with the users operator/secret-1
// and viewer/secret-2. Its certificate lives in a folder of its own:
// restart({ newCertificate: true }) serves on the same port with a new one.
// certificate() gives the DER bytes it presents now. It stops with the test.
export async function startOpcuaServer(t) {
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'opcua', 'opcua_server.cjs');
  const port = await freePort();
  const pkis = [];
  const server = {
    port,
    endpoint: `opc.tcp://127.0.0.1:${port}`,
    child: null,
    pki: '',
    async start({ newCertificate = false } = {}) {
      if (!this.pki || newCertificate) {
        this.pki = mkdtempSync(path.join(os.tmpdir(), 'opcua-browser-'));
        pkis.push(this.pki);
      }
      this.child = new Child('node-opcua server', process.execPath, [script, '--port', String(port), '--pki', this.pki],
        process.env);
      await this.child.waitForOutput('listening ' + port, { timeout: 60_000 });
    },
    async stop() {
      if (this.child) this.child.proc.kill('SIGKILL');
      if (this.child) await this.child.exited;
      this.child = null;
    },
    async restart(options) {
      await this.stop();
      await this.start(options);
    },
    certificate() {
      return readFileSync(path.join(this.pki, 'server-cert.der'));
    },
  };
  onEnd(t, async () => {
    await server.stop();
    for (const dir of pkis) rmSync(dir, { recursive: true, force: true });
  });
  await server.start();
  return server;
}
