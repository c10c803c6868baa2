// A person adds a Siemens S7 connection, reads data block addresses on its
// page, maps a machine's status and count to S7 addresses, and the service
// receives pings with those values; while the PLC is gone the pings are
// held with a notice, and they resume when it is back. Against the running
// agent, the development service and node-snap7's S7 server.
import assert from 'node:assert/strict';
import test from 'node:test';

import { LIMIT, cspReports, openBrowser, screenshot, startAgent, startPairingFromPage, startS7Peer } from './harness.mjs';

test('S7: from a PLC address to the pings', { timeout: 170_000 }, async (t) => {
  const plc = await startS7Peer(t);
  const stack = await startAgent(t, { autoPairAfter: 3 });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();

  await page.goto(stack.url + '/');
  await startPairingFromPage(page);
  await page.locator('[id="m-machine-1"]').waitFor({ timeout: LIMIT });

  await page.goto(stack.url + '/connections?add=s7');
  await page.getByRole('heading', { name: 'Add a Siemens S7 connection' }).waitFor();
  const form = page.locator('#connection-form form');
  await form.getByLabel('Name', { exact: true }).fill('Line PLC');
  await form.getByLabel('IP address or host name', { exact: true }).fill('127.0.0.1');
  await form.getByLabel('Port', { exact: true }).fill(String(plc.port));
  await form.getByLabel('Rack', { exact: true }).fill('0');
  await form.getByLabel('Slot', { exact: true }).fill('1');
  await form.getByLabel('Read every (ms)', { exact: true }).fill('200');
  await form.getByRole('button', { name: 'Save' }).click();
  await page.waitForURL(/\/connection\?id=c[0-9a-f]{8}$/);
  await page.getByText('Connection · Siemens S7').waitFor();
  const connectionId = new URL(page.url()).searchParams.get('id');

  // Addresses as typed, one bad, one repeated in another spelling.
  await page.getByLabel('Addresses, one per line').fill('db1.dbw2\nDB1.DBW2\nDB1.REAL14\nDB1.STRING28\nDB0.DBW0');
  await page.getByRole('button', { name: 'Read', exact: true }).click();
  await page.waitForURL(/read=/);
  const row = (key) => page.locator(`#asked tr[data-key="${key}"]`);
  await page.waitForFunction(() => document.querySelector('#asked tr[data-key="DB1.DBW2"] [data-f="value"]')?.textContent === '-2', null, { timeout: LIMIT });
  assert.equal(await row('DB1.DBW2').locator('td').first().textContent(), 'db1.dbw2');
  assert.equal(await row('DB1.DBW2').locator('[data-f="type"]').textContent(), 'INT');
  assert.equal(await page.locator('#asked tbody tr').count(), 4);
  assert.equal(await row('DB1.REAL14').locator('[data-f="value"]').textContent(), '1.5');
  assert.equal(await row('DB1.STRING28').locator('[data-f="value"]').textContent(), 'Hello');
  const bad = page.locator('#asked tr', { hasText: 'DB0.DBW0' }).locator('[data-f="value"]');
  assert.equal(await bad.textContent(), '"DB0.DBW0": data blocks are numbered 1 to 65535');
  assert.equal(await bad.getAttribute('class'), 'bad');
  await screenshot(page, 's7-addresses.png');

  // Map the machine: running on a bit, the cycle count from a byte, a REAL metric.
  await page.goto(stack.url + '/mapping?machine=machine-1');
  await page.getByRole('heading', { name: 'Machine 1' }).waitFor();
  await page.locator('[name="rule0.node"]').fill('db1.dbx0.0');
  await page.locator('[name="rule0.status"]').selectOption('run');
  await page.getByLabel('Status when no rule matches', { exact: true }).selectOption('idle');
  await page.locator('[name="cycles.node"]').fill('DB2.DBB7');
  await page.locator('[name="metric0.name"]').fill('temp');
  await page.locator('[name="metric0.node"]').fill('DB1.REAL14');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForURL(/\/mapping\?machine=machine-1$/);
  // Stored in the key form.
  assert.equal(await page.locator('[name="rule0.node"]').inputValue(), 'DB1.DBX0.0');
  await page.waitForFunction(() => document.getElementById('ping')?.textContent.includes('"cycleCount": 8'), null, { timeout: LIMIT });
  assert.deepEqual(JSON.parse(await page.locator('#ping').textContent()), {
    status: 'run',
    cycleCount: 8,
    custom: { temp: 1.5 },
  });
  await stack.service.waitForOutput('"cycleCount":8', { timeout: LIMIT });
  assert.match(stack.service.output, /ping from Machine 1: .*"status":"run"/);
  await screenshot(page, 's7-mapping.png');

  // The PLC goes: the connection page's state turns bad live, and the
  // machine's pings are held with the notice on the home page.
  await page.goto(stack.url + '/connection?id=' + connectionId + '&read=DB1.DBW2');
  await page.getByText('Connection · Siemens S7').waitFor();
  await page.evaluate(() => { window.__sameDocument = true; });
  await plc.stop();
  await page.waitForFunction(() => document.getElementById('state')?.className === 'bad', null, { timeout: LIMIT });
  assert.match(await page.locator('#state').textContent(), /refused the connection: check the address and that it is a Siemens S7 PLC/);
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  await screenshot(page, 's7-gone.png');

  const held = "isn't pinging and shows No signal in Corvanta";
  const homeUntil = async (want) => {
    const deadline = Date.now() + 60_000;
    for (;;) {
      await page.goto(stack.url + '/');
      if ((await page.locator('body').textContent()).includes(held) === want) return;
      if (Date.now() > deadline) assert.fail(`the home page ${want ? 'never showed' : 'kept showing'} the held notice`);
      await new Promise((r) => setTimeout(r, 500));
    }
  };
  await homeUntil(true);
  await screenshot(page, 's7-held.png');
  const heldAt = stack.service.count('ping from Machine 1');

  await plc.start();
  await homeUntil(false);
  const deadline = Date.now() + 45_000;
  while (stack.service.count('ping from Machine 1') <= heldAt && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.ok(stack.service.count('ping from Machine 1') > heldAt, 'pings resume once the PLC is back');

  assert.deepEqual(await cspReports(page), []);
  assert.deepEqual(problems, []);
});
