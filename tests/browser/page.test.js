// The page's own safety and alerts, end to end in Chromium: an upgraded configuration, the
// policy and header lines, file names, the ring after a reload, the back gesture, the modal call
// screen, the labels of one's own tile and the contrast of every control.
import assert from 'node:assert/strict';
import https from 'node:https';
import { after, before, test } from 'node:test';
import {
  TilaraServer,
  eventually,
  launchChromium,
  logIn,
  sleep,
} from './harness.js';
import {
  chooseForGroupCall,
  hideable,
  loggedInPerson,
  openConversation,
  recordViolations,
  sendText,
  textOnTop,
} from './pages.js';

const ANNA = { UID: 'anna', Login: 'anna', Password: 'anna-pass', DisplayName: 'Анна' };
const BORIS = { UID: 'boris', Login: 'boris', Password: 'boris-pass', DisplayName: 'Борис' };
const VERA = { UID: 'vera', Login: 'vera', Password: 'vera-pass', DisplayName: 'Вера' };

// The list of files that the configuration of an earlier version named one by one (and that an
// upgrade leaves in place): it knows none of the modules added since.
const OLD_FILE_LIST = [
  ['/login', 'web/login.html', 'text/html; charset=utf-8', false],
  ['/main', 'web/main.html', 'text/html; charset=utf-8', true],
  ['/app.css', 'web/app.css', 'text/css; charset=utf-8', false],
  ['/login.js', 'web/login.js', 'text/javascript; charset=utf-8', false],
  ['/main.js', 'web/main.js', 'text/javascript; charset=utf-8', false],
  ['/call.js', 'web/call.js', 'text/javascript; charset=utf-8', false],
  ['/media.js', 'web/media.js', 'text/javascript; charset=utf-8', false],
  ['/calllog.js', 'web/calllog.js', 'text/javascript; charset=utf-8', false],
  ['/callview.js', 'web/callview.js', 'text/javascript; charset=utf-8', false],
  ['/peer.js', 'web/peer.js', 'text/javascript; charset=utf-8', false],
  ['/sha256.js', 'web/sha256.js', 'text/javascript; charset=utf-8', false],
  ['/transfer.js', 'web/transfer.js', 'text/javascript; charset=utf-8', false],
  ['/transfer-sink.js', 'web/transfer-sink.js', 'text/javascript; charset=utf-8', false],
  ['/transfer-view.js', 'web/transfer-view.js', 'text/javascript; charset=utf-8', false],
  ['/protocol.js', 'web/protocol.js', 'text/javascript; charset=utf-8', false],
  ['/groupcall.js', 'web/groupcall.js', 'text/javascript; charset=utf-8', false],
  ['/grouprules.js', 'web/grouprules.js', 'text/javascript; charset=utf-8', false],
  ['/groupcall.css', 'web/groupcall.css', 'text/css; charset=utf-8', false],
  ['/favicon.svg', 'web/favicon.svg', 'image/svg+xml', false],
  ['/device.js', 'web/device.js', 'text/javascript; charset=utf-8', false],
  ['/qrcode.js', 'web/qrcode.js', 'text/javascript; charset=utf-8', false],
  ['/ca.crt', 'ca.crt', 'application/x-x509-ca-cert', false],
].map(([URI, FilePath, ContentType, RequireAuthorized]) => ({
  URI,
  FilePath,
  ContentType,
  RequireAuthorized,
}));

let server;
let browser;

