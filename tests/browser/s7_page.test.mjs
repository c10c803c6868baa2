// A person adds a Siemens S7 connection, reads data block addresses on its
// page, maps a machine's status and count to S7 addresses, and the service
// receives pings with those values; while the PLC is gone the pings are
// held with a notice, and they resume when it is back. Against the running
// agent, the development service and node-snap7's S7 server.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  LIMIT, addConnection, cspReports, homeUntilHeld, mapNamedPoints, openBrowser, pairFirstMachine, pingsAfter, screenshot,
  startAgent, startS7Peer,
} from './harness.mjs';

test('S7: from a PLC address to the pings', { timeout: 170_000 }, async (t) => {
  const plc = await startS7Peer(t);
  const stack = await startAgent(t, { autoPairAfter: 3 });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();

  await pairFirstMachine(page, stack);
  const connectionId = await addConnection(page, stack, {
    type: 's7',
    heading: 'Add a Siemens S7 connection',
    label: 'Siemens S7',
    fields: [['Name', 'Line PLC'], ['IP address or host name', '127.0.0.1'], ['Port', String(plc.port)], ['Rack', '0'],
      ['Slot', '1'], ['Read every (ms)', '200']],
  });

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
  await mapNamedPoints(page, stack, { running: 'db1.dbx0.0', cycles: 'DB2.DBB7', temp: 'DB1.REAL14' });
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

  await homeUntilHeld(page, stack, true);
  await screenshot(page, 's7-held.png');
  const heldAt = stack.service.count('ping from Machine 1');

  await plc.start();
  await homeUntilHeld(page, stack, false);
  assert.ok((await pingsAfter(stack, heldAt)) > heldAt, 'pings resume once the PLC is back');

  assert.deepEqual(await cspReports(page), []);
  assert.deepEqual(problems, []);
});
