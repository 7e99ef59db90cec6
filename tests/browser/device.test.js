// "Connect another device" and the local authority's certificate, in Chromium against the real
// server: the QR codes on the login page and in the main page's dialog decode (zbarimg) to the
// address the page was opened on, and the certificate link serves the folder's ca.crt.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { TilaraServer, launchChromium, logIn, newPerson } from './harness.js';

const DORA = { UID: 'dora', Login: 'dora', Password: 'dora-pass', DisplayName: 'Дора' };

let server;
let browser;
before(async () => {
  server = await TilaraServer.start({ users: [DORA] });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function decode(locator) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tilara-qr-')), 'qr.png');
  try {
    fs.writeFileSync(file, await locator.screenshot());
    return execFileSync('zbarimg', ['--quiet', '--raw', file], { timeout: 30000 })
      .toString()
      .trim();
  } finally {
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }
}

test('the QR code of this address and the certificate for devices', { timeout: 240000 }, async () => {
  const { context, page, errors } = await newPerson(browser, server);
  try {
    await page.locator('#loginForm').waitFor();
    await page.click('#connectDevice summary');
    assert.equal(await decode(page.locator('#connectDevice .qr svg')), `${server.url}/`);
    assert.equal(await page.textContent('#connectDevice [data-device="url"]'), `${server.url}/`);
    assert.equal(await page.locator('#connectDevice [data-device="local-only"]').isVisible(), true,
      '127.0.0.1 is flagged as an address a phone cannot reach');

    await page.locator('#trust').waitFor({ state: 'visible' });
    await page.click('#trust summary');
    assert.equal(await page.getAttribute('#caLink', 'href'), '/ca.crt');
    const served = await page.evaluate(async () => {
      const reply = await fetch('/ca.crt');
      return { type: reply.headers.get('Content-Type'), body: await reply.text() };
    });
    assert.equal(served.type, 'application/x-x509-ca-cert');
    assert.equal(served.body, fs.readFileSync(path.join(server.dir, 'ca.crt'), 'utf8'));
    for (const system of ['Android', 'iPhone и iPad', 'Windows', 'macOS', 'Linux']) {
      assert.ok(await page.locator('#trust dt', { hasText: system }).count(), system);
    }

    await logIn(page, DORA.Login, DORA.Password);
    await page.locator('#connectDeviceButton').waitFor();
    assert.equal(await page.locator('#connectDeviceDialog').isVisible(), false);
    await page.click('#connectDeviceButton');
    await page.locator('#connectDeviceDialog').waitFor({ state: 'visible' });
    assert.equal(await decode(page.locator('#connectDeviceDialog .qr svg')), `${server.url}/`);
    await page.click('#connectDeviceDialog button[type=submit]');
    await page.locator('#connectDeviceDialog').waitFor({ state: 'hidden' });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
