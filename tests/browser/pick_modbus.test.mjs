// A person maps a machine on a Modbus device without typing an address: the
// Find button beside each point field opens the picker, which watches the
// field's registers live, decodes the picked one as the field's data type,
// says how well it fits and refuses a coil for a count. Use fills the field,
// and the saved mapping's pings carry the values. Against the running agent,
// the development service and a pymodbus server.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  LIMIT, addConnection, cspReports, openBrowser, pairFirstMachine, screenshot, startAgent, startModbusPeer,
} from './harness.mjs';

test('picker on Modbus: watch, decode, fit, refuse a coil for a count, pick and save', { timeout: 170_000 }, async (t) => {
  const device = await startModbusPeer(t);
  await device.set('holding', 40, 0, 1234);
  await device.set('discrete', 2, 1);
  await device.set('coil', 3, 1);
  await device.set('holding', 3, 65535);
  const stack = await startAgent(t, { autoPairAfter: 3 });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();

  await pairFirstMachine(page, stack);
  await addConnection(page, stack, {
    type: 'modbus',
    heading: 'Add a Modbus TCP connection',
    label: 'Modbus TCP',
    fields: [['Name', 'Press bus'], ['IP address or host name', '127.0.0.1'], ['Port', String(device.port)],
      ['Unit id', '1'], ['Read every (ms)', '200']],
  });
  await page.goto(stack.url + '/mapping?machine=machine-1');
  await page.getByRole('heading', { name: 'Machine 1' }).waitFor();

  const drawer = page.locator('#picker');
  const picked = drawer.locator('[data-f="picked"]');
  const pickedPart = (name) => drawer.locator(`[data-f="picked"] [data-f="${name}"]`);
  const row = (key) => drawer.locator(`tr[data-key="${key}"]`);

  // A count field holding 40: the drawer watches 40 to 55 and selects 40,
  // read as the field's own 32-bit type.
  await page.locator('[name="cycles.addr"]').fill('40');
  const findCycles = page.locator('button[data-find][data-prefix="cycles"]');
  assert.equal(await findCycles.textContent(), 'Change');
  await findCycles.click();
  await drawer.locator('tr.chosen').waitFor({ timeout: LIMIT });
  assert.equal(await drawer.locator('[data-f="for"]').textContent(), 'Machine 1 · Find an address for cycles');
  assert.equal(await drawer.locator('#picker-title').textContent(), 'Press bus');
  assert.equal(await drawer.locator('tr.chosen').getAttribute('data-key'), '40');
  assert.equal(await drawer.locator('tbody tr[data-key]').count(), 16);
  assert.equal(await drawer.locator('tbody tr[data-key]').last().getAttribute('data-key'), '55');
  assert.equal(await pickedPart('name').textContent(), 'Holding register 40041 · 40');
  assert.equal(await pickedPart('readas').inputValue(), 'uint32');
  assert.equal(await pickedPart('value').textContent(), '1234');
  const fit = pickedPart('fit');
  assert.equal(await fit.textContent(), 'A whole number: a good fit, if it counts up as the machine runs.');
  assert.equal(await fit.getAttribute('class'), 'good');
  assert.equal(await pickedPart('use').textContent(), 'Use for cycles');

  // Live: the count goes up and the drawer follows, counting each row's changes.
  assert.equal(await pickedPart('changed').textContent(), 'Not in the last minute');
  await device.set('holding', 41, 1240);
  await page.waitForFunction(() => document.querySelector('#picker [data-f="picked"] [data-f="value"]')?.textContent === '1240',
    null, { timeout: LIMIT });
  await page.waitForFunction(() => document.querySelector('#picker tr[data-key="41"] [data-f="changes"]')?.textContent === '1',
    null, { timeout: LIMIT });
  // Low word first, other types, and a value that runs past the watch.
  await pickedPart('low').check();
  assert.equal(await pickedPart('value').textContent(), String(1240 * 65536));
  await pickedPart('low').uncheck();
  // A count's types are whole numbers that count up only.
  assert.deepEqual(await pickedPart('readas').locator('option').evaluateAll((os) => os.map((o) => o.value)),
    await page.locator('[name="cycles.type"] option').evaluateAll((os) => os.map((o) => o.value)));
  await pickedPart('readas').selectOption('uint16');
  await device.set('holding', 40, 65535);
  await page.waitForFunction(() => document.querySelector('#picker [data-f="picked"] [data-f="value"]')?.textContent === '65535',
    null, { timeout: LIMIT });
  assert.equal(await pickedPart('changed').textContent(), 'Once in the last minute');
  await device.set('holding', 40, 0);
  await page.waitForFunction(
    () => document.querySelector('#picker [data-f="picked"] [data-f="changed"]')?.textContent === '2 times in the last minute',
    null, { timeout: LIMIT });
  await pickedPart('readas').selectOption('uint32');
  await row('55').locator('button[data-pick]').click();
  assert.equal(await pickedPart('value').textContent(), 'needs registers up to 56 too: watch more addresses');
  await screenshot(page, 'pick-modbus.png');

  // The drawer's own watch: coils can't be a count, so Use stays disabled.
  const watch = drawer.locator('form[data-load]');
  await watch.locator('[name="area"]').selectOption('coil');
  await watch.locator('[name="from"]').fill('0');
  await watch.locator('[name="to"]').fill('5');
  await watch.getByRole('button', { name: 'Watch', exact: true }).click();
  await row('5').waitFor({ timeout: LIMIT });
  assert.equal(await drawer.locator('tbody tr[data-key]').count(), 6);
  await page.waitForFunction(() => document.querySelector('#picker tr[data-key="3"] [data-f="value"]')?.textContent === '1',
    null, { timeout: LIMIT });
  await row('3').locator('button[data-pick]').click();
  assert.equal(await pickedPart('value').textContent(), '1 (on)');
  assert.equal(await drawer.locator('[data-f="decode"]').isHidden(), true);
  assert.equal(await fit.textContent(), "On or off: a count needs the machine's counter, not a signal.");
  assert.equal(await fit.getAttribute('class'), 'notice');
  assert.equal(await pickedPart('use').isDisabled(), true);
  await screenshot(page, 'pick-modbus-coil.png');

  // Back to the registers; Use fills the field and closes the drawer.
  await watch.locator('[name="area"]').selectOption('holding');
  await watch.locator('[name="from"]').fill('40');
  await watch.locator('[name="to"]').fill('45');
  await watch.getByRole('button', { name: 'Watch', exact: true }).click();
  await row('45').waitFor({ timeout: LIMIT });
  await row('40').locator('button[data-pick]').click();
  assert.equal(await pickedPart('use').isDisabled(), false);
  await pickedPart('use').click();
  await drawer.waitFor({ state: 'hidden' });
  assert.equal(await page.locator('[name="cycles.addr"]').inputValue(), '40');
  assert.equal(await page.locator('[name="cycles.area"]').inputValue(), 'holding');
  assert.equal(await page.locator('[name="cycles.type"]').inputValue(), 'uint32');
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'cycles.addr');

  // A status rule from an empty field: its discrete inputs 0 to 15, nothing selected.
  await page.locator('button[data-find][data-prefix="rule0"]').click();
  await row('15').waitFor({ timeout: LIMIT });
  assert.equal(await drawer.locator('[data-f="for"]').textContent(), 'Machine 1 · Find an address for status rule 1');
  assert.equal(await drawer.locator('tr.chosen').count(), 0);
  assert.equal(await picked.isHidden(), true);
  await page.waitForFunction(() => document.querySelector('#picker tr[data-key="2"] [data-f="value"]')?.textContent === '1',
    null, { timeout: LIMIT });
  await row('2').locator('button[data-pick]').click();
  assert.equal(await fit.textContent(), 'On or off: a good fit for a status rule.');
  await pickedPart('use').click();
  await drawer.waitFor({ state: 'hidden' });
  assert.equal(await page.locator('[name="rule0.addr"]').inputValue(), '2');
  assert.equal(await page.locator('[name="rule0.area"]').inputValue(), 'discrete');
  assert.equal(await page.locator('button[data-find][data-prefix="rule0"]').textContent(), 'Change');

  // Escape closes the drawer and gives the field its focus back; nothing changes.
  await page.locator('[name="metric0.name"]').fill('speed');
  await page.locator('button[data-find][data-prefix="metric0"]').click();
  await drawer.locator('tbody tr[data-key]').first().waitFor({ timeout: LIMIT });
  assert.equal(await drawer.locator('[data-f="for"]').textContent(), 'Machine 1 · Find an address for speed');
  // A metric may be signed: the register is read as the field's first type until another is chosen.
  await page.waitForFunction(() => document.querySelector('#picker tr[data-key="3"] [data-f="value"]')?.textContent === '65535',
    null, { timeout: LIMIT });
  await row('3').locator('button[data-pick]').click();
  assert.equal(await pickedPart('readas').inputValue(), 'uint16');
  assert.equal(await pickedPart('value').textContent(), '65535');
  await pickedPart('readas').selectOption('int16');
  assert.equal(await pickedPart('value').textContent(), '-1');
  assert.equal(await fit.textContent(), 'A number: a good fit for a metric.');
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'metric0.addr');
  assert.equal(await page.locator('[name="metric0.addr"]').inputValue(), '');
  await page.locator('[name="metric0.name"]').fill('');

  // Nothing was saved until the form is.
  assert.doesNotMatch(stack.service.output, /cycleCount/);
  await page.locator('[name="rule0.status"]').selectOption('run');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForURL(/\/mapping\?machine=machine-1$/);
  await stack.service.waitForOutput('"cycleCount":1240', { timeout: LIMIT });
  assert.match(stack.service.output, /ping from Machine 1: .*"status":"run"/);

  assert.deepEqual(await cspReports(page), []);
  assert.deepEqual(problems, []);
});
