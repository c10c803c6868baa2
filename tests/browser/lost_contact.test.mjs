// The agent stops under open pages: each says at once that contact is lost
// instead of showing frozen values as live, and comes back by itself when
// the agent runs again, unless something typed into it would be lost.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  LIMIT,
  cspReports,
  markDocument,
  openBrowser,
  pairFirstMachine,
  sameDocument,
  screenshot,
  startAgent,
  startModbusPeer,
  waitForNextPing,
} from './harness.mjs';

// How long a stopped agent may take to show on an open page.
const NOTICED = 10_000;

async function pageFits(page) {
  const { scroll, width } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    width: window.innerWidth,
  }));
  assert.ok(scroll <= width, `the page is ${scroll} px wide in a ${width} px window`);
}

test('open pages say when the agent stops and come back with it', { timeout: 150_000 }, async (t) => {
  const device = await startModbusPeer(t);
  const stack = await startAgent(t, { autoPairAfter: 3 });
  const { context, problems } = await openBrowser(t);
  const home = await context.newPage();
  await pairFirstMachine(home, stack);

  // A Modbus connection whose watch page stays open beside the home page,
  // and a mapping page with an unsaved edit.
  const watch = await context.newPage();
  await watch.goto(stack.url + '/connections?add=modbus');
  const form = watch.locator('#connection-form form');
  for (const [label, value] of [
    ['Name', 'Line 1 PLC'],
    ['IP address or host name', '127.0.0.1'],
    ['Port', String(device.port)],
    ['Unit id', '1'],
    ['Read every (ms)', '200'],
  ]) {
    await form.getByLabel(label, { exact: true }).fill(value);
  }
  await form.getByRole('button', { name: 'Save' }).click();
  await watch.waitForURL(/\/connection\?id=c[0-9a-f]{8}$/);
  await watch.waitForFunction(() => document.querySelector('#watch tr[data-addr="5"] [data-f="value"]')?.textContent === '0', null, { timeout: LIMIT });

  const editing = await context.newPage();
  await editing.goto(stack.url + '/mapping?machine=machine-1');
  await editing.locator('[name="metric0.name"]').fill('spindle_load');

  const before = await home.locator('[id="m-machine-1"] [data-f="lastPing"]').textContent();
  await waitForNextPing(home, 'machine-1', before);
  for (const page of [home, watch, editing]) await markDocument(page);

  await stack.agent.stop();
  for (const page of [home, watch]) {
    const lost = page.getByRole('alert').filter({ hasText: 'Lost contact with the agent' });
    await lost.waitFor({ timeout: NOTICED });
    assert.equal(await lost.getByRole('button', { name: 'Reload' }).count(), 1);
  }
  // The mapping page has no live stream before a mapping is saved; it keeps
  // what was typed.
  assert.equal(await editing.locator('[name="metric0.name"]').inputValue(), 'spindle_load');
  for (const width of [1280, 1024]) {
    await home.setViewportSize({ width, height: 800 });
    await pageFits(home);
    await screenshot(home, `lost-contact-home-${width}.png`);
  }
  await screenshot(watch, 'lost-contact-watch.png');

  // Values stop moving, and the page says so rather than show them as live.
  await device.set('holding', 5, 77);
  assert.equal(await watch.locator('#watch tr[data-addr="5"] [data-f="value"]').textContent(), '0');

  await stack.startAgain();
  // Both pages load themselves again (the new agent's form token comes with
  // them) and follow the agent live once more.
  for (const page of [home, watch]) {
    await page.waitForFunction(() => window.__sameDocument !== true, null, { timeout: LIMIT });
    await page.waitForLoadState('load');
    assert.equal(await page.getByRole('alert').filter({ hasText: 'Lost contact' }).count(), 0);
  }
  await watch.waitForFunction(() => document.querySelector('#watch tr[data-addr="5"] [data-f="value"]')?.textContent === '77', null, { timeout: LIMIT });
  await device.set('holding', 5, 78);
  await watch.waitForFunction(() => document.querySelector('#watch tr[data-addr="5"] [data-f="value"]')?.textContent === '78', null, { timeout: LIMIT });
  const after = await home.locator('[id="m-machine-1"] [data-f="lastPing"]').textContent();
  await markDocument(home);
  await waitForNextPing(home, 'machine-1', after);
  assert.equal(await sameDocument(home), true, 'the home page loaded again instead of following the stream');
  assert.equal(await sameDocument(editing), true, 'the page with an unsaved edit was loaded again');

  // The new agent's token works: a post from the reloaded page goes through.
  await home.getByRole('button', { name: 'Add a utility meter', exact: true }).click();
  await home.getByLabel('Pairing code', { exact: true }).waitFor({ timeout: LIMIT });

  for (const page of [home, watch]) assert.deepEqual(await cspReports(page), []);
  // While the agent is away the browser logs its refused connections.
  assert.deepEqual(problems.filter((p) => !/net::ERR_|status of 503/.test(p)), []);
});

test('a saved mapping page with an edit waits for the user when the agent is back', { timeout: 120_000 }, async (t) => {
  const device = await startModbusPeer(t);
  const stack = await startAgent(t, { autoPairAfter: 3 });
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  await pairFirstMachine(page, stack);
  await page.goto(stack.url + '/connections?add=modbus');
  const form = page.locator('#connection-form form');
  for (const [label, value] of [
    ['Name', 'PLC'],
    ['IP address or host name', '127.0.0.1'],
    ['Port', String(device.port)],
    ['Unit id', '1'],
    ['Read every (ms)', '200'],
  ]) {
    await form.getByLabel(label, { exact: true }).fill(value);
  }
  await form.getByRole('button', { name: 'Save' }).click();
  await page.waitForURL(/\/connection\?id=/);

  await page.goto(stack.url + '/mapping?machine=machine-1');
  await page.locator('[name="metric0.name"]').fill('temp');
  await page.locator('[name="metric0.addr"]').fill('5');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForURL(/\/mapping\?machine=machine-1$/);
  await page.locator('#preview').waitFor();
  await page.locator('[name="metric1.name"]').fill('half typed');
  await markDocument(page);

  await stack.agent.stop();
  const alert = page.getByRole('alert');
  await alert.filter({ hasText: 'Lost contact with the agent' }).waitFor({ timeout: NOTICED });
  await stack.startAgain();
  await alert.filter({ hasText: 'The agent is running again' }).waitFor({ timeout: LIMIT });
  assert.equal(await page.locator('[name="metric1.name"]').inputValue(), 'half typed');
  assert.equal(await page.evaluate(() => window.__sameDocument === true), true);
  await alert.getByRole('button', { name: 'Reload' }).click();
  await page.waitForFunction(() => window.__sameDocument !== true, null, { timeout: LIMIT });
  assert.equal(await page.getByRole('alert').count(), 0);
});
