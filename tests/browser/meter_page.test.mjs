// A person pairs a utility meter, maps its total to a register that wraps,
// watches the preview follow the device, sees the service receive rising
// totals, and unpairs the meter from the home page. Against the running
// agent, the development service and a pymodbus server.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import { LIMIT, acceptQuestions, cspReports, openBrowser, screenshot, startAgent, startModbusPeer } from './harness.mjs';

function sourcesFile(stack) {
  try {
    return readFileSync(path.join(stack.dataDir, 'sources.json'), 'utf8');
  } catch {
    return '';
  }
}

test('meter page: map a meter, follow its preview, unpair it', { timeout: 170_000 }, async (t) => {
  const device = await startModbusPeer(t);
  const stack = await startAgent(t, { autoPairAfter: 2 });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();
  const asked = acceptQuestions(page);

  await page.goto(stack.url + '/');
  await page.getByRole('button', { name: 'Pair a meter', exact: true }).click();
  await page.getByLabel('Pairing code', { exact: true }).waitFor({ timeout: LIMIT });
  const row = page.locator('[id="e-meter-1"]');
  await row.waitFor({ timeout: LIMIT });
  await page.waitForLoadState('load');
  assert.ok(stack.service.output.includes('paired as Meter 1 (meter-1)'), stack.service.output);

  // A connection to the device.
  await page.getByRole('link', { name: 'Connections', exact: true }).click();
  const form = page.locator('#connection-form form');
  await form.getByLabel('Name', { exact: true }).fill('Meter bus');
  await form.getByLabel('IP address or host name', { exact: true }).fill('127.0.0.1');
  await form.getByLabel('Port', { exact: true }).fill(String(device.port));
  await form.getByLabel('Unit id', { exact: true }).fill('1');
  await form.getByLabel('Read every (ms)', { exact: true }).fill('200');
  await form.getByRole('button', { name: 'Save' }).click();
  await page.waitForURL(/\/connection\?id=c[0-9a-f]{8}$/);

  // The meter page from the home page's row.
  await page.goto(stack.url + '/');
  await row.getByRole('link', { name: 'Map data', exact: true }).click();
  await page.waitForURL(/\/meter\?meter=meter-1$/);
  await page.getByRole('heading', { name: 'Meter 1' }).waitFor();
  assert.equal(await page.locator('[name="total.area"]').inputValue(), 'holding');
  assert.equal(await page.locator('[name="total.type"]').inputValue(), 'uint32');
  assert.equal(await page.getByLabel('Total scale', { exact: true }).inputValue(), '1');
  assert.equal(await page.getByLabel('Wraps at', { exact: true }).inputValue(), '');
  assert.equal(await page.locator('[name="rate.type"]').inputValue(), 'float32');
  assert.equal(await page.getByRole('combobox', { name: 'Send every' }).inputValue(), '15');
  await screenshot(page, 'meter-new.png');

  // Refusals keep what was typed and save nothing.
  await page.locator('[name="total.addr"]').fill('0');
  await page.locator('[name="total.type"]').selectOption('uint16');
  await page.getByLabel('Wraps at', { exact: true }).fill('abc');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: 'total: Wraps at must be a number, like 65536' }).waitFor();
  assert.equal(await page.locator('[name="total.addr"]').inputValue(), '0');
  await page.getByLabel('Total scale', { exact: true }).fill('0');
  await page.getByLabel('Wraps at', { exact: true }).fill('65536');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: 'total: the scale must be a number above 0' }).waitFor();
  await page.getByLabel('Count the total from the rate', { exact: true }).check();
  await page.getByLabel('Total scale', { exact: true }).fill('1');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: 'rate: give its address, to count the total from it' }).waitFor();
  assert.doesNotMatch(sourcesFile(stack), /"meters"/);
  await screenshot(page, 'meter-refused.png');

  await page.getByLabel('Count the total from the rate', { exact: true }).uncheck();
  await page.getByRole('combobox', { name: 'Send every' }).selectOption('5');
  await device.set('holding', 0, 65000);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForURL(/\/meter\?meter=meter-1$/);
  await page.getByText('Electricity meter · reads from Meter bus').waitFor();
  await page.waitForFunction(() => document.getElementById('send')?.textContent.includes('"total": 65000'), null, {
    timeout: LIMIT,
  });
  await screenshot(page, 'meter-preview.png');
  // The agent has counted from 65000 once the service has it.
  await stack.service.waitForOutput('"total":65000', { timeout: LIMIT });

  // The register wraps: the preview and the service see the total go on.
  await device.set('holding', 0, 100);
  await page.waitForFunction(() => document.getElementById('send')?.textContent.includes('"total": 65636'), null, {
    timeout: LIMIT,
  });
  assert.match(await page.locator('#preview [data-f="now"]').first().textContent(), /^65636 kWh \(wrapped 1×\)$/);
  await stack.service.waitForOutput('"total":65636', { timeout: LIMIT });

  // Unpair from the home page.
  await page.goto(stack.url + '/');
  await row.getByRole('button', { name: 'Unpair Meter 1', exact: true }).click();
  await page.getByText('Not paired', { exact: true }).waitFor({ timeout: LIMIT });
  await stack.service.waitForOutput('Meter 1 unpaired');
  assert.equal(asked.length, 1);
  assert.match(asked[0], /^Unpair Meter 1\?\n\nThis PC deletes the meter's token/);
  assert.match(asked[0], /Its data mapping \(from .+\) is removed\.$/);
  assert.doesNotMatch(sourcesFile(stack), /meter-1/);

  assert.deepEqual(await cspReports(page), []);
  // Each refused save is answered 422 on purpose; the browser logs those.
  assert.equal(problems.filter((p) => p.includes('status of 422')).length, 3);
  assert.deepEqual(problems.filter((p) => !p.includes('status of 422')), []);
});
