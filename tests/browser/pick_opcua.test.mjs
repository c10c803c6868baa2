// A person maps a meter on an OPC UA server by browsing it in the picker:
// before the server is trusted the drawer sends them to the connection's
// page; then folders open in the drawer, the list filters by name, a node id
// is pasted and read, and Use puts node ids into the total and the rate. The
// service receives the meter's total once the form is saved. Against the
// running agent, the development service and node-opcua's server.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  LIMIT, addConnection, cspReports, openBrowser, screenshot, startAgent, startOpcuaServer,
} from './harness.mjs';

test('picker on OPC UA: trust first, browse, filter, paste, pick a meter total and save', { timeout: 170_000 }, async (t) => {
  const server = await startOpcuaServer(t);
  const stack = await startAgent(t, { autoPairAfter: 2 });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();

  await page.goto(stack.url + '/');
  await page.getByRole('button', { name: 'Pair a meter', exact: true }).click();
  await page.locator('[id="e-meter-1"]').waitFor({ timeout: LIMIT });
  await page.waitForLoadState('load');
  const connectionId = await addConnection(page, stack, {
    type: 'opcua',
    heading: 'Add an OPC UA connection',
    label: 'OPC UA',
    fields: [['Name', 'Meter server'], ['Address', server.endpoint], ['Read every (ms)', '200'],
      ['User name', 'operator'], ['Password', 'secret-1']],
  });
  const meterPage = async () => {
    await page.goto(stack.url + '/meter?meter=meter-1');
    await page.getByRole('heading', { name: 'Meter 1' }).waitFor();
  };
  const drawer = page.locator('#picker');
  const pickedPart = (name) => drawer.locator(`[data-f="picked"] [data-f="${name}"]`);
  const row = (node) => drawer.locator(`tr[data-key="${node}"]`);

  // Not trusted yet: the drawer says where to trust the server.
  await meterPage();
  await page.locator('button[data-find][data-prefix="total"]').click();
  const toTrust = drawer.getByRole('link', { name: "connection's page" });
  await toTrust.waitFor({ timeout: LIMIT });
  assert.match(await drawer.locator('[data-f="body"]').textContent(),
    /^The agent doesn't trust this server yet\. Check and trust its certificate on the connection's page, then come back to the mapping\./);
  assert.equal(await toTrust.getAttribute('href'), '/connection?id=' + connectionId);
  assert.equal(await drawer.locator('tr[data-key]').count(), 0);
  await screenshot(page, 'pick-opcua-trust.png');
  await drawer.getByRole('button', { name: 'Close', exact: true }).click();

  await page.goto(stack.url + '/connection?id=' + connectionId);
  await page.getByRole('button', { name: 'Trust', exact: true }).click();
  await page.waitForURL(new RegExp('/connection\\?id=' + connectionId + '$'));
  await page.locator('#node-list').waitFor({ timeout: LIMIT });

  // Browse: the Objects folder with live values and fit hints for a total.
  await meterPage();
  await page.locator('button[data-find][data-prefix="total"]').click();
  await row('ns=1;s=Scalar.UInt16').waitFor({ timeout: LIMIT });
  assert.equal(await drawer.locator('[data-f="for"]').textContent(), 'Meter 1 · Find a node for the total');
  await page.waitForFunction(
    () => document.querySelector('#picker tr[data-key="ns=1;s=Scalar.UInt16"] [data-f="value"]')?.textContent === '54321',
    null, { timeout: LIMIT });
  await row('ns=1;s=Scalar.String').locator('button[data-pick]').click();
  assert.equal(await pickedPart('fit').textContent(), 'Text: a total must be a number.');
  // A folder opens in the drawer; its trail leads back.
  await drawer.getByRole('link', { name: 'Many', exact: true }).click();
  await row('ns=1;s=Many.0299').waitFor({ timeout: LIMIT });
  assert.equal(await drawer.locator('.trail').textContent(), 'Objects / Many');
  assert.match(await drawer.locator('[data-f="body"]').textContent(), /This node has more children than the list shows\./);
  await drawer.getByRole('link', { name: 'Objects', exact: true }).click();
  await row('ns=1;s=Scalar.UInt16').waitFor({ timeout: LIMIT });
  // The filter keeps the names that hold the text, ignoring case.
  await drawer.getByLabel('Show only names with').fill('uint');
  assert.deepEqual(await drawer.locator('tbody tr[data-name]:not([hidden])').evaluateAll((rows) => rows.map((r) => r.dataset.name)),
    ['Scalar.UInt16', 'Scalar.UInt32', 'Scalar.UInt64']);
  await row('ns=1;s=Scalar.UInt16').locator('button[data-pick]').click();
  assert.equal(await pickedPart('name').textContent(), 'Scalar.UInt16');
  assert.equal(await pickedPart('key').textContent(), 'ns=1;s=Scalar.UInt16');
  assert.equal(await pickedPart('key').isHidden(), false);
  assert.equal(await pickedPart('type').textContent(), 'Uint16');
  assert.equal(await pickedPart('value').textContent(), '54321');
  assert.equal(await pickedPart('fit').textContent(), 'A number: a good fit, if it only goes up as the meter counts.');
  assert.equal(await pickedPart('use').textContent(), 'Use for the total');
  await screenshot(page, 'pick-opcua.png');
  await pickedPart('use').click();
  await drawer.waitFor({ state: 'hidden' });
  assert.equal(await page.locator('[name="total.node"]').inputValue(), 'ns=1;s=Scalar.UInt16');

  // The rate from a pasted node id.
  await page.locator('button[data-find][data-prefix="rate"]').click();
  await row('ns=1;s=Scalar.UInt16').waitFor({ timeout: LIMIT });
  await drawer.getByLabel('Or paste a node id').fill('ns=1;s=Scalar.Double');
  await drawer.getByRole('button', { name: 'Read', exact: true }).click();
  await drawer.locator('tr.chosen[data-one]').waitFor({ timeout: LIMIT });
  assert.equal(await pickedPart('type').textContent(), 'Double');
  assert.equal(await pickedPart('value').textContent(), '3.25');
  assert.equal(await pickedPart('fit').textContent(), 'A number: a good fit for the rate now.');
  await pickedPart('use').click();
  await drawer.waitFor({ state: 'hidden' });
  assert.equal(await page.locator('[name="rate.node"]').inputValue(), 'ns=1;s=Scalar.Double');

  await page.getByRole('combobox', { name: 'Send every' }).selectOption('5');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForURL(/\/meter\?meter=meter-1$/);
  await stack.service.waitForOutput('"total":54321', { timeout: LIMIT });

  assert.deepEqual(await cspReports(page), []);
  assert.deepEqual(problems, []);
});
