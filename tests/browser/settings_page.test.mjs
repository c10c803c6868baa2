// The settings page shows the settings in force, as the browser shows them.
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { cspReports, openBrowser, screenshot, startAgent } from './harness.mjs';

const cases = [
  { name: 'defaults for the log', log: undefined, pings: 'no', keep: '7 days', shot: 'settings.png' },
  { name: 'log settings given', log: { pings: true, keepDays: 30 }, pings: 'yes', keep: '30 days' },
];

for (const c of cases) {
  test(`settings page: ${c.name}`, { timeout: 60_000 }, async (t) => {
    const stack = await startAgent(t, { log: c.log });
    const { context, problems } = await openBrowser(t);
    const page = await context.newPage();
    await page.goto(stack.url + '/');
    await page.getByRole('link', { name: 'Settings', exact: true }).click();
    await page.waitForURL(stack.url + '/settings');

    assert.equal(await page.locator('nav a[aria-current="page"]').textContent(), 'Settings');
    assert.equal(await page.locator('main h1').textContent(), 'This agent');
    const terms = await page.locator('main dl').evaluate((dl) =>
      [...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]),
    );
    assert.deepEqual(terms, [
      ['Device', os.hostname()],
      ['Version', '0.6.0'],
      ['Corvanta', `http://127.0.0.1:${stack.servicePort}`],
      ['Setup page port', String(stack.port)],
      ['Log pings', c.pings],
      ['Keep logs', c.keep],
      ['Logs', path.join(stack.dataDir, 'logs')],
      ['Settings file', stack.configPath],
    ]);
    const help = await page.locator('main p.help').textContent();
    assert.match(help, /Corvanta Agent service/);
    assert.equal(await page.locator('footer').textContent(), `Corvanta Agent 0.6.0 · ${os.hostname()}`);
    if (c.shot) await screenshot(page, c.shot);

    assert.deepEqual(await cspReports(page), []);
    assert.deepEqual(problems, []);
  });
}