before(async () => {
  server = await TilaraServer.start({ users: [ANNA, BORIS, VERA] });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

function person(user, options = {}) {
  return loggedInPerson(browser, server, user, { init: recordViolations, ...options });
}

// One GET over TLS, as the browser would send it: status, header lines and body.
function get(url, cookie = '') {
  return new Promise((resolve, reject) => {
    const request = https.get(
      url,
      { rejectUnauthorized: false, headers: cookie ? { Cookie: cookie } : {} },
      (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (body += chunk));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
      },
    );
    request.setTimeout(10000, () => request.destroy(new Error('no reply')));
    request.on('error', reject);
  });
}

test('an upgraded configuration that lists only the old files loads the new modules', async () => {
  const old = await TilaraServer.start({
    users: [ANNA, BORIS],
    config: { StaticFileURIs: OLD_FILE_LIST },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    const failed = [];
    page.on('response', (r) => r.status() !== 200 && failed.push(`${r.status()} ${r.url()}`));
    await page.goto(`${old.url}/`);
    await logIn(page, ANNA.Login, ANNA.Password);
    await eventually(async () => assert.equal(await page.textContent('#me'), ANNA.DisplayName));
    await page.locator('.contact[data-uid="boris"]').waitFor();
    const link = await get(`${old.url}/rtc/link.js`);
    assert.equal(link.status, 200);
    assert.equal(link.headers['content-type'], 'text/javascript; charset=utf-8');
    assert.deepEqual(failed, []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await old.stop();
  }
});

test('static files carry the safety header lines; the JSON replies are as before', async () => {
  for (const path of ['/', '/main.js', '/rtc/link.js', '/app.css', '/favicon.svg']) {
    const reply = await get(`${server.url}${path}`);
    assert.equal(reply.status, 200, path);
    assert.equal(reply.headers['x-content-type-options'], 'nosniff', path);
    assert.equal(reply.headers['referrer-policy'], 'no-referrer', path);
    assert.equal(reply.headers['content-security-policy'], "frame-ancestors 'none'", path);
  }
  const json = await get(`${server.url}/contacts`);
  assert.deepEqual(Object.keys(json.headers).sort(), [
    'connection',
    'content-length',
    'content-type',
    'date',
    'server',
  ]);
  for (const path of ['/.hidden', '/../config/users.json', '/rtc/../../config/users.json']) {
    assert.equal((await get(`${server.url}${path}`)).status, 404, path);
  }
});

test('the pages run under their policy, and no other site can frame them', async () => {
  const login = await get(`${server.url}/`);
  assert.match(login.body, /<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self'/);
  const anna = await person(ANNA);
  const boris = await person(BORIS);
  try {
    await openConversation(anna.page, 'boris');
    await sendText(anna.page, 'под защитой');
    await openConversation(boris.page, 'anna');
    await eventually(async () =>
      assert.equal(await boris.page.locator('#messages .msg .text').last().textContent(), 'под защитой'),
    );
    for (const p of [anna, boris]) {
      assert.deepEqual(await p.page.evaluate(() => window.violationsForTest), []);
      assert.deepEqual(p.errors, []);
    }
    // Another page (here one of no origin at all) tries to show the app in a frame.
    const framer = await anna.context.newPage();
    await framer.setContent(`<iframe src="${server.url}/"></iframe>`);
    await sleep(1500);
    const framed = framer.frames().find((f) => f !== framer.mainFrame());
    const shown = await framed
      ?.evaluate(() => document.querySelector('#loginForm, #me') !== null)
      .catch(() => false);
    assert.equal(shown ?? false, false, 'the app must not load inside a frame');
    await framer.close();
  } finally {
    await anna.context.close();
    await boris.context.close();
  }
});

test('a file name that reorders its text is shown and kept without the reordering', async () => {
  const anna = await person(ANNA);
  const boris = await person(BORIS);
  try {
    await openConversation(anna.page, 'boris');
    await openConversation(boris.page, 'anna');
    await anna.page.setInputFiles('#fileInput', {
      name: 'invoice\u202efdp.exe',
      mimeType: 'application/octet-stream',
      buffer: Buffer.from('not a pdf'),
    });
    for (const p of [anna, boris]) {
      await p.page.locator('.transfer .file-name').first().waitFor();
      assert.equal(await p.page.textContent('.transfer .file-name'), 'invoicefdp.exe');
    }
    await anna.page.click('.transfer button:has-text("Отменить")');
  } finally {
    await anna.context.close();
    await boris.context.close();
  }
});

// What browsers do to a page that has had no click or key yet, and headless Chromium does not:
// its audio context stays suspended until the first one.
function silentUntilTouched() {
  const Native = window.AudioContext;
  // A person's click or key, not a script's (the test's own calls into the page count as gestures
  // for the browser's activation state, so that state is no guide here).
  let touchedYet = false;
  for (const type of ['pointerdown', 'keydown']) {
    addEventListener(type, (event) => (touchedYet ||= event.isTrusted), { capture: true });
  }
  const touched = () => touchedYet;
  window.AudioContext = class extends Native {
    #allowed = touched();

    get state() {
      return this.#allowed ? super.state : 'suspended';
    }

    async resume() {
      if (!touched()) return;
      await super.resume();
      if (this.#allowed) return;
      this.#allowed = true;
      this.dispatchEvent(new Event('statechange'));
    }
  };
}

// A person whose page was opened without a single click or key on it (the login is posted by the
// page's script).
async function personWithoutClick(user) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: 'ru-RU' });
  context.setDefaultTimeout(15000);
  await context.addInitScript(silentUntilTouched);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(`${server.url}/`);
  await page.evaluate(
    ({ login, password }) =>
      fetch('/login', { method: 'POST', body: new URLSearchParams({ login, password }) }),
    { login: user.Login, password: user.Password },
  );
  await page.goto(`${server.url}/`);
  await eventually(async () => assert.equal(await page.textContent('#me'), user.DisplayName));
  return { context, page, errors };
}

test('an incoming call to a page not yet touched: the ring that cannot sound says so', async () => {
  const anna = await person(ANNA);
  const boris = await personWithoutClick(BORIS);
  try {
    await openConversation(anna.page, 'boris');
    await anna.page.click('#audioCallButton');
    await boris.page.locator('#callAccept').waitFor({ state: 'visible' });
    await boris.page.locator('#callSoundOff').waitFor({ state: 'visible' });
    assert.equal(await boris.page.evaluate(() => document.activeElement?.id), 'callAccept');
    // The title alternates while the call rings: both of its texts are seen, however late a busy
    // page's timer fires.
    const titles = new Set();
    await eventually(
      async () => {
        titles.add(await boris.page.title());
        const seen = [...titles];
        assert.ok(seen.some((t) => t.includes('Входящий аудиозвонок')), seen.join(' | '));
        assert.ok(seen.some((t) => t.includes('Тилара')), seen.join(' | '));
      },
      { interval: 300 },
    );
    // A click anywhere lets the page sound: the notice goes.
    await boris.page.mouse.click(5, 5);
    await boris.page.locator('#callSoundOff').waitFor({ state: 'hidden' });
    await boris.page.click('#callDecline');
    await anna.page.locator('#call').waitFor({ state: 'hidden' });
    await eventually(async () => assert.equal(await boris.page.title(), 'Тилара'));
  } finally {
    await anna.context.close();
    await boris.context.close();
  }
});

test('the call screen is modal; Escape and the back gesture leave the call alone', async () => {
  const anna = await person(ANNA, { viewport: { width: 390, height: 844 }, hasTouch: true });
  const boris = await person(BORIS);
  try {
    const url = anna.page.url();
    await openConversation(anna.page, 'boris');
    // Back closes the conversation and stays in the app.
    await anna.page.goBack();
    await anna.page.locator('#contacts').waitFor({ state: 'visible' });
    assert.equal(await anna.page.locator('#conversation').isVisible(), false);
    assert.equal(anna.page.url(), url);
    await openConversation(anna.page, 'boris');
    await anna.page.click('#audioCallButton');
    await anna.page.locator('#callHangup').waitFor({ state: 'visible' });
    assert.equal(await anna.page.evaluate(() => document.activeElement?.id), 'callHangup');
    for (let i = 0; i < 12; i++) {
      await anna.page.keyboard.press('Tab');
      const inside = await anna.page.evaluate(() =>
        document.querySelector('#call').contains(document.activeElement),
      );
      assert.ok(inside, `focus left the call screen after ${i + 1} Tab presses`);
    }
    await anna.page.keyboard.press('Escape');
    await anna.page.goBack();
    await sleep(500);
    assert.equal(await anna.page.locator('#call').isVisible(), true);
    assert.equal(anna.page.url(), url);
    await boris.page.locator('#callDecline').waitFor({ state: 'visible' });
    await anna.page.click('#callHangup');
    await anna.page.locator('#call').waitFor({ state: 'hidden' });
    // The conversation the call was made from is still there, and back still closes it.
    assert.equal(await anna.page.locator('#conversation').isVisible(), true);
    await anna.page.goBack();
    await anna.page.locator('#contacts').waitFor({ state: 'visible' });
    assert.equal(anna.page.url(), url);
    assert.deepEqual(anna.errors, []);
  } finally {
    await anna.context.close();
    await boris.context.close();
  }
});

test('a new message announces only itself; the field grows with its text', async () => {
  const anna = await person(ANNA);
  const boris = await person(BORIS);
  try {
    await openConversation(anna.page, 'boris');
    await openConversation(boris.page, 'anna');
    assert.equal(await boris.page.getAttribute('#messages', 'aria-live'), null);
    assert.equal(await boris.page.getAttribute('#call', 'aria-live'), null);
    await sendText(anna.page, 'привет');
    await eventually(async () =>
      assert.equal(await boris.page.textContent('#announcer'), 'Анна: привет'),
    );
    const height = () => anna.page.$eval('#text', (el) => el.getBoundingClientRect().height);
    const one = await height();
    await anna.page.fill('#text', 'раз\nдва\nтри');
    const three = await height();
    assert.ok(three > one * 1.8, `${one} -> ${three}`);
    await anna.page.fill('#text', Array.from({ length: 30 }, (_, i) => `строка ${i}`).join('\n'));
    const many = await height();
    assert.ok(many > three && many <= 8 * 16 + 1, `${three} -> ${many}`);
    await anna.page.press('#text', 'Enter');
    await eventually(async () => assert.ok(Math.abs((await height()) - one) < 1));
  } finally {
    await anna.context.close();
    await boris.context.close();
  }
});

test('one\'s own preview and tile keep their labels above the mirrored picture', async () => {
  const anna = await person(ANNA);
  const boris = await person(BORIS);
  const vera = await person(VERA);
  try {
    // A two-person call, camera off: «Камера выключена» is seen over the preview.
    await openConversation(anna.page, 'boris');
    await anna.page.click('#callButton');
    await anna.page.locator('#localVideo').waitFor({ state: 'visible' });
    await anna.page.click('#camButton');
    await anna.page.locator('#localOff').waitFor({ state: 'visible' });
    assert.equal(await textOnTop(anna.page, '#localOff'), 'on top');
    await anna.page.click('#callHangup');
    await anna.page.locator('#call').waitFor({ state: 'hidden' });

    // A group call, microphone off: «Вы» and the mark are seen on one's own tile.
    await anna.page.click('#groupCallButton');
    await chooseForGroupCall(anna.page, ['vera']);
    await anna.page.locator('#groupSelf .local-video').waitFor({ state: 'visible' });
    await anna.page.click('#groupMicButton');
    await anna.page.locator('#groupSelf .mic-off').waitFor({ state: 'visible' });
    assert.equal(await textOnTop(anna.page, '#groupSelf .tile-name'), 'on top');
    assert.equal(await textOnTop(anna.page, '#groupSelf .mic-off'), 'on top');
    await vera.page.locator('#groupDecline').waitFor({ state: 'visible' });
    await vera.page.click('#groupDecline');
    await anna.page.locator('#groupCall').waitFor({ state: 'hidden' });
  } finally {
    for (const p of [anna, boris, vera]) await p.context.close();
  }
});

// The contrast of every visible control's text with what is behind it, from the computed styles
// (colours composed through the translucent backgrounds up to the page). Disabled controls are
// left out, as WCAG does.
function lowContrast(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return { r, g, b, a };
    };
    const over = (top, below) => ({
      r: top.r * top.a + below.r * (1 - top.a),
      g: top.g * top.a + below.g * (1 - top.a),
      b: top.b * top.a + below.b * (1 - top.a),
      a: 1,
    });
    const background = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        const color = parse(style.backgroundColor);
        if (color && color.a > 0) layers.push({ ...color, a: color.a * Number(style.opacity) });
        if (color?.a === 1) break;
      }
      let result = parse(getComputedStyle(document.documentElement).backgroundColor);
      if (!result || result.a === 0) result = { r: 255, g: 255, b: 255, a: 1 };
      for (const layer of layers.reverse()) result = over(layer, result);
      return result;
    };
    const luminance = ({ r, g, b }) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const low = [];
    for (const el of document.querySelectorAll('button, a, label, .mark, .sound-off')) {
      if (el.disabled || !el.checkVisibility?.() || el.getBoundingClientRect().width === 0) continue;
      if (el.closest('[hidden]') || el.textContent.trim() === '') continue;
      const back = background(el);
      const fore = over(parse(getComputedStyle(el).color), back);
      const [l1, l2] = [luminance(fore), luminance(back)].sort((a, b) => b - a);
      const ratio = (l1 + 0.05) / (l2 + 0.05);
      if (ratio < 4.5) low.push(`${el.id || el.className || el.tagName} "${el.textContent.trim().slice(0, 20)}" ${ratio.toFixed(2)}`);
    }
    return low;
  });
}

