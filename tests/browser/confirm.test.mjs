// Unpairing asks once before anything goes: in the page's script, and on a
// page of its own in a browser without script.
import assert from 'node:assert/strict';
import test from 'node:test';

import { LIMIT, cspReports, openBrowser, pairFirstMachine, screenshot, startAgent } from './harness.mjs';

test('unpairing a machine asks first, with and without script', { timeout: 120_000 }, async (t) => {
  const stack = await startAgent(t, { autoPairAfter: 3 });
  const { browser, context, problems } = await openBrowser(t);
  const page = await context.newPage();
  await pairFirstMachine(page, stack);
  const row = page.locator('[id="m-machine-1"]');

  // Saying no keeps the machine.
  const asked = new Promise((resolve) => {
    page.once('dialog', (d) => {
      resolve(d.message());
      d.dismiss();
    });
  });
  await row.getByRole('button', { name: 'Unpair Machine 1', exact: true }).click();
  const question = await asked;
  assert.match(question, /^Unpair Machine 1\?\n\n/);
  assert.match(question, /deletes the machine's token/);
  await page.reload();
  await row.waitFor();
  assert.ok(!stack.service.output.includes('Machine 1 unpaired'), stack.service.output);

  // Without script the same button leads to a page that asks.
  const plain = await browser.newContext({ javaScriptEnabled: false, viewport: { width: 1280, height: 800 } });
  t.after(() => plain.close());
  const noScript = await plain.newPage();
  await noScript.goto(stack.url + '/');
  const plainRow = noScript.locator('[id="m-machine-1"]');
  await plainRow.getByRole('button', { name: 'Unpair Machine 1', exact: true }).click();
  const ask = noScript.locator('section[aria-label="Confirm"]');
  await ask.waitFor();
  assert.equal(await ask.locator('h1').textContent(), 'Unpair Machine 1?');
  assert.match(await ask.locator('li').first().textContent(), /deletes the machine's token and stops pinging Corvanta/);
  await ask.getByRole('link', { name: 'Keep it', exact: true }).click();
  await plainRow.waitFor();
  assert.ok(!stack.service.output.includes('Machine 1 unpaired'), stack.service.output);

  await plainRow.getByRole('button', { name: 'Unpair Machine 1', exact: true }).click();
  await ask.waitFor();
  for (const width of [1280, 1024]) {
    await noScript.setViewportSize({ width, height: 800 });
    const scroll = await noScript.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(scroll <= width, `the asking page is ${scroll} px wide at ${width} px`);
    await screenshot(noScript, `confirm-unpair-${width}.png`);
  }
  await ask.getByRole('button', { name: 'Unpair', exact: true }).click();
  await noScript.getByText('Not paired', { exact: true }).waitFor({ timeout: LIMIT });
  await stack.service.waitForOutput('Machine 1 unpaired');

  assert.deepEqual(await cspReports(page), []);
  assert.deepEqual(problems, []);
});
