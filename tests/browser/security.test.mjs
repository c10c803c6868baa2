// What only a real browser can show: the pages' content security policy
// stops scripts the agent did not put there, and text from the service is
// shown as text wherever the page puts it, also after live updates.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  cspReports,
  markDocument,
  openBrowser,
  sameDocument,
  startAgent,
  startPairingFromPage,
  waitForNextPing,
} from './harness.mjs';

// Tries four ways of running a script in the page; each sets its own global
// when it runs. Only the one carrying the page's nonce may run.
async function tryScripts(page) {
  return page.evaluate(async () => {
    const add = (text, nonce) => {
      const s = document.createElement('script');
      if (nonce !== undefined) s.nonce = nonce;
      s.textContent = text;
      document.body.appendChild(s);
    };
    add('window.__noNonce = 1');
    add('window.__wrongNonce = 1', '0123456789abcdef0123456789abcdef');
    const handler = document.createElement('div');
    handler.setAttribute('onclick', 'window.__handler = 1');
    document.body.appendChild(handler);
    handler.click();
    // The page's own script carries the nonce (the browser hides it from
    // the attribute but keeps it on the element).
    const own = document.querySelector('script');
    add('window.__pageNonce = 1', own ? own.nonce : undefined);
    // Violation events are queued; let them arrive.
    await new Promise((r) => setTimeout(r, 0));
    return {
      noNonce: window.__noNonce,
      wrongNonce: window.__wrongNonce,
      handler: window.__handler,
      pageNonce: window.__pageNonce,
      reports: window.__cspReports.map((r) => r.directive),
    };
  });
}

test('security: scripts without the page nonce do not run', { timeout: 60_000 }, async (t) => {
  const stack = await startAgent(t);
  const { context } = await openBrowser(t);
  const page = await context.newPage();

  await page.goto(stack.url + '/');
  const policy = (await page.request.get(stack.url + '/')).headers()['content-security-policy'];
  assert.match(policy, /script-src 'nonce-[0-9a-f]{32}'/);
  const got = await tryScripts(page);
  assert.equal(got.noNonce, undefined, 'a script without a nonce ran');
  assert.equal(got.wrongNonce, undefined, 'a script with a wrong nonce ran');
  assert.equal(got.handler, undefined, 'an inline event handler ran');
  // The same way of adding a script works with the page's own nonce, so the
  // refusals above come from the policy and not from the test.
  assert.equal(got.pageNonce, 1);
  assert.deepEqual(got.reports.sort(), ['script-src-attr', 'script-src-elem', 'script-src-elem']);

  // The settings page has no script of its own: nothing may run there.
  await page.goto(stack.url + '/settings');
  assert.equal(await page.locator('script').count(), 0);
  const settings = await tryScripts(page);
  assert.deepEqual(
    [settings.noNonce, settings.wrongNonce, settings.handler, settings.pageNonce],
    [undefined, undefined, undefined, undefined],
  );
  assert.equal(settings.reports.length, 4);
});

// A name as the service might send it, with markup, quotes and an ampersand.
const hostileName = 'Press <script>window.__fromName = 1</script> "7" & <img src=x onerror="window.__fromName = 2">';

test('security: a machine name from the service is shown as text', { timeout: 120_000 }, async (t) => {
  const stack = await startAgent(t, { autoPairAfter: 2, machineName: hostileName });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();
  await page.goto(stack.url + '/');
  await startPairingFromPage(page);
  const row = page.locator('[id="m-machine-1"]');
  await row.waitFor({ timeout: 30_000 });
  await page.waitForLoadState('load');

  const check = async (when) => {
    const seen = await page.evaluate((id) => {
      const row = document.getElementById(id);
      return {
        title: document.title,
        heading: document.querySelector('main h1')?.textContent,
        cell: row?.querySelector('td > div')?.textContent,
        unpairLabel: row?.querySelector('button')?.getAttribute('aria-label'),
        machineField: row?.querySelector('input[name="machine"]')?.value,
        injected: document.querySelectorAll('main script, main img, main b').length,
        ran: window.__fromName,
      };
    }, 'm-machine-1');
    assert.deepEqual(
      seen,
      {
        title: 'Corvanta Agent',
        heading: `Sending for ${hostileName}`,
        cell: hostileName,
        unpairLabel: `Unpair ${hostileName}`,
        machineField: 'machine-1',
        injected: 0,
        ran: undefined,
      },
      when,
    );
    assert.equal(await row.getByRole('button', { name: `Unpair ${hostileName}`, exact: true }).count(), 1, when);
  };
  await check('as drawn');

  await markDocument(page);
  const before = await row.locator('[data-f="lastPing"]').textContent();
  await waitForNextPing(page, 'machine-1', before);
  assert.equal(await sameDocument(page), true);
  await check('after a live update');

  await page.reload();
  await check('after a reload');
  assert.deepEqual(await cspReports(page), []);
  assert.deepEqual(problems, []);
});
