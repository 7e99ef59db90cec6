// The browser application in Firefox: Debian's firefox-esr over WebDriver BiDi, driven by
// puppeteer-core, against the real server. Login, presence and messages between two Firefox users,
// and video calls Firefox to Firefox and between Firefox and Chromium. One Firefox serves every
// person, each in a browser context of its own.
//
// The steps use only what Puppeteer's and Playwright's pages share (click, evaluate,
// bringToFront), so one call routine serves both browsers.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  TilaraServer,
  eventually,
  launchChromium,
  launchFirefox,
  logIn,
  newFirefoxPerson,
  newPerson,
  onlyLoopbackNetwork,
} from './harness.js';
import {
  assertRemoteVideoPlays,
  contact,
  recordViolations,
  shownMessages,
  textOnTop,
} from './pages.js';

const ANNA = { UID: 'anna', Login: 'anna', Password: 'anna-pass', DisplayName: 'Анна' };
const BORIS = { UID: 'boris', Login: 'boris', Password: 'boris-pass', DisplayName: 'Борис' };
const VERA = { UID: 'vera', Login: 'vera', Password: 'vera-pass', DisplayName: 'Вера' };

const skipCalls = onlyLoopbackNetwork()
  ? false
  : 'calls run only in a network namespace with nothing but loopback (tests/browser/run.sh)';

let server;
let firefox;

before(async () => {
  server = await TilaraServer.start({ users: [ANNA, BORIS, VERA] });
  firefox = await launchFirefox();
});

after(async () => {
  await firefox?.close();
  await server?.stop();
});

const text = (page, selector) =>
  page.evaluate((selector) => document.querySelector(selector)?.textContent ?? null, selector);
const visible = (page, selector) =>
  page.evaluate(
    (selector) => document.querySelector(selector)?.checkVisibility() ?? false,
    selector,
  );

async function waitVisible(page, selector, expected = true) {
  await eventually(async () => assert.equal(await visible(page, selector), expected, selector));
}

// Puppeteer's click does not wait for a control to be enabled, and a click on a disabled one is
// lost: a call's buttons are enabled only once the devices are open.
async function waitEnabled(page, selector) {
  await eventually(async () =>
    assert.equal(
      await page.evaluate((selector) => document.querySelector(selector)?.disabled, selector),
      false,
      `${selector} is enabled`,
    ),
  );
}

// `init`: a script (function) that runs in each of the person's pages before the page's own.
async function firefoxPerson(user, { init } = {}) {
  const person = await newFirefoxPerson(firefox, server);
  const { page } = person;
  if (init) {
    await page.evaluateOnNewDocument(init);
    await page.reload();
  }
  await waitVisible(page, '#loginForm');
  await page.type('#login', user.Login);
  await page.type('#password', user.Password);
  await page.click('button[type=submit]');
  // The reply is a page that moves on to "/" by itself: evaluate may meet a page going away.
  await eventually(async () => assert.equal(await text(page, '#me'), user.DisplayName));
  return person;
}

async function openConversation(page, uid) {
  await page.click(`.contact[data-uid="${uid}"]`);
  await waitVisible(page, '#conversation');
}

async function sendText(page, message) {
  await page.type('#text', message);
  await page.keyboard.press('Enter');
  await eventually(async () =>
    assert.equal(await page.evaluate(() => document.getElementById('text').value), ''),
  );
}

// A video call from one person to another until each side's remote video plays, with the other's
// audio track beside it; then hung up.
// Firefox holds a page's request for the camera until its window is in front, so each click comes
// from the window in front, as a person's own click would.
async function videoCall(from, to, toUid) {
  await openConversation(from.page, toUid);
  await waitEnabled(from.page, '#callButton'); // once the contact list shows toUid online
  await from.page.bringToFront();
  await from.page.click('#callButton');
  await eventually(async () =>
    assert.ok(
      await from.page.evaluate(() => document.getElementById('localVideo').videoWidth > 0),
      "the caller's own picture shows while it rings",
    ),
  );
  await waitVisible(to.page, '#callAccept');
  await to.page.bringToFront();
  await to.page.click('#callAccept');
  await eventually(async () => {
    const states = [await text(from.page, '#callStatus'), await text(to.page, '#callStatus')];
    for (const state of states)
      assert.match(state, /^Идёт разговор · \d+:\d\d$/, states.join(' | '));
  });
  await assertRemoteVideoPlays(to.page);
  await assertRemoteVideoPlays(from.page);
  await from.page.click('#callHangup');
  await waitVisible(to.page, '#call', false);
  await waitVisible(from.page, '#call', false);
}

test('Firefox: login, presence and messages both ways', { timeout: 300000 }, async (t) => {
  const anna = await firefoxPerson(ANNA);
  const boris = await firefoxPerson(BORIS);
  t.after(() => Promise.all([anna, boris].map((p) => p.context.close())));

  await eventually(async () => assert.equal((await contact(anna.page, 'boris')).online, true));
  await openConversation(anna.page, 'boris');
  await sendText(anna.page, 'Привет из Firefox');
  await eventually(async () => assert.equal((await contact(boris.page, 'anna')).unread, 1));
  await openConversation(boris.page, 'anna');
  await eventually(async () =>
    assert.deepEqual(await shownMessages(boris.page), [
      { text: 'Привет из Firefox', mine: false },
    ]),
  );
  await sendText(boris.page, 'И тебе привет');
  await eventually(async () =>
    assert.deepEqual(await shownMessages(anna.page), [
      { text: 'Привет из Firefox', mine: true },
      { text: 'И тебе привет', mine: false },
    ]),
  );
  assert.deepEqual([...anna.errors, ...boris.errors], []);
});

