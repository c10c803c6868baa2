// The forms as a person meets them at 1280 and 1024 px: refusals sit under
// their field and never widen the page, a classic register number is caught
// before anything is saved, the mapping and meter forms offer only what a
// field can take, and the home and connections lists read well.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {
  LIMIT,
  addConnection,
  cspReports,
  openBrowser,
  screenshot,
  startAgent,
  startModbusPeer,
} from './harness.mjs';

const WIDTHS = [1280, 1024];
const LONG_NAME = 'Injection molding press 4, hall B';

function sourcesFile(stack) {
  try {
    return readFileSync(path.join(stack.dataDir, 'sources.json'), 'utf8');
  } catch {
    return '';
  }
}

async function pageFits(page, what) {
  const { scroll, width, past } = await page.evaluate(() => {
    // The innermost elements that reach past the window, to say what is wide.
    const past = [...document.querySelectorAll('body *')]
      .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5)
      .filter((el, _, all) => !all.some((other) => other !== el && el.contains(other)))
      .slice(0, 5)
      .map((el) => `${el.tagName.toLowerCase()}${el.name ? `[name=${el.name}]` : ''} ${Math.round(el.getBoundingClientRect().width)} px`);
    return { scroll: document.documentElement.scrollWidth, width: window.innerWidth, past };
  });
  assert.ok(scroll <= width, `${what}: the page is ${scroll} px wide in a ${width} px window (${past.join(', ')})`);
}

// How many lines the element's text takes.
function lines(locator) {
  return locator.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
    return tops.size;
  });
}

// Checks `check` and takes a screenshot at each width.
async function atWidths(page, name, check) {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 800 });
    await pageFits(page, `${name} at ${width} px`);
    if (check) await check(width);
    await screenshot(page, `${name}-${width}.png`);
  }
}

async function modbusConnection(page, stack, device, name) {
  return addConnection(page, stack, {
    type: 'modbus',
    heading: 'Add a Modbus TCP connection',
    label: 'Modbus TCP',
    fields: [
      ['Name', name],
      ['IP address or host name', '127.0.0.1'],
      ['Port', String(device.port)],
      ['Unit id', '1'],
      ['Read every (ms)', '200'],
    ],
  });
}

test('forms: refusals under their fields, the 4xxxx trap, only what fits', { timeout: 170_000 }, async (t) => {
  const device = await startModbusPeer(t);
  const stack = await startAgent(t, { autoPairAfter: 3, machineName: LONG_NAME });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();
  await page.goto(stack.url + '/');
  await page.getByRole('button', { name: 'Pair a machine', exact: true }).click();
  await page.locator('[id="m-machine-1"]').waitFor({ timeout: LIMIT });

  // A refused connection with a long echoed value: the message sits under
  // its field, wraps, and the page keeps its width.
  await page.goto(stack.url + '/connections?add=modbus');
  const kinds = page.getByRole('group', { name: 'Connection type' });
  assert.equal(await kinds.locator('a[aria-current="true"]').textContent(), 'Modbus TCP');
  assert.equal(await kinds.getByRole('link').count(), 4);
  const form = page.locator('#connection-form form');
  const badHost = 'bad_host_' + 'x'.repeat(230);
  for (const [label, value] of [
    ['Name', 'Line 1'],
    ['IP address or host name', badHost],
    ['Port', '502'],
    ['Unit id', '1'],
    ['Read every (ms)', '200'],
  ]) {
    await form.getByLabel(label, { exact: true }).fill(value);
  }
  await form.getByRole('button', { name: 'Save' }).click();
  const error = page.locator('#connection-form .field-error');
  await error.waitFor();
  assert.match(await error.textContent(), /is not an IP address or host name$/);
  await atWidths(page, 'connection-refused', async () => {
    const field = await page.locator('#connection-form [name="host"]').boundingBox();
    const box = await error.boundingBox();
    assert.ok(box.y >= field.y + field.height, 'the message is not under its field');
    assert.ok(Math.abs(box.x - field.x) <= 2, `the message starts at ${box.x}, its field at ${field.x}`);
    assert.ok(box.width <= field.width + 1, 'the message is wider than its field');
  });
  assert.equal(sourcesFile(stack), '');

  await modbusConnection(page, stack, device, 'Line 1');
  await page.goto(stack.url + '/connections');
  assert.deepEqual(
    (await page.locator('main table thead th').allTextContents()).slice(0, 4),
    ['Name', 'Address', 'State', 'Read by'],
  );

  // The mapping form of a Modbus connection.
  await page.goto(stack.url + '/mapping?machine=machine-1');
  await page.locator('[name="rule0.addr"]').waitFor();
  assert.doesNotMatch(await page.locator('main').textContent(), /part number/i);
  const low = (prefix) => page.locator(`label:has(input[name="${prefix}.low"])`);
  // Rules start as discrete inputs (bits) and metrics as 16-bit values, so
  // only the 32-bit counters show the word order.
  assert.equal(await low('rule0').isVisible(), false);
  assert.equal(await low('metric0').isVisible(), false);
  assert.equal(await low('cycles').isVisible(), true);
  await page.locator('[name="cycles.type"]').selectOption('uint16');
  assert.equal(await low('cycles').isVisible(), false);
  await page.locator('[name="metric0.type"]').selectOption('float32');
  assert.equal(await low('metric0').isVisible(), true);
  await page.locator('[name="metric0.type"]').selectOption('int16');
  assert.equal(await low('metric0').isVisible(), false);
  await page.locator('[name="rule0.area"]').selectOption('holding');
  await page.locator('[name="rule0.type"]').selectOption('uint32');
  assert.equal(await low('rule0').isVisible(), true);
  await page.locator('[name="rule0.area"]').selectOption('coil');
  assert.equal(await low('rule0').isVisible(), false, 'a coil holds one bit');
  await page.locator('[name="cycles.type"]').selectOption('uint64');
  assert.equal(await low('cycles').isVisible(), true);

  // The 4xxxx trap: a classic number is refused beside its field, and the
  // page keeps its width with a long echoed address too.
  await page.locator('[name="rule0.area"]').selectOption('holding');
  await page.locator('[name="rule0.addr"]').fill('40011');
  await page.locator('[name="rule0.status"]').selectOption('run');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  const rowError = page.locator('#mapping tr.field-error');
  await rowError.waitFor();
  assert.equal(
    await rowError.textContent(),
    'status rule 1: 40011 is the number of holding register 10, and addresses count from 0: did you mean 10?',
  );
  // Directly under the row of the field it is about.
  const errorAbove = await rowError.evaluate((tr) => tr.previousElementSibling.querySelector('[name="rule0.addr"]') !== null);
  assert.ok(errorAbove, 'the message is not under rule 1');
  assert.equal(await page.locator('[name="rule0.addr"]').inputValue(), '40011');
  assert.doesNotMatch(sourcesFile(stack), /"machine-1"/);
  await atWidths(page, 'mapping-4xxxx');

  await page.locator('[name="rule0.addr"]').fill('9'.repeat(40) + 'x'.repeat(200));
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('#mapping tr.field-error').filter({ hasText: 'is not an address' }).waitFor();
  await atWidths(page, 'mapping-long-address');

  // The address it meant saves.
  await page.locator('[name="rule0.addr"]').fill('10');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForURL(/\/mapping\?machine=machine-1$/);
  await page.locator('#preview').waitFor();
  assert.match(sourcesFile(stack), /"offset": ?10\b/);

  // The home row: the name in at most two lines, the dates and the button
  // in one; the footer lines up with the main area.
  await page.goto(stack.url + '/');
  const row = page.locator('[id="m-machine-1"]');
  await row.getByRole('link', { name: 'Edit mapping', exact: true }).waitFor();
  await atWidths(page, 'home-mapped', async (width) => {
    const cells = row.locator(':scope > td');
    assert.ok((await lines(cells.nth(0).locator('div').first())) <= 2, `the name wraps too much at ${width} px`);
    assert.equal(await lines(cells.nth(0).locator('div.sub')), 1, `the paired date wraps at ${width} px`);
    assert.equal(await lines(row.getByRole('link', { name: 'Edit mapping', exact: true })), 1);
    assert.equal(await lines(row.locator('[data-f="lastPing"]')), 1);
    const main = await page.locator('main').boundingBox();
    const footer = await page.locator('footer').boundingBox();
    assert.equal(Math.round(footer.x), Math.round(main.x), 'the footer does not line up with the page');
  });
  await page.setViewportSize({ width: 390, height: 800 });
  await pageFits(page, 'home on a narrow screen');
  await screenshot(page, 'home-mapped-390.png');

  assert.deepEqual(await cspReports(page), []);
  assert.deepEqual(problems.filter((p) => !p.includes('status of 422')), []);
});

