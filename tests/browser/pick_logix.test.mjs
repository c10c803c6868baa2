// A person maps a machine on a ControlLogix controller by picking tags from
// its list in the picker: a search, live values, how well each type fits
// the field, members and elements filled into the tag box and read there.
// Use puts the tag into the field and the saved mapping's pings carry the
// values. Against the running agent, the development service and the Logix
// test server with moving values.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  LIMIT, acceptQuestions, addConnection, cspReports, openBrowser, pairFirstMachine, screenshot, startAgent,
  startLogixServer,
} from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';

test('picker on Logix: find, watch, fill a member, pick and save', { timeout: 170_000 }, async (t) => {
  const plc = await startLogixServer(t, { extraNames: [HOSTILE] });
  const stack = await startAgent(t, { autoPairAfter: 3 });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();

  await pairFirstMachine(page, stack);
  await addConnection(page, stack, {
    type: 'logix',
    heading: 'Add a ControlLogix connection',
    label: 'ControlLogix',
    fields: [['Name', 'Press PLC'], ['IP address or host name', '127.0.0.1'], ['Port', String(plc.port)], ['Slot', '0'],
      ['Read every (ms)', '200']],
  });
  await page.goto(stack.url + '/mapping?machine=machine-1');
  await page.getByRole('heading', { name: 'Machine 1' }).waitFor();

  const drawer = page.locator('#picker');
  const pickedPart = (name) => drawer.locator(`[data-f="picked"] [data-f="${name}"]`);
  const search = async (text) => {
    const form = drawer.locator('form[data-load]').first();
    await form.locator('[name="q"]').fill(text);
    await form.getByRole('button', { name: 'Find', exact: true }).click();
  };

  // The count: found by part of its name; its value moves while the drawer is open.
  await page.locator('button[data-find][data-prefix="cycles"]').click();
  await drawer.locator('tr[data-key="Dint"]').waitFor({ timeout: LIMIT });
  assert.equal(await drawer.locator('[data-f="for"]').textContent(), 'Machine 1 · Find a tag for cycles');
  await search('dint');
  await drawer.locator('tr[data-key="Udint"]').waitFor({ timeout: LIMIT });
  assert.deepEqual(await drawer.locator('tr[data-key]').evaluateAll((rows) => rows.map((r) => r.dataset.key)),
    ['Dint', 'Udint']);
  await drawer.locator('tr[data-key="Dint"] button[data-pick]').click();
  assert.equal(await pickedPart('type').textContent(), 'DINT');
  assert.equal(await pickedPart('fit').textContent(), 'A whole number: a good fit, if it counts up as the machine runs.');
  assert.equal(await pickedPart('key').isHidden(), true);
  const first = await pickedPart('value').textContent();
  assert.match(first, /^\d+$/);
  await page.waitForFunction((was) => {
    const v = document.querySelector('#picker [data-f="picked"] [data-f="value"]')?.textContent;
    return v && v !== was;
  }, first, { timeout: LIMIT });
  assert.match(await pickedPart('changed').textContent(), /^(Once|\d+ times) in the last minute$/);
  await screenshot(page, 'pick-logix.png');
  await pickedPart('use').click();
  await drawer.waitFor({ state: 'hidden' });
  assert.equal(await page.locator('[name="cycles.node"]').inputValue(), 'Dint');

  // A status rule: the drawer starts from the last search; a REAL is a poor
  // fit, a member of a structure is filled in and read as typed.
  await page.locator('button[data-find][data-prefix="rule0"]').click();
  await drawer.locator('tr[data-key="Udint"]').waitFor({ timeout: LIMIT });
  await search('');
  await drawer.locator('tr[data-key="Real"]').waitFor({ timeout: LIMIT });
  await drawer.locator('tr[data-key="Real"] button[data-pick]').click();
  assert.equal(await pickedPart('fit').textContent(),
    'A decimal number: a rule tests for an exact value, so on/off or a whole number is safer.');
  assert.equal(await pickedPart('fit').getAttribute('class'), 'notice');
  await drawer.locator('button[data-fill="Counts[0]"]').click();
  assert.equal(await drawer.getByLabel('Or type a tag').inputValue(), 'Counts[0]');
  await drawer.getByRole('button', { name: 'Pick a member' }).first().click();
  const tagBox = drawer.getByLabel('Or type a tag');
  assert.match(await tagBox.inputValue(), /^[A-Za-z0-9_]+\.$/);
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'one');
  await tagBox.fill('Line1.Running');
  await drawer.getByRole('button', { name: 'Read', exact: true }).click();
  await drawer.locator('tr.chosen[data-one]').waitFor({ timeout: LIMIT });
  assert.equal(await pickedPart('name').textContent(), 'Line1.Running');
  assert.equal(await pickedPart('type').textContent(), 'BOOL');
  assert.equal(await pickedPart('fit').textContent(), 'On or off: a good fit for a status rule.');
  await pickedPart('use').click();
  await drawer.waitFor({ state: 'hidden' });
  assert.equal(await page.locator('[name="rule0.node"]').inputValue(), 'Line1.Running');

  // A tag whose name holds markup shows as text.
  await page.locator('button[data-find][data-prefix="bad"]').click();
  await drawer.locator('tr[data-key="Real"]').waitFor({ timeout: LIMIT });
  await search('<img');
  await drawer.locator('[data-f="body"]').getByText(HOSTILE, { exact: true }).waitFor({ timeout: LIMIT });
  assert.equal(await drawer.locator('tr[data-key] button[data-pick]').first().textContent(), HOSTILE);
  assert.equal(await drawer.locator('img').count(), 0);
  await drawer.locator('tr[data-key] button[data-pick]').first().click();
  assert.equal(await pickedPart('name').textContent(), HOSTILE);
  await drawer.getByRole('button', { name: 'Cancel', exact: true }).click();
  await drawer.waitFor({ state: 'hidden' });
  assert.equal(await page.locator('[name="bad.node"]').inputValue(), '');

  await page.locator('[name="rule0.status"]').selectOption('run');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForURL(/\/mapping\?machine=machine-1$/);
  await stack.service.waitForOutput('"cycleCount":', { timeout: LIMIT });
  assert.match(stack.service.output, /ping from Machine 1: .*"status":"run"/);

  // A connection deleted while its form is open: the drawer says so.
  const spareId = await addConnection(page, stack, {
    type: 'logix',
    heading: 'Add a ControlLogix connection',
    label: 'ControlLogix',
    fields: [['Name', 'Spare PLC'], ['IP address or host name', '127.0.0.1'], ['Port', String(plc.port)], ['Slot', '0'],
      ['Read every (ms)', '200']],
  });
  await page.goto(stack.url + '/mapping?machine=machine-1&connection=' + spareId);
  await page.locator('[name="cycles.node"]').waitFor();
  const other = await context.newPage();
  acceptQuestions(other);
  await other.goto(stack.url + '/connections?edit=' + spareId);
  await other.getByRole('button', { name: 'Delete this connection' }).click();
  await other.waitForURL(stack.url + '/connections');
  await other.close();
  await page.locator('button[data-find][data-prefix="cycles"]').click();
  await page.waitForFunction(() => document.querySelector('#picker [data-f="state"]')?.className === 'bad', null,
    { timeout: LIMIT });
  assert.equal(await drawer.locator('[data-f="state"]').textContent(),
    'This connection was deleted. Reload the page. Close and try again.');
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'hidden' });

  assert.deepEqual(await cspReports(page), []);
  // The deleted connection's fragment is answered 404 on purpose; the browser logs it.
  assert.equal(problems.filter((p) => p.includes('status of 404')).length, 1);
  assert.deepEqual(problems.filter((p) => !p.includes('status of 404')), []);
});