test('every control meets WCAG AA contrast, light and dark, on the call screens too', async () => {
  const anna = await person(ANNA);
  const vera = await person(VERA);
  try {
    for (const colorScheme of ['light', 'dark']) {
      await anna.page.emulateMedia({ colorScheme });
      await openConversation(anna.page, 'vera');
      assert.deepEqual(await lowContrast(anna.page), [], `main page, ${colorScheme}`);
      await anna.page.click('#groupCallButton');
      await chooseForGroupCall(anna.page, ['vera']);
      await anna.page.locator('#groupInvite').waitFor({ state: 'visible' });
      assert.deepEqual(await lowContrast(anna.page), [], `group call, ${colorScheme}`);
      await vera.page.locator('#groupAccept').waitFor({ state: 'visible' });
      await vera.page.emulateMedia({ colorScheme });
      assert.deepEqual(await lowContrast(vera.page), [], `invitation, ${colorScheme}`);
      await vera.page.click('#groupDecline');
      await anna.page.locator('#groupCall').waitFor({ state: 'hidden' });
      await vera.page.locator('#groupCall').waitFor({ state: 'hidden' });
    }
  } finally {
    await anna.context.close();
    await vera.context.close();
  }
});

// Keeps the target of every message the page posts (window.postedForTest: [{target, msgType}]).
function recordPosts() {
  window.postedForTest = [];
  const native = window.fetch;
  window.fetch = (input, init) => {
    if (init?.method === 'POST' && init.body instanceof URLSearchParams) {
      window.postedForTest.push({
        target: init.body.get('target'),
        msgType: Number(init.body.get('msgType')),
      });
    }
    return native(input, init);
  };
}

