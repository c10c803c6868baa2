// A person connects a Modbus device, watches its registers, maps a machine,
// sees the preview and the service receives the machine's values; bad input
// through the page and by raw posts changes nothing. Against the running
// agent, the development service and a pymodbus server.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {
  LIMIT,
  acceptQuestions,
  cspReports,
  openBrowser,
  screenshot,
  startAgent,
  startModbusPeer,
  startPairingFromPage,
} from './harness.mjs';

const HOSTILE = '<script>window.__owned=1</script> & "Q"';

function sourcesFile(stack) {
  try {
    return readFileSync(path.join(stack.dataDir, 'sources.json'), 'utf8');
  } catch {
    return '';
  }
}

test('connections and mapping: from a device to the pings', { timeout: 170_000 }, async (t) => {
  const device = await startModbusPeer(t);
  const stack = await startAgent(t, { autoPairAfter: 3 });
  const { context, problems } = await openBrowser(t);
  const page = await context.newPage();
  // Deleting and stopping reading ask first.
  const asked = acceptQuestions(page);

  await page.goto(stack.url + '/');
  await startPairingFromPage(page);
  await page.locator('[id="m-machine-1"]').waitFor({ timeout: LIMIT });

  // No connection yet: the tab opens with the Modbus form.
  await page.getByRole('link', { name: 'Connections', exact: true }).click();
  await page.getByRole('heading', { name: 'Add a Modbus TCP connection' }).waitFor();
  assert.equal(await page.locator('nav a[aria-current="page"]').textContent(), 'Connections');
  await screenshot(page, 'connections-empty.png');

  // A refused save keeps what was typed and says why.
  const form = page.locator('#connection-form form');
  await form.getByLabel('Name', { exact: true }).fill('Line 1 PLC');
  await form.getByLabel('IP address or host name', { exact: true }).fill('127.0.0.1');
  await form.getByLabel('Port', { exact: true }).fill('abc');
  await form.getByLabel('Unit id', { exact: true }).fill('1');
  await form.getByLabel('Read every (ms)', { exact: true }).fill('200');
  await form.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('alert').filter({ hasText: 'the port must be a number (Modbus uses 502)' }).waitFor();
  assert.equal(await page.locator('#connection-form form').getByLabel('Name', { exact: true }).inputValue(), 'Line 1 PLC');
  assert.equal(sourcesFile(stack), '');
  await screenshot(page, 'connections-refused.png');

  await page.locator('#connection-form form').getByLabel('Port', { exact: true }).fill(String(device.port));
  await page.locator('#connection-form form').getByRole('button', { name: 'Save' }).click();
  await page.waitForURL(/\/connection\?id=c[0-9a-f]{8}$/);
  const connectionId = new URL(page.url()).searchParams.get('id');
  await page.getByText('Connection · Modbus TCP').waitFor();

  // The register watch follows the device live.
  const reg5 = page.locator('#watch tr[data-addr="5"] [data-f="value"]');
  await page.waitForFunction(() => document.querySelector('#watch tr[data-addr="5"] [data-f="value"]')?.textContent === '0', null, { timeout: LIMIT });
  await device.set('holding', 5, 42);
  await page.waitForFunction(() => document.querySelector('#watch tr[data-addr="5"] [data-f="value"]')?.textContent === '42', null, { timeout: LIMIT });
  await device.set('holding', 5, 43);
  await page.waitForFunction(() => document.querySelector('#watch tr[data-addr="5"] [data-f="changes"]')?.textContent === '2', null, { timeout: LIMIT });
  assert.equal(await reg5.textContent(), '43');
  assert.equal(await page.locator('#watch tr[data-addr="0"] td').first().textContent(), '40001 · 0');
  await screenshot(page, 'connection-watch.png');

  // A single value as another data type.
  await device.set('holding', 30, 0x4148, 0);
  await page.getByLabel('Address', { exact: true }).fill('30');
  await page.getByRole('combobox', { name: 'Data type' }).selectOption('float32');
  await page.getByRole('button', { name: 'Read' }).click();
  await page.waitForFunction(() => document.getElementById('one')?.textContent === '12.5', null, { timeout: LIMIT });

  // Map the machine: a status rule, a cycle count and one metric.
  await page.goto(stack.url + '/mapping?machine=machine-1');
  await page.getByRole('heading', { name: 'Machine 1' }).waitFor();
  const rule0 = page.locator('tr', { has: page.locator('[name="rule0.area"]') });
  await rule0.locator('[name="rule0.area"]').selectOption('coil');
  await rule0.locator('[name="rule0.addr"]').fill('0');
  await rule0.locator('[name="rule0.status"]').selectOption('run');
  await page.getByLabel('Status when no rule matches', { exact: true }).selectOption('idle');
  await page.locator('[name="cycles.addr"]').fill('10');
  await page.locator('[name="cycles.type"]').selectOption('uint16');
  await page.locator('[name="metric0.name"]').fill('temp');
  await page.locator('[name="metric0.area"]').selectOption('input');
  await page.locator('[name="metric0.addr"]').fill('20');
  await page.locator('[name="metric0.type"]').selectOption('int16');
  await page.locator('[name="metric0.scale"]').fill('0.1');
  // A duplicate name is refused with every row kept.
  await page.locator('[name="metric1.name"]').fill('temp');
  await page.locator('[name="metric1.addr"]').fill('21');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByRole('alert').waitFor();
  assert.match(await page.getByRole('alert').textContent(), /temp/);
  assert.equal(await page.locator('[name="metric0.addr"]').inputValue(), '20');
  assert.equal(await page.locator('[name="metric1.addr"]').inputValue(), '21');
  await screenshot(page, 'mapping-refused.png');
  await page.locator('[name="metric1.name"]').fill('');
  await page.locator('[name="metric1.addr"]').fill('');

  await device.set('coil', 0, 1);
  await device.set('holding', 10, 7);
  await device.set('input', 20, 215);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForURL(/\/mapping\?machine=machine-1$/);
  await page.getByText('Machine · reads from Line 1 PLC').waitFor();
  await page.waitForFunction(() => document.getElementById('ping')?.textContent.includes('"cycleCount": 7'), null, { timeout: LIMIT });
  const ping = JSON.parse(await page.locator('#ping').textContent());
  assert.deepEqual(ping, { status: 'run', cycleCount: 7, custom: { temp: 21.5 } });
  assert.equal(await page.locator('#preview td.good').textContent(), '1 ← matches');
  await screenshot(page, 'mapping-preview.png');

  // The preview follows the device without a reload.
  await page.evaluate(() => { window.__sameDocument = true; });
  await device.set('coil', 0, 0);
  await device.set('holding', 10, 8);
  await page.waitForFunction(() => document.getElementById('ping')?.textContent.includes('"status": "idle"'), null, { timeout: LIMIT });
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  assert.match(await page.locator('#ping').textContent(), /"cycleCount": 8/);

  // The service receives pings with those values.
  await stack.service.waitForOutput('"cycleCount":8', { timeout: LIMIT });
  assert.match(stack.service.output, /ping from Machine 1: .*"status":"idle"/);
  assert.match(stack.service.output, /ping from Machine 1: .*"temp":21\.5/);

  // Deleting the connection is refused while the machine reads it.
  await page.goto(stack.url + '/connections?edit=' + connectionId);
  await page.getByRole('button', { name: 'Delete this connection' }).click();
  await page.getByRole('alert').filter({ hasText: 'Machine 1 reads from this connection' }).waitFor();
  assert.match(sourcesFile(stack), new RegExp(connectionId));
  await screenshot(page, 'connections-delete-refused.png');

  // Edit: a hostile name shows as text everywhere.
  await page.goto(stack.url + '/connections?edit=' + connectionId);
  await page.locator('#connection-form form').getByLabel('Name', { exact: true }).fill(HOSTILE);
  await page.locator('#connection-form form').getByRole('button', { name: 'Save' }).click();
  await page.waitForURL(/\/connection\?id=/);
  assert.equal(await page.locator('h1').textContent(), HOSTILE);
  await page.goto(stack.url + '/connections');
  assert.equal(await page.locator(`[id="c-${connectionId}"] td div`).first().textContent(), HOSTILE);
  await page.goto(stack.url + '/mapping?machine=machine-1');
  await page.getByText('Machine · reads from ' + HOSTILE).waitFor();
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await screenshot(page, 'connections-edited.png');

  // Stop reading, then the connection can go.
  await page.getByRole('button', { name: 'Stop reading data for this machine' }).click();
  await page.waitForURL(stack.url + '/');
  await page.goto(stack.url + '/connections?edit=' + connectionId);
  await page.getByRole('button', { name: 'Delete this connection' }).click();
  await page.waitForURL(stack.url + '/connections');
  assert.doesNotMatch(sourcesFile(stack), new RegExp(connectionId));
  assert.equal(asked.length, 3);
  assert.ok(asked[0].startsWith('Delete the connection Line 1 PLC?'), asked[0]);
  assert.match(asked[1], /^Stop reading data for Machine 1\?\n\nIts data mapping \(\d+ fields? from /);
  assert.ok(asked[2].startsWith(`Delete the connection ${HOSTILE}?`), asked[2]);

  assert.deepEqual(await cspReports(page), []);
  // A refused form is answered 422 on purpose; the browser logs each.
  assert.deepEqual(problems.filter((p) => !p.includes('status of 422')), []);
});

test('connections and mapping: raw posts with bad input change nothing', { timeout: 120_000 }, async (t) => {
  const stack = await startAgent(t, { autoPairAfter: 1 });
  const { context } = await openBrowser(t);
  const page = await context.newPage();
  await page.goto(stack.url + '/');
  await startPairingFromPage(page);
  await page.locator('[id="m-machine-1"]').waitFor({ timeout: LIMIT });
  await page.goto(stack.url + '/connections');
  const csrf = await page.locator('input[name="csrf"]').first().inputValue();
  const post = (url, fields, headers = {}) =>
    page.request.post(stack.url + url, { form: fields, headers, maxRedirects: 0 });
  const good = { csrf, type: 'modbus', name: 'Press', host: '127.0.0.1', port: '502', unit: '1', pollMs: '1000' };

  assert.equal((await post('/connections/save', good)).status(), 303);
  const before = sourcesFile(stack);
  const id = JSON.parse(before).connections[0].id;

  const cases = [
    [{ name: '' }, 'give the connection a name of up to 60 characters'],
    [{ name: 'x'.repeat(61) }, 'give the connection a name of up to 60 characters'],
    [{ host: 'no such host!' }, null],
    [{ port: '70000' }, null],
    [{ port: '-' }, 'the port must be a number (Modbus uses 502)'],
    [{ unit: '256' }, null],
    [{ pollMs: '99' }, 'read every 100 ms to 60 s'],
    [{ pollMs: '60001' }, 'read every 100 ms to 60 s'],
    [{ type: 'bacnet' }, 'pick Modbus TCP, OPC UA, ControlLogix or Siemens S7'],
  ];
  for (const [change, text] of cases) {
    const res = await post('/connections/save', { ...good, ...change });
    assert.equal(res.status(), 422, JSON.stringify(change));
    if (text) assert.match(await res.text(), new RegExp(text.replace(/[()]/g, '\\$&')));
    assert.equal(sourcesFile(stack), before, JSON.stringify(change));
  }

  const mapping = { csrf, machine: 'machine-1', connection: id };
  const refusals = [
    [{ 'cycles.area': 'holding', 'cycles.addr': '1', 'cycles.type': 'int16' }, null],
    [{ 'rule0.area': 'holding', 'rule0.addr': '99999', 'rule0.type': 'uint16', 'rule0.test': 'on', 'rule0.status': 'run' }, 'status rule 1: the address must be between 0 and 65535'],
    [{ 'metric0.name': 'a', 'metric0.area': 'holding', 'metric0.addr': '1', 'metric0.type': 'uint16', 'metric0.scale': 'big' }, 'metric a: the scale must be a number'],
    [{ 'metric0.name': 'Bad Name', 'metric0.area': 'holding', 'metric0.addr': '1', 'metric0.type': 'uint16' }, null],
  ];
  for (const [change, text] of refusals) {
    const res = await post('/mapping/save', { ...mapping, ...change });
    assert.equal(res.status(), 422, JSON.stringify(change));
    if (text) assert.ok((await res.text()).includes(text), text);
    assert.equal(sourcesFile(stack), before);
  }

  // No token, a wrong token, another origin: refused before anything runs.
  assert.equal((await post('/connections/delete', { id })).status(), 403);
  assert.equal((await post('/connections/delete', { id, csrf: '0'.repeat(32) })).status(), 403);
  assert.equal((await post('/connections/delete', { id, csrf }, { Origin: 'http://evil.example' })).status(), 403);
  assert.equal((await post('/mapping/save', { ...mapping, csrf: '' })).status(), 403);
  assert.equal(sourcesFile(stack), before);
});
