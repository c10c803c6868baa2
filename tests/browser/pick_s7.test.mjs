// A person maps a machine on a Siemens S7 PLC by building addresses in the
// picker instead of typing them into the form: each one read shows its type,
// live value and fit, and Use puts its key form into the field. The saved
// mapping's pings carry the values; with the PLC gone the drawer says why.
// Against the running agent, the development service and node-snap7's S7
// server.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  LIMIT, addConnection, cspReports, openBrowser, pairFirstMachine, screenshot, startAgent, startS7Peer,
} from './harness.mjs';

test('picker on S7: build, read, pick and save; a PLC that is gone shows why', { timeout: 170_000 }, async (t) => {
  const plc = await startS7Peer(t);
  const stack = await startAgent(t, { autoPairAfter: 3 });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();

  await pairFirstMachine(page, stack);
  await addConnection(page, stack, {
    type: 's7',
    heading: 'Add a Siemens S7 connection',
    label: 'Siemens S7',
    fields: [['Name', 'Line PLC'], ['IP address or host name', '127.0.0.1'], ['Port', String(plc.port)], ['Rack', '0'],
      ['Slot', '1'], ['Read every (ms)', '200']],
  });
  await page.goto(stack.url + '/mapping?machine=machine-1');
  await page.getByRole('heading', { name: 'Machine 1' }).waitFor();

  const drawer = page.locator('#picker');
  const pickedPart = (name) => drawer.locator(`[data-f="picked"] [data-f="${name}"]`);
  const builder = drawer.locator('form[data-load]');
  const build = async (area, block, type, offset) => {
    await builder.locator('[name="area"]').selectOption(area);
    await builder.locator('[name="block"]').fill(block);
    await builder.locator('[name="type"]').selectOption(type);
    await builder.locator('[name="offset"]').fill(offset);
    return builder.locator('[name="add"]').inputValue();
  };
  // Reads the address and waits for it to be the one selected.
  const read = async (name) => {
    await builder.getByRole('button', { name: 'Read', exact: true }).click();
    await drawer.locator(`tr.chosen[data-name="${name}"]`).waitFor({ timeout: LIMIT });
  };

  // A metric: the builder writes the address as it is typed.
  await page.locator('[name="metric0.name"]').fill('temp');
  await page.locator('button[data-find][data-prefix="metric0"]').click();
  await builder.waitFor({ timeout: LIMIT });
  assert.equal(await drawer.locator('[data-f="for"]').textContent(), 'Machine 1 · Find an address for temp');
  assert.equal(await build('DB', '10', 'DINT', '4'), 'DB10.DINT4');
  assert.equal(await build('DB', '10', 'BOOL', '0.1'), 'DB10.DBX0.1');
  assert.equal(await build('DB', '', 'BOOL', '3'), 'DB1.DBX3.0');
  assert.equal(await build('M', '', 'BOOL', '20'), 'M20.0');
  assert.equal(await build('M', '', 'INT', '20'), 'MW20');
  await read('MW20');
  assert.equal(await pickedPart('value').textContent(), '4660');
  assert.equal(await pickedPart('type').textContent(), 'INT');
  assert.equal(await build('DB', '1', 'REAL', '14'), 'DB1.REAL14');
  await read('DB1.REAL14');
  // The newest first, the one before it kept.
  assert.deepEqual(await drawer.locator('tr[data-name]').evaluateAll((rows) => rows.map((r) => r.dataset.name)),
    ['DB1.REAL14', 'MW20']);
  assert.equal(await pickedPart('value').textContent(), '1.5');
  assert.equal(await pickedPart('type').textContent(), 'REAL');
  assert.equal(await pickedPart('fit').textContent(), 'A number: a good fit for a metric.');
  const key = await drawer.locator('tr.chosen').getAttribute('data-key');
  await screenshot(page, 'pick-s7.png');
  await pickedPart('use').click();
  await drawer.waitFor({ state: 'hidden' });
  assert.equal(await page.locator('[name="metric0.node"]').inputValue(), key);

  // A status rule, typed into the drawer's address box; the tried list comes along.
  await page.locator('button[data-find][data-prefix="rule0"]').click();
  await drawer.locator('tr[data-name="MW20"]').waitFor({ timeout: LIMIT });
  await builder.locator('[name="add"]').fill('db1.dbx0.0');
  await read('db1.dbx0.0');
  assert.equal(await pickedPart('fit').textContent(), 'On or off: a good fit for a status rule.');
  const ruleKey = await drawer.locator('tr.chosen').getAttribute('data-key');
  await pickedPart('use').click();
  await drawer.waitFor({ state: 'hidden' });
  assert.equal(await page.locator('[name="rule0.node"]').inputValue(), ruleKey);

  // The cycle count from a byte of DB2.
  await page.locator('button[data-find][data-prefix="cycles"]').click();
  await builder.waitFor({ timeout: LIMIT });
  assert.equal(await build('DB', '2', 'BYTE', '7'), 'DB2.BYTE7');
  await read('DB2.BYTE7');
  assert.equal(await pickedPart('value').textContent(), '8');
  assert.equal(await pickedPart('fit').textContent(), 'A whole number: a good fit, if it counts up as the machine runs.');
  await pickedPart('use').click();
  await drawer.waitFor({ state: 'hidden' });

  await page.locator('[name="rule0.status"]').selectOption('run');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForURL(/\/mapping\?machine=machine-1$/);
  assert.equal(await page.locator('[name="metric0.node"]').inputValue(), key);
  assert.equal(await page.locator('[name="rule0.node"]').inputValue(), ruleKey);
  await stack.service.waitForOutput('"cycleCount":8', { timeout: LIMIT });
  assert.match(stack.service.output, /ping from Machine 1: .*"status":"run"/);
  assert.match(stack.service.output, /ping from Machine 1: .*"temp":1.5/);

  // The PLC goes: the drawer shows the failure rather than an empty list.
  await plc.stop();
  await page.locator('button[data-find][data-prefix="bad"]').click();
  await page.waitForFunction(() => document.querySelector('#picker [data-f="state"]')?.className === 'bad', null,
    { timeout: LIMIT });
  assert.match(await drawer.locator('[data-f="state"]').textContent(), /refused the connection/);
  await screenshot(page, 'pick-s7-gone.png');
  await drawer.getByRole('button', { name: 'Close', exact: true }).click();
  await drawer.waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'bad.node');

  assert.deepEqual(await cspReports(page), []);
  assert.deepEqual(problems, []);
});
