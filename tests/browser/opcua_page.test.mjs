// A person adds an OPC UA connection that signs in with a user name over an
// encrypted channel, trusts the server's certificate after comparing its
// thumbprint, browses the server, reads one node, maps a machine's status,
// count and a metric to nodes, and the service receives pings with those
// values. The server then comes back with a new certificate: the reads stop
// with the notice until the person trusts the new one. Against the running
// agent, the development service and node-opcua's server.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import test from 'node:test';

import {
  LIMIT, addConnection, cspReports, homeUntilHeld, mapNamedPoints, openBrowser, pairFirstMachine, pingsAfter, screenshot,
  startAgent, startOpcuaServer,
} from './harness.mjs';

function thumbprint(der, algorithm) {
  return createHash(algorithm).update(der).digest('hex').toUpperCase().match(/../g).join(':');
}

// The pings the service printed for the machine, as objects.
function pings(service) {
  const mark = 'ping from Machine 1: {';
  return service.output
    .split('\n')
    .filter((line) => line.includes(mark))
    .map((line) => JSON.parse(line.slice(line.indexOf(mark) + mark.length - 1)));
}

// Waits on the connection's page for the trust box, checks it shows the
// server's certificate, and trusts it.
async function trust(page, stack, server, connectionId, heading) {
  await page.goto(stack.url + '/connection?id=' + connectionId);
  await page.getByRole('heading', { name: heading }).waitFor({ timeout: LIMIT });
  assert.equal(await page.locator('#thumbprint').textContent(), thumbprint(server.certificate(), 'sha1'));
  assert.equal(await page.locator('#trust [name="sha256"]').getAttribute('value'),
    thumbprint(server.certificate(), 'sha256'));
  await screenshot(page, heading === 'Trust this server?' ? 'opcua-trust.png' : 'opcua-changed.png');
  await page.getByRole('button', { name: 'Trust', exact: true }).click();
  await page.waitForURL(new RegExp('/connection\\?id=' + connectionId + '$'));
  // The page reloads itself once the reader has opened its session.
  await page.locator('#node-list').waitFor({ timeout: LIMIT }).catch(async (err) => {
    assert.fail(`no list of nodes after trusting (${err.message}); the page said:\n${await page.locator('main').textContent()}`);
  });
}

test('OPC UA: trust, browse, map, pings; a new server certificate asks again', { timeout: 170_000 }, async (t) => {
  const server = await startOpcuaServer(t);
  const stack = await startAgent(t, { autoPairAfter: 3 });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();

  await pairFirstMachine(page, stack);
  const connectionId = await addConnection(page, stack, {
    type: 'opcua',
    heading: 'Add an OPC UA connection',
    label: 'OPC UA',
    fields: [['Name', 'Press server'], ['Address', server.endpoint], ['Read every (ms)', '200'],
      ['User name', 'operator'], ['Password', 'secret-1']],
  });
  await trust(page, stack, server, connectionId, 'Trust this server?');

  // The Objects folder: a variable's value and type, a folder's link.
  const row = (node) => page.locator(`#node-list tr[data-node="${node}"]`);
  await page.waitForFunction(
    () => document.querySelector('#node-list tr[data-node="ns=1;s=Scalar.Double"] [data-f="value"]')?.textContent === '3.25',
    null, { timeout: LIMIT });
  assert.equal(await row('ns=1;s=Scalar.Double').locator('td').nth(2).textContent(), 'Double');
  await page.getByRole('link', { name: 'Many', exact: true }).click();
  await page.waitForURL(/node=ns%3D1%3Bs%3DMany/);
  assert.equal(await page.locator('#trail').textContent(), 'Objects / Many');
  assert.equal(await page.locator('#node-list tbody tr').count(), 300);
  await page.locator('#more').waitFor();
  await screenshot(page, 'opcua-browse.png');
  await page.getByRole('link', { name: 'Objects', exact: true }).click();
  await page.waitForURL(/node=i%3D85/);

  // One node read as typed.
  await page.getByLabel('Node id', { exact: true }).fill('ns=1;s=Scalar.UInt16');
  await page.getByRole('button', { name: 'Read', exact: true }).click();
  await page.waitForURL(/one=/);
  assert.equal(await page.locator('#one').textContent(), '54321');

  // Map the machine and see the pings.
  await mapNamedPoints(page, stack, { running: 'ns=1;s=Scalar.Boolean', cycles: 'ns=1;s=Scalar.UInt16',
    temp: 'ns=1;s=Scalar.Double' });
  const deadline = Date.now() + LIMIT;
  const mapped = () => pings(stack.service).filter((p) => p.status === 'run' && p.cycleCount === 54321);
  while (mapped().length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
  assert.ok(mapped().length > 0, `a ping with the running status and the count; the service printed:\n${stack.service.output}`);
  assert.equal(mapped()[0].custom?.temp, 3.25);

  // The server comes back with another certificate: reads stop, pings are
  // held, and the page asks again.
  await server.restart({ newCertificate: true });
  await homeUntilHeld(page, stack, true);
  await trust(page, stack, server, connectionId, "The server's certificate changed");
  const heldAt = stack.service.count('ping from Machine 1');
  await homeUntilHeld(page, stack, false);
  assert.ok((await pingsAfter(stack, heldAt)) > heldAt, 'pings resume once the new certificate is trusted');

  assert.deepEqual(await cspReports(page), []);
  assert.deepEqual(problems, []);
});
