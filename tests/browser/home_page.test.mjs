// A person pairs a machine on the home page, watches it ping, and unpairs
// it, in a real browser against a running agent and development service.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  LIMIT,
  acceptQuestions,
  cspReports,
  livePart,
  markDocument,
  openBrowser,
  sameDocument,
  screenshot,
  startAgent,
  startPairingFromPage,
  waitForNextPing,
} from './harness.mjs';

test('home page: pair, follow live and unpair a machine', { timeout: 120_000 }, async (t) => {
  // The service approves the code at the pairing poller's third poll.
  const stack = await startAgent(t, { autoPairAfter: 3 });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();
  const asked = acceptQuestions(page);

  await page.goto(stack.url + '/');
  assert.equal(await page.title(), 'Corvanta Agent');
  const main = page.locator('main');
  await main.getByText('Not paired', { exact: true }).waitFor();
  assert.equal(await main.getByRole('button').count(), 2);
  assert.equal(await main.getByRole('button', { name: 'Pair a machine', exact: true }).count(), 1);
  assert.equal(await main.getByRole('button', { name: 'Pair a meter', exact: true }).count(), 1);
  assert.equal(await page.locator('nav a[aria-current="page"]').textContent(), 'Machines and meters');
  await screenshot(page, 'home-not-paired.png');

  const code = await startPairingFromPage(page);
  assert.match(code, /^[A-Z]{3}-[2-9]{3}$/);
  assert.equal(await page.locator('section[aria-label="Pairing"] h1').textContent(), 'Enter this code in Corvanta');
  assert.ok(stack.service.output.includes(`pairing code ${code} for a machine`), stack.service.output);
  await screenshot(page, 'home-pairing-code.png');

  // Nobody reloads: the page redraws itself when the pairing ends.
  const row = page.locator('[id="m-machine-1"]');
  await row.waitFor({ timeout: LIMIT });
  await page.waitForLoadState('load');
  assert.equal(await page.getByLabel('Pairing code', { exact: true }).count(), 0);
  assert.equal(await main.locator('h1').textContent(), 'Sending for Machine 1');
  assert.equal(await main.locator('p.label').first().textContent(), '1 machine · paired');
  const cells = row.locator(':scope > td');
  assert.equal(await cells.nth(0).locator('div').first().textContent(), 'Machine 1');
  assert.match(await cells.nth(0).locator('div.sub').textContent(), /^paired \d{4}-\d{2}-\d{2} \d{1,2}:\d{2}:\d{2} [AP]M$/);
  assert.equal(await cells.nth(1).locator('div').first().textContent(), 'Tallywick only');
  const mapLink = cells.nth(1).getByRole('link', { name: 'Map data', exact: true });
  assert.equal(await mapLink.getAttribute('href'), '/mapping?machine=machine-1');
  assert.equal(await cells.nth(2).textContent(), '10 s');
  await main.getByRole('button', { name: 'Add another machine', exact: true }).waitFor();
  assert.equal(await main.getByRole('button', { name: 'Add a utility meter', exact: true }).count(), 1);

  // The first ping's outcome shows (drawn with the page or sent live).
  const result = livePart(page, 'machine-1', 'result');
  await page.waitForFunction(
    () => document.querySelector('[id="m-machine-1"] [data-f="result"]')?.textContent === 'accepted',
    null,
    { timeout: LIMIT },
  );
  assert.equal(await result.getAttribute('class'), 'good');
  assert.equal(await result.isVisible(), true);

  // The next ping reaches the open page through the live stream, in place.
  await markDocument(page);
  const before = await livePart(page, 'machine-1', 'lastPing').textContent();
  assert.match(before, /^\d{4}-\d{2}-\d{2} \d{1,2}:\d{2}:\d{2} [AP]M$/);
  await waitForNextPing(page, 'machine-1', before);
  assert.equal(await sameDocument(page), true, 'the page was loaded again instead of updated');
  assert.equal(await result.textContent(), 'accepted');
  assert.ok(stack.service.count('ping from Machine 1') >= 2, stack.service.output);
  for (const field of ['notice', 'queued', 'sent']) {
    assert.equal(await livePart(page, 'machine-1', field).isHidden(), true, `${field} shows with no text`);
  }
  await screenshot(page, 'home-machine-row.png');

  await row.getByRole('button', { name: 'Unpair Machine 1', exact: true }).click();
  await main.getByText('Not paired', { exact: true }).waitFor({ timeout: LIMIT });
  assert.equal(await row.count(), 0);
  await stack.service.waitForOutput('Machine 1 unpaired');
  assert.equal(await page.locator('#notice').isHidden(), true, await page.locator('#notice').textContent());
  // Unpairing asked once, naming what goes.
  assert.equal(asked.length, 1);
  assert.match(asked[0], /^Unpair Machine 1\?\n\nThis PC deletes the machine's token and stops pinging Corvanta/);

  assert.deepEqual(await cspReports(page), []);
  assert.deepEqual(problems, []);
});