test('a forged group invitation makes the page contact nobody but its sender', async () => {
  const boris = await person(BORIS, { init: recordPosts });
  const vera = await person(VERA);
  try {
    // Vera's page is made to post an invitation to a call that Anna is said to be in.
    await vera.page.evaluate(async () => {
      const text = JSON.stringify({ kind: 'invite', callId: 'f'.repeat(32), members: ['vera', 'anna'] });
      const body = new URLSearchParams({ type: 'asynctransmit', target: 'boris', msgType: '8', msgData: text });
      await fetch('/chat', { method: 'POST', body });
    });
    await boris.page.locator('#groupAccept').waitFor({ state: 'visible' });
    assert.match(await boris.page.textContent('#groupStatus'), /Анна/);
    await boris.page.click('#groupAccept');
    const targets = () =>
      boris.page.evaluate(() =>
        window.postedForTest.filter((p) => p.msgType === 8).map((p) => p.target),
      );
    await eventually(async () => {
      const sent = await targets();
      assert.ok(sent.includes('vera'), sent.join(','));
    });
    await sleep(3000); // time enough for a message to anyone else to leave too
    assert.deepEqual(
      (await targets()).filter((t) => t !== 'vera'),
      [],
      'no message to anyone the invitation only named',
    );
    await boris.page.click('#groupLeave');
  } finally {
    await boris.context.close();
    await vera.context.close();
  }
});