test('meter form: the total and the rate offer numbers only', { timeout: 120_000 }, async (t) => {
  const device = await startModbusPeer(t);
  const stack = await startAgent(t, { autoPairAfter: 2 });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();
  await page.goto(stack.url + '/');
  await page.getByRole('button', { name: 'Pair a meter', exact: true }).click();
  await page.locator('[id="e-meter-1"]').waitFor({ timeout: LIMIT });
  await modbusConnection(page, stack, device, 'Meter bus');

  await page.goto(stack.url + '/meter?meter=meter-1');
  await page.getByRole('heading', { name: 'Meter 1' }).waitFor();
  for (const field of ['total', 'rate']) {
    const offered = await page.locator(`[name="${field}.type"] option`).evaluateAll((os) => os.map((o) => o.value));
    assert.ok(!offered.includes('bool'), `${field} offers On/off`);
    assert.ok(offered.includes('uint32') && offered.includes('float32'), offered.join(' '));
  }
  // The 32-bit total shows the word order; a 16-bit one does not.
  const low = page.locator('label:has(input[name="total.low"])');
  assert.equal(await low.isVisible(), true);
  await page.locator('[name="total.type"]').selectOption('uint16');
  assert.equal(await low.isVisible(), false);

  // The 4xxxx trap on the meter form too.
  await page.locator('[name="total.type"]').selectOption('uint32');
  await page.locator('[name="total.addr"]').fill('40001');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  const totalError = page.locator('#mapping tr.field-error');
  await totalError.waitFor();
  assert.equal(
    await totalError.textContent(),
    'total: 40001 is the number of holding register 0, and addresses count from 0: did you mean 0?',
  );
  assert.ok(await totalError.evaluate((tr) => tr.previousElementSibling.querySelector('[name="total.addr"]') !== null));
  assert.doesNotMatch(sourcesFile(stack), /"meter-1"/);
  await atWidths(page, 'meter-4xxxx');

  // Without script the box always shows, for every type.
  const plain = await (await context.browser()).newContext({ javaScriptEnabled: false });
  t.after(() => plain.close());
  const noScript = await plain.newPage();
  await noScript.goto(stack.url + '/meter?meter=meter-1');
  await noScript.locator('[name="total.type"]').selectOption('uint16');
  assert.equal(await noScript.locator('label:has(input[name="total.low"])').isVisible(), true);

  assert.deepEqual(await cspReports(page), []);
  assert.deepEqual(problems.filter((p) => !p.includes('status of 422')), []);
});
