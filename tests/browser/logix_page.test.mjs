// A person adds a ControlLogix connection, lists and searches its tags,
// watches a DINT and a REAL change, reads one tag by name, maps a machine's
// status and count to tags, and the service receives pings with those
// values; while the controller is gone the pings are held with a notice,
// and they resume when it is back. Against the running agent, the
// development service and the Logix test server (tallywick-logix-server),
// whose Dint counts up and whose Real moves on their own.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  LIMIT, addConnection, cspReports, homeUntilHeld, mapNamedPoints, openBrowser, pairFirstMachine, pingsAfter, screenshot,
  startAgent, startLogixServer,
} from './harness.mjs';

// The pings the service printed for the machine, as objects.
function pings(service) {
  const mark = 'ping from Machine 1: {';
  return service.output
    .split('\n')
    .filter((line) => line.includes(mark))
    .map((line) => JSON.parse(line.slice(line.indexOf(mark) + mark.length - 1)));
}

test('Logix: from the tag list to the pings', { timeout: 170_000 }, async (t) => {
  const plc = await startLogixServer(t);
  const stack = await startAgent(t, { autoPairAfter: 3 });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();

  await pairFirstMachine(page, stack);
  const connectionId = await addConnection(page, stack, {
    type: 'logix',
    heading: 'Add a ControlLogix connection',
    label: 'ControlLogix',
    fields: [['Name', 'Press PLC'], ['IP address or host name', '127.0.0.1'], ['Port', String(plc.port)], ['Slot', '0'],
      ['Read every (ms)', '200']],
  });
  assert.match(await page.locator('#count').textContent(), /^\d+ tags\. Listed when the page first opened/);
  assert.equal(await page.locator('#tag-list tr', { hasText: 'Line1.Stats' }).first().locator('td').nth(2).textContent(),
    'read a member or element below');

  // Search, ignoring case.
  await page.getByLabel('Find a tag').fill('DINT');
  await page.getByRole('button', { name: 'Find', exact: true }).click();
  await page.waitForURL(/q=DINT/);
  assert.match(await page.locator('#count').textContent(), /^2 of \d+ tags match\./);
  const names = await page.locator('#tag-list tbody tr td:first-child').allTextContents();
  assert.deepEqual(names, ['Dint', 'Udint']);

  // Watch the DINT and the REAL change in place.
  await page.getByLabel('Find a tag').fill('');
  await page.getByRole('button', { name: 'List again', exact: true }).click();
  await page.waitForURL(/reload=1/);
  await page.evaluate(() => { window.__sameDocument = true; });
  const value = (tag) => page.locator(`#tag-list tr[data-tag="${tag}"] [data-f="value"]`);
  for (const tag of ['Dint', 'Real']) {
    const before = await value(tag).textContent();
    assert.match(before, /^-?\d+(\.\d+)?$/, `${tag} shows a number`);
    await page.waitForFunction(
      ([name, was]) => {
        const cell = document.querySelector(`#tag-list tr[data-tag="${name}"] [data-f="value"]`);
        return cell && /^-?\d+(\.\d+)?$/.test(cell.textContent) && cell.textContent !== was;
      },
      [tag, before],
      { timeout: LIMIT },
    );
  }
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  await screenshot(page, 'logix-tags.png');

  // One tag read by name.
  await page.getByLabel('Tag name').fill('Line1.Count');
  await page.getByRole('button', { name: 'Read', exact: true }).click();
  await page.waitForURL(/one=Line1.Count/);
  assert.equal(await page.locator('#one').textContent(), '42');

  // Map the machine: running on a BOOL, the count from the DINT, a REAL metric.
  await mapNamedPoints(page, stack, { running: 'Line1_Running', cycles: 'Dint', temp: 'Real' });
  await stack.service.waitForOutput('"cycleCount":', { timeout: LIMIT });
  const deadline0 = Date.now() + LIMIT;
  while (!pings(stack.service).some((p) => p.status === 'run' && p.cycleCount > 123456) && Date.now() < deadline0) {
    await new Promise((r) => setTimeout(r, 200));
  }
  const sent = pings(stack.service).filter((p) => p.status === 'run' && p.cycleCount > 123456);
  assert.ok(sent.length > 0, `a ping with the running status and the DINT's count; the service printed:\n${stack.service.output}`);
  assert.equal(typeof sent[0].custom?.temp, 'number');
  await screenshot(page, 'logix-mapping.png');

  // The controller goes: the tag page's phase turns to failed, so it loads
  // itself again, keeps the list it had and says why no value reads; the
  // machine's pings are held with the notice on the home page.
  await page.goto(stack.url + '/connection?id=' + connectionId + '&q=dint');
  await page.locator('#tag-list').waitFor();
  await page.evaluate(() => { window.__sameDocument = true; });
  await plc.stop();
  await page.waitForFunction(() => window.__sameDocument !== true && document.getElementById('state')?.className === 'bad',
    null, { timeout: LIMIT });
  assert.match(await value('Dint').textContent(), /^–  ./);
  assert.match(await page.locator('#state').textContent(), /127\.0\.0\.1/);
  await screenshot(page, 'logix-gone.png');

  await homeUntilHeld(page, stack, true);
  await screenshot(page, 'logix-held.png');
  const heldAt = stack.service.count('ping from Machine 1');

  await plc.start();
  await homeUntilHeld(page, stack, false);
  assert.ok((await pingsAfter(stack, heldAt)) > heldAt, 'pings resume once the controller is back');
  const resumed = pings(stack.service).slice(-1)[0];
  assert.equal(resumed.status, 'run');

  assert.deepEqual(await cspReports(page), []);
  assert.deepEqual(problems, []);
});