// Counts the tones the page plays (window.tonesForTest) and keeps its audio contexts
// (window.audioContextsForTest).
function watchSounds() {
  window.tonesForTest = 0;
  window.audioContextsForTest = [];
  const Native = window.AudioContext;
  window.AudioContext = class extends Native {
    constructor(...args) {
      super(...args);
      window.audioContextsForTest.push(this);
    }
  };
  const create = AudioContext.prototype.createOscillator;
  AudioContext.prototype.createOscillator = function (...args) {
    window.tonesForTest += 1;
    return create.apply(this, args);
  };
}

test('a message to a hidden page sounds, counts as unread, and the switch silences it', async () => {
  const anna = await person(ANNA);
  const boris = await person(BORIS, { init: `(${hideable})(); (${watchSounds})();` });
  try {
    await openConversation(anna.page, 'boris');
    await openConversation(boris.page, 'anna');
    const tones = () => boris.page.evaluate(() => window.tonesForTest);
    // The first click lets the page sound; with nothing to play its audio context rests (a running
    // one renders silence all the time).
    const audio = () => boris.page.evaluate(() => window.audioContextsForTest.map((c) => c.state));
    await eventually(async () => assert.deepEqual(await audio(), ['suspended']));
    const unread = () => boris.page.textContent('.contact[data-uid="anna"] .badge');
    await sendText(anna.page, 'видно');
    await eventually(async () => assert.equal(await boris.page.textContent('#announcer'), 'Анна: видно'));
    assert.equal(await tones(), 0, 'no sound while the page is seen');

    await boris.page.evaluate(() => window.setHiddenForTest(true));
    await sendText(anna.page, 'не видно');
    await eventually(async () => assert.ok((await tones()) > 0, 'a sound while hidden'));
    await eventually(async () => assert.deepEqual(await audio(), ['suspended'], 'rests after it'));
    assert.equal(await unread(), '1', 'the open conversation counts while the page is hidden');
    assert.match(await boris.page.title(), /^\(1\) Тилара/);
    const divided = () =>
      boris.page.$$eval('#messages > li', (items) =>
        items.map((li) => li.querySelector('.text')?.textContent ?? li.textContent),
      );
    assert.deepEqual((await divided()).slice(-3), ['видно', 'Новые сообщения', 'не видно']);
    await boris.page.evaluate(() => window.setHiddenForTest(false));
    await eventually(async () => assert.equal(await boris.page.title(), 'Тилара'));

    assert.equal(await boris.page.getAttribute('#soundButton', 'aria-pressed'), 'true');
    await boris.page.click('#soundButton');
    assert.equal(await boris.page.getAttribute('#soundButton', 'aria-pressed'), 'false');
    const before = await tones();
    await boris.page.evaluate(() => window.setHiddenForTest(true));
    await sendText(anna.page, 'тихо');
    await eventually(async () => assert.equal(await boris.page.textContent('#announcer'), 'Анна: тихо'));
    await sleep(500);
    assert.equal(await tones(), before, 'silenced');
    // The switch is remembered by this browser.
    await boris.page.reload();
    await boris.page.locator('#soundButton').waitFor();
    assert.equal(await boris.page.getAttribute('#soundButton', 'aria-pressed'), 'false');
    assert.deepEqual(boris.errors, []);
  } finally {
    await anna.context.close();
    await boris.context.close();
  }
});