// Firefox holds the pages to their policy too: the app runs under it without a violation, while
// a script put into the page from outside is refused.
test('Firefox: the app runs under its policy, which refuses an injected script', async (t) => {
  const anna = await firefoxPerson(ANNA, { init: recordViolations });
  t.after(() => anna.context.close());
  const { page } = anna;
  await openConversation(page, 'vera');
  await sendText(page, 'под защитой');
  await eventually(async () =>
    assert.deepEqual(await shownMessages(page), [{ text: 'под защитой', mine: true }]),
  );
  assert.deepEqual(await page.evaluate(() => window.violationsForTest), []);
  assert.deepEqual(anna.errors, []);
  const ran = await page.evaluate(async () => {
    const script = document.createElement('script');
    script.textContent = 'window.injectedForTest = true';
    document.head.append(script);
    await new Promise((resolve) => setTimeout(resolve, 300));
    return window.injectedForTest === true;
  });
  assert.equal(ran, false, 'an inline script must not run');
  // The report is an event of its own, which a busy page may fire after the script's wait.
  await eventually(async () => {
    const violations = await page.evaluate(() => window.violationsForTest);
    assert.equal(violations.length, 1, violations.join(' | '));
    assert.match(violations[0], /^script-src/);
  });
  // Firefox also reports the refusal as an error of the page; nothing else went wrong.
  for (const error of anna.errors) assert.match(error.message, /^Content-Security-Policy/);
});

test('Firefox: the back gesture closes the conversation and stays in the app', async (t) => {
  const anna = await firefoxPerson(ANNA);
  t.after(() => anna.context.close());
  const url = anna.page.url();
  await openConversation(anna.page, 'boris');
  await anna.page.goBack();
  await waitVisible(anna.page, '#conversation', false);
  await waitVisible(anna.page, '#placeholder');
  assert.equal(anna.page.url(), url);
  await openConversation(anna.page, 'boris');
  assert.deepEqual(anna.errors, []);
});

// Firefox draws the mirrored preview in its own way: the labels beside it must stay on top there
// too, on both call screens, whose controls the same builder makes.
test("Firefox: one's own preview and tile keep their labels above the mirrored picture", async (t) => {
  const [anna, boris, vera] = await Promise.all([ANNA, BORIS, VERA].map(firefoxPerson));
  t.after(() => Promise.all([anna, boris, vera].map((p) => p.context.close())));
  const { page } = anna;
  await openConversation(page, 'boris');
  await waitEnabled(page, '#callButton');
  await page.bringToFront();
  await page.click('#callButton');
  await waitVisible(page, '#localVideo');
  await waitEnabled(page, '#camButton');
  await page.click('#camButton');
  await waitVisible(page, '#localOff');
  assert.equal(await textOnTop(page, '#localOff'), 'on top');
  await page.click('#callHangup');
  await waitVisible(page, '#call', false);

  await page.click('#groupCallButton');
  await waitVisible(page, '#groupPicker');
  // The choice lists whom the contact list shows online, refreshed every few seconds.
  await waitVisible(page, '#groupPickerList input[value="vera"]');
  await page.click('#groupPickerList input[value="vera"]');
  await page.click('#groupPickerOk');
  await waitVisible(page, '#groupSelf .local-video');
  await waitEnabled(page, '#groupMicButton');
  await page.click('#groupMicButton');
  await waitVisible(page, '#groupSelf .mic-off');
  assert.equal(await textOnTop(page, '#groupSelf .tile-name'), 'on top');
  assert.equal(await textOnTop(page, '#groupSelf .mic-off'), 'on top');
  await waitVisible(vera.page, '#groupDecline');
  await vera.page.click('#groupDecline');
  await waitVisible(page, '#groupCall', false);
  assert.deepEqual([...anna.errors, ...boris.errors, ...vera.errors], []);
});

test(
  'video calls Firefox to Firefox and between Firefox and Chromium',
  { skip: skipCalls, timeout: 240000 },
  async (t) => {
    const chromium = await launchChromium();
    const people = [];
    t.after(async () => {
      await Promise.all(people.map((p) => p.context.close()));
      await chromium.close();
    });
    const anna = await firefoxPerson(ANNA);
    const boris = await firefoxPerson(BORIS);
    const vera = await newPerson(chromium, server);
    people.push(anna, boris, vera);
    await logIn(vera.page, VERA.Login, VERA.Password);
    await eventually(async () => assert.equal(await text(vera.page, '#me'), VERA.DisplayName));

    const cases = [
      ['Firefox calls Firefox', anna, boris, 'boris'],
      ['Chromium calls Firefox', vera, anna, 'anna'],
      ['Firefox calls Chromium', boris, vera, 'vera'],
    ];
    for (const [name, from, to, toUid] of cases) {
      await t.test(name, () => videoCall(from, to, toUid));
    }
    assert.deepEqual(people.flatMap((p) => p.errors), []);
  },
);