test('a flood of file offers from one person shows a bounded number of them', async () => {
  const boris = await person(BORIS);
  const vera = await person(VERA);
  try {
    await openConversation(boris.page, 'vera');
    await vera.page.evaluate(async () => {
      for (let i = 0; i < 15; i++) {
        const text = JSON.stringify({
          kind: 'offer',
          id: `flood-${i}`,
          files: [{ name: `f${i}.txt`, size: 1, type: 'text/plain' }],
        });
        const body = new URLSearchParams({ type: 'asynctransmit', target: 'boris', msgType: '7', msgData: text });
        await fetch('/chat', { method: 'POST', body });
      }
    });
    await eventually(async () => assert.equal(await boris.page.locator('#messages .transfer').count(), 10));
    await sleep(2000);
    assert.equal(await boris.page.locator('#messages .transfer').count(), 10);
    // Declining one makes room for the next offer.
    await boris.page.locator('#messages .transfer .transfer-decline').first().click();
    await vera.page.evaluate(async () => {
      const text = JSON.stringify({ kind: 'offer', id: 'after', files: [{ name: 'a.txt', size: 1, type: '' }] });
      const body = new URLSearchParams({ type: 'asynctransmit', target: 'boris', msgType: '7', msgData: text });
      await fetch('/chat', { method: 'POST', body });
    });
    await eventually(async () => assert.equal(await boris.page.locator('#messages .transfer').count(), 11));
  } finally {
    await boris.context.close();
    await vera.context.close();
  }
});
