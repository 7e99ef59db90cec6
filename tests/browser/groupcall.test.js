// End-to-end group calls: real tilara-server, real Chromium with fake camera and microphone, one
// browser context per person, all in one browser process.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  TilaraServer,
  eventually,
  launchChromium,
  logIn,
  newPerson,
  onlyLoopbackNetwork,
  screenshot,
  sleep,
} from './harness.js';
import {
  acceptGroupInvitation,
  assertVideosPlay,
  chooseForGroupCall,
  expectGroupConnected,
  groupTiles,
  textOnTop,
  withoutCamera,
  withoutDevices,
} from './pages.js';

const PEOPLE = {
  anna: { UID: 'anna', Login: 'anna', Password: 'anna-pass', DisplayName: 'Анна' },
  boris: { UID: 'boris', Login: 'boris', Password: 'boris-pass', DisplayName: 'Борис' },
  vera: { UID: 'vera', Login: 'vera', Password: 'vera-pass', DisplayName: 'Вера' },
  gleb: { UID: 'gleb', Login: 'gleb', Password: 'gleb-pass', DisplayName: 'Глеб' },
  dina: { UID: 'dina', Login: 'dina', Password: 'dina-pass', DisplayName: 'Дина' },
  egor: { UID: 'egor', Login: 'egor', Password: 'egor-pass', DisplayName: 'Егор' },
  zhenya: { UID: 'zhenya', Login: 'zhenya', Password: 'zhenya-pass', DisplayName: 'Женя' },
};

const skip = onlyLoopbackNetwork()
  ? false
  : 'calls run only in a network namespace with nothing but loopback (tests/browser/run.sh)';

let server;
let browser;

before(async () => {
  if (skip) return;
  server = await TilaraServer.start({ users: Object.values(PEOPLE) });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function join(name, options) {
  const person = await newPerson(browser, server, options);
  // Pages that encode and decode several videos answer input more slowly than chat pages, and
  // load more slowly when reloaded during a call (the navigation's own time-out is separate).
  person.context.setDefaultTimeout(30000);
  person.context.setDefaultNavigationTimeout(60000);
  await logIn(person.page, PEOPLE[name].Login, PEOPLE[name].Password);
  await person.page.locator('#groupCallButton').waitFor();
  return person;
}

async function acceptInvitation(page, inviter) {
  await page.locator('#groupAccept').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#groupTitle'), `Групповой звонок: ${inviter}`);
  await acceptGroupInvitation(page);
}

const remoteNames = (page) =>
  page.$$eval('#groupGrid .group-tile:not(.self) .tile-name', (names) =>
    names.map((name) => name.textContent).sort(),
  );

// A page tries a connection that does not come up three times, 20 seconds each, before it gives
// that person up; until then a connection slowed down by a busy machine is still on its way.
const CONNECTION_TRIED_AGAIN_MS = 20000;
const CONNECTION_GIVEN_UP_MS = 3 * CONNECTION_TRIED_AGAIN_MS;

// Waits until the grid shows exactly `names` besides oneself, each connected; then, unless
// `playing` is false, checks that every remote tile plays real frames with its audio. A failure
// says what each tile shows.
async function assertConnected(page, names, { playing = true } = {}) {
  await expectGroupConnected(page, names, CONNECTION_GIVEN_UP_MS + 10000);
  if (!playing) return;
  try {
    await assertVideosPlay(page, '#groupGrid .remote-video', names.length);
  } catch (error) {
    const tiles = await groupTiles(page);
    error.message += `\n  tiles: ${tiles.join('; ')}`;
    throw error;
  }
}

const assertRemoteVideosPlay = (page, names) => assertConnected(page, names);

const overlayVisible = (page) => page.locator('#groupCall').isVisible();

// Waits for the notice to say `text` (it stays in the element after it fades out). It may follow a
// signalling message's round trip through two pages' polls, slow on a busy machine.
const noticeSays = (page, text) =>
  page.waitForFunction((text) => document.getElementById('toast').textContent === text, text, {
    polling: 250,
    timeout: 60000,
  });

test(
  'group call: three, a decline, a late fourth, a reload, a leave',
  { skip, timeout: 600000 },
  async (t) => {
    const anna = await join('anna');
    const boris = await join('boris');
    // One participant on a phone-sized screen: the grid must fit it.
    const vera = await join('vera', {
      viewport: { width: 390, height: 844 },
      isMobile: true,
      hasTouch: true,
    });
    const gleb = await join('gleb');
    const everyone = [anna, boris, vera, gleb];
    t.after(() => Promise.all(everyone.map((person) => person.context.close())));
    await eventually(async () => {
      const online = await anna.page.$$eval('.contact.online', (items) => items.length);
      assert.equal(online, 3);
    });

    await t.test('three people each see two remote videos', async () => {
      await anna.page.click('#groupCallButton');
      await chooseForGroupCall(anna.page, ['boris', 'vera']);
      assert.equal(await anna.page.textContent('#groupStatus'), 'Ожидание ответа…');
      await acceptInvitation(boris.page, 'Анна');
      await acceptInvitation(vera.page, 'Анна');
      await assertRemoteVideosPlay(anna.page, ['Борис', 'Вера']);
      await assertRemoteVideosPlay(boris.page, ['Анна', 'Вера']);
      await assertRemoteVideosPlay(vera.page, ['Анна', 'Борис']);
      await eventually(async () =>
        assert.match(await anna.page.textContent('#groupStatus'), /^Участников: 3 · \d+:\d\d$/),
      );
    });

    await t.test('a two-person call to someone in the group call hears "busy"', async () => {
      await gleb.page.click('.contact[data-uid="boris"]');
      await gleb.page.click('#callButton');
      await noticeSays(gleb.page, 'Абонент занят');
      assert.equal(await boris.page.locator('#call').isVisible(), false);
    });

    await t.test('a declined invitation leaves the call running', async () => {
      await anna.page.click('#groupInvite');
      await chooseForGroupCall(anna.page, ['gleb']);
      assert.deepEqual(await remoteNames(anna.page), ['Борис', 'Вера', 'Глеб']);
      await gleb.page.locator('#groupDecline').waitFor({ state: 'visible' });
      await gleb.page.click('#groupDecline');
      await noticeSays(anna.page, 'Глеб: приглашение отклонено');
      assert.equal(await overlayVisible(gleb.page), false);
      await assertRemoteVideosPlay(anna.page, ['Борис', 'Вера']);
      await assertRemoteVideosPlay(boris.page, ['Анна', 'Вера']);
    });

    await t.test('a fourth, invited by another participant, joins late', async () => {
      await vera.page.click('#groupInvite');
      await chooseForGroupCall(vera.page, ['gleb']);
      await acceptInvitation(gleb.page, 'Вера');
      await assertRemoteVideosPlay(gleb.page, ['Анна', 'Борис', 'Вера']);
      await assertRemoteVideosPlay(anna.page, ['Борис', 'Вера', 'Глеб']);
      await assertRemoteVideosPlay(boris.page, ['Анна', 'Вера', 'Глеб']);
      await assertRemoteVideosPlay(vera.page, ['Анна', 'Борис', 'Глеб']);
      // Four pictures on a phone: two columns, nothing wider than the screen.
      const phone = await vera.page.evaluate(() => ({
        fits: document.documentElement.scrollWidth <= innerWidth,
        columns: getComputedStyle(document.getElementById('groupGrid')).gridTemplateColumns.split(
          ' ',
        ).length,
        tilesInside: [...document.querySelectorAll('#groupGrid .tile')].every((tile) => {
          const box = tile.getBoundingClientRect();
          return box.left >= 0 && box.right <= innerWidth && box.bottom <= innerHeight;
        }),
      }));
      assert.deepEqual(phone, { fits: true, columns: 2, tilesInside: true });
      // One's own tile says «Вы», on a wide screen and on a phone alike.
      for (const page of [anna.page, vera.page]) {
        assert.equal(await textOnTop(page, '#groupSelf .tile-name'), 'on top');
      }
      await screenshot(anna.page, 'group-call.png');
      await screenshot(vera.page, 'group-call-phone.png');
    });

    await t.test('a reloaded page rejoins the call', async () => {
      await boris.page.reload();
      await boris.page.locator('#groupRejoin').waitFor({ state: 'visible' });
      // Meanwhile the others keep his place.
      await eventually(async () =>
        assert.equal(
          await anna.page.textContent('#groupGrid .tile[data-state="away"] .tile-name'),
          'Борис',
        ),
      );
      await boris.page.click('#groupRejoin');
      await assertRemoteVideosPlay(boris.page, ['Анна', 'Вера', 'Глеб']);
      await assertRemoteVideosPlay(anna.page, ['Борис', 'Вера', 'Глеб']);
      await assertRemoteVideosPlay(vera.page, ['Анна', 'Борис', 'Глеб']);
      await assertRemoteVideosPlay(gleb.page, ['Анна', 'Борис', 'Вера']);
    });

    await t.test('one leaves and the others go on', async () => {
      await gleb.page.click('#groupLeave');
      assert.equal(await overlayVisible(gleb.page), false);
      await assertRemoteVideosPlay(anna.page, ['Борис', 'Вера']);
      await assertRemoteVideosPlay(boris.page, ['Анна', 'Вера']);
      await assertRemoteVideosPlay(vera.page, ['Анна', 'Борис']);
      const left = await gleb.page.evaluate(() => ({
        remote: document.querySelectorAll('#groupGrid .remote-video').length,
        camera: document.getElementById('groupLocalVideo').srcObject,
      }));
      assert.deepEqual(
        left,
        { remote: 0, camera: null },
        'the grid is emptied, the camera released',
      );
    });

    await t.test('the call ends when one person is left', async () => {
      await anna.page.click('#groupLeave');
      await assertRemoteVideosPlay(boris.page, ['Вера']);
      await vera.page.click('#groupLeave');
      await boris.page.locator('#groupCall').waitFor({ state: 'hidden' });
      assert.equal(await boris.page.textContent('#toast'), 'Групповой звонок завершён');
    });

    for (const person of everyone) assert.deepEqual(person.errors, []);
  },
);

// Waits until the outlined tiles of a page's grid are those of `names` ("Вы" for one's own).
const waitForSpeakers = (page, names) =>
  page.waitForFunction(
    (expected) =>
      JSON.stringify(
        [...document.querySelectorAll('#groupGrid .group-tile.speaking .tile-name')]
          .map((name) => name.textContent)
          .sort(),
      ) === JSON.stringify(expected),
    [...names].sort(),
    { polling: 100 },
  );

// A selector for `inside` (a part of a tile) in the tile of the person called `name`.
async function tileOf(page, name, inside) {
  const names = await page.$$eval('#groupGrid > .group-tile .tile-name', (all) =>
    all.map((el) => el.textContent),
  );
  assert.ok(names.includes(name), `${name} in the grid: ${names.join(', ')}`);
  return `#groupGrid > .group-tile:nth-child(${names.indexOf(name) + 1}) ${inside}`;
}

const micOffShown = (page, name) =>
  page
    .locator('#groupGrid .group-tile', { has: page.locator('.tile-name', { hasText: name }) })
    .locator('.mic-off')
    .waitFor({ state: 'visible' });

test(
  'a call of six: a seventh is refused, the outline follows who speaks',
  { skip, timeout: 600000 },
  async (t) => {
    // Six pages sending video are the benchmark's load (bench/groupcall.sh), too heavy for the
    // test command: here only Anna has a camera, Boris only a microphone and the others nothing,
    // which still makes every connection of a full mesh of six.
    const anna = await join('anna');
    const boris = await join('boris', { init: withoutCamera });
    const quiet = [];
    for (const name of ['vera', 'gleb', 'dina', 'egor', 'zhenya']) {
      quiet.push(await join(name, { init: withoutDevices }));
    }
    const [vera, gleb, dina, egor, zhenya] = quiet;
    const everyone = [anna, boris, ...quiet];
    t.after(() => Promise.all(everyone.map((person) => person.context.close())));
    const inCall = [
      [anna, 'Анна'],
      [boris, 'Борис'],
      [vera, 'Вера'],
      [gleb, 'Глеб'],
      [dina, 'Дина'],
      [egor, 'Егор'],
    ];
    const othersOf = (me) => inCall.map(([, name]) => name).filter((name) => name !== me);
    await eventually(async () => {
      const online = await anna.page.$$eval('.contact.online', (items) => items.length);
      assert.equal(online, 6);
    });

    await t.test('six at most: the choice of a seventh is refused', async () => {
      await anna.page.click('#groupCallButton');
      await chooseForGroupCall(anna.page, ['boris', 'vera', 'gleb', 'dina', 'egor', 'zhenya']);
      assert.equal(
        await anna.page.textContent('#groupPickerError'),
        'В групповом звонке может быть не больше 6 человек: можно пригласить ещё 5',
      );
      assert.equal(await anna.page.locator('#groupPicker').isVisible(), true, 'nobody rung');
      await anna.page.uncheck('#groupPickerList input[value="zhenya"]');
      await anna.page.click('#groupPickerOk');
      for (const [person] of inCall.slice(1)) await acceptInvitation(person.page, 'Анна');
      for (const [person, name] of inCall) {
        await assertConnected(person.page, othersOf(name), { playing: false });
      }
      // Anna's camera reaches the people without one.
      await assertVideosPlay(vera.page, await tileOf(vera.page, 'Анна', '.remote-video'), 1);
      for (const [person] of inCall) {
        assert.equal(await person.page.locator('#groupInvite').isDisabled(), true, 'no place left');
      }
      assert.equal(await overlayVisible(zhenya.page), false);
    });

    await t.test('the outline follows the one whose microphone sounds', async () => {
      // Anna's and Boris's fake microphones beep; the others have none. Only one at a time is on.
      await boris.page.click('#groupMicButton');
      await micOffShown(vera.page, 'Борис');
      await waitForSpeakers(vera.page, ['Анна']);
      await waitForSpeakers(anna.page, ['Вы']);
      await anna.page.click('#groupMicButton');
      await boris.page.click('#groupMicButton');
      await micOffShown(vera.page, 'Анна');
      // Boris has no camera: his outline also shows that a voice without a picture is played.
      await waitForSpeakers(vera.page, ['Борис']);
      await waitForSpeakers(anna.page, ['Борис']);
      await waitForSpeakers(boris.page, ['Вы']);
      // Silence all round: after a moment's hold nobody stays outlined.
      await boris.page.click('#groupMicButton');
      await micOffShown(vera.page, 'Борис');
      await waitForSpeakers(vera.page, []);
      await waitForSpeakers(gleb.page, []);
    });

    await t.test('a seventh, invited when a place seemed free, is turned away', async () => {
      // Two people inviting at the same moment may each see the last place free. The invitation
      // that comes too late is sent here from Egor's page as its own are: the call and the people
      // in it, from what the page keeps to come back after a reload.
      await egor.page.evaluate(async () => {
        const { MsgType, GroupKind } = await import('/protocol.js');
        const { id, members } = JSON.parse(sessionStorage.getItem('tilara.groupCall'));
        const msgData = JSON.stringify({
          kind: GroupKind.INVITE,
          callId: id,
          members: ['egor', ...members],
        });
        const body = new URLSearchParams({
          type: 'asynctransmit',
          target: 'zhenya',
          msgType: String(MsgType.GROUP_CALL),
          msgData,
        });
        const reply = JSON.parse(await (await fetch('/chat', { method: 'POST', body })).text());
        if (reply.code !== 0) throw new Error(`not sent: ${JSON.stringify(reply)}`);
      });
      await acceptInvitation(zhenya.page, 'Егор');
      await noticeSays(zhenya.page, 'Звонок заполнен: в нём уже 6 человек');
      assert.equal(await overlayVisible(zhenya.page), false);
      for (const [person, name] of inCall) {
        assert.deepEqual(await remoteNames(person.page), othersOf(name).sort(), 'nobody added');
      }
      await assertConnected(anna.page, othersOf('Анна'), { playing: false });
    });

    for (const person of everyone) assert.deepEqual(person.errors, []);
  },
);

// The group call messages of one kind that a page sends, as they leave it.
function groupMessagesSent(page, kind) {
  const seen = [];
  page.on('request', (request) => {
    if (request.method() !== 'POST' || new URL(request.url()).pathname !== '/chat') return;
    const form = new URLSearchParams(request.postData() ?? '');
    if (form.get('msgType') !== '8') return;
    const message = JSON.parse(form.get('msgData'));
    if (message.kind === kind) seen.push({ target: form.get('target'), ...message });
  });
  return seen;
}

test(
  'answers that come after the page has waited its time: a new offer, and the call connects',
  { skip, timeout: 300000 },
  async (t) => {
    const anna = await join('anna');
    const boris = await join('boris');
    t.after(() => Promise.all([anna, boris].map((person) => person.context.close())));
    await anna.page.locator('.contact.online[data-uid="boris"]').waitFor();
    // Boris's answer (and what follows it to Anna) is held back until Anna's page has waited out
    // its time for the connection: as signalling is on a machine too busy to keep up.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await boris.page.route('**/chat', async (route) => {
      const form = new URLSearchParams(route.request().postData() ?? '');
      if (form.get('msgType') === '8' && JSON.parse(form.get('msgData')).kind === 'answer') {
        await held;
      }
      await route.continue();
    });
    const offers = groupMessagesSent(anna.page, 'offer');
    const answers = groupMessagesSent(boris.page, 'answer');

    await anna.page.click('#groupCallButton');
    await chooseForGroupCall(anna.page, ['boris']);
    await acceptInvitation(boris.page, 'Анна');
    await sleep(CONNECTION_TRIED_AGAIN_MS + 5000);
    release();
    await assertRemoteVideosPlay(anna.page, ['Борис']);
    await assertRemoteVideosPlay(boris.page, ['Анна']);
    // Anna's page sent its offer again once it had waited its time, without waiting for the first
    // answer (which may have been lost); each answer names the sending it answers.
    const numbers = offers.map((offer) => offer.n);
    assert.ok(numbers.length >= 2, `offers ${numbers}`);
    assert.deepEqual(numbers, numbers.map((_, i) => i + 1));
    assert.deepEqual(answers.map((answer) => answer.n).slice(0, 2), [1, 2]);
    await anna.page.click('#groupLeave');
    await boris.page.locator('#groupCall').waitFor({ state: 'hidden' });
    for (const person of [anna, boris]) assert.deepEqual(person.errors, []);
  },
);

// Анна, Борис and Вера logged in and online for each other, their pages closed after the test.
async function threeOnline(t) {
  const [anna, boris, vera] = [await join('anna'), await join('boris'), await join('vera')];
  const everyone = [anna, boris, vera];
  t.after(() => Promise.all(everyone.map((person) => person.context.close())));
  await anna.page.locator('.contact.online[data-uid="boris"]').waitFor();
  await anna.page.locator('.contact.online[data-uid="vera"]').waitFor();
  return { anna, boris, vera, everyone };
}

// The first group call message of `kind` that `page` sends to `target` is lost on its way: the
// page is told it was stored, and the server never sees it.
async function loseFirst(page, kind, target) {
  let lost = false;
  await page.route('**/chat', async (route) => {
    const form = new URLSearchParams(route.request().postData() ?? '');
    if (
      !lost &&
      form.get('msgType') === '8' &&
      form.get('target') === target &&
      JSON.parse(form.get('msgData')).kind === kind
    ) {
      lost = true;
      await route.fulfill({ contentType: 'application/json', body: '{"code": 0}' });
      return;
    }
    await route.continue();
  });
}

// Every pair of a call of three comes up even when the first message of one pair's set-up is lost:
// the pages try again until it does. In each pair the UID that sorts first offers.
for (const [what, from, kind, to] of [
  ['the invitees’ first answer', 'vera', 'answer', 'boris'],
  ['the inviter’s first offer to the last to accept', 'anna', 'offer', 'vera'],
  ['the join of the last to accept', 'vera', 'join', 'anna'],
]) {
  test(`a call of three comes up when ${what} is lost`, { skip, timeout: 240000 }, async (t) => {
    const { anna, boris, vera, everyone } = await threeOnline(t);
    await loseFirst({ anna, boris, vera }[from].page, kind, to);

    await anna.page.click('#groupCallButton');
    await chooseForGroupCall(anna.page, ['boris', 'vera']);
    await acceptInvitation(boris.page, 'Анна');
    await acceptInvitation(vera.page, 'Анна');
    await assertRemoteVideosPlay(anna.page, ['Борис', 'Вера']);
    await assertRemoteVideosPlay(boris.page, ['Анна', 'Вера']);
    await assertRemoteVideosPlay(vera.page, ['Анна', 'Борис']);
    for (const person of everyone) assert.deepEqual(person.errors, []);
  });
}

// Waits until `page`'s tile of the person called `name` shows the connection up.
const tileConnected = (page, name) =>
  page
    .locator('#groupGrid .group-tile[data-state="connected"]', {
      has: page.locator('.tile-name', { hasText: name }),
    })
    .waitFor({ timeout: CONNECTION_GIVEN_UP_MS });

test(
  'the invitees connect to each other while the inviter still connects to the last to accept',
  { skip, timeout: 240000 },
  async (t) => {
    const { anna, boris, vera, everyone } = await threeOnline(t);
    // Anna's offers to Vera wait until Boris and Vera see each other: Vera cannot learn of Boris
    // from Anna meanwhile, so it is Anna's word to Boris that brings the two together.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await anna.page.route('**/chat', async (route) => {
      const form = new URLSearchParams(route.request().postData() ?? '');
      if (
        form.get('msgType') === '8' &&
        form.get('target') === 'vera' &&
        JSON.parse(form.get('msgData')).kind === 'offer'
      ) {
        await held;
      }
      await route.continue();
    });

    await anna.page.click('#groupCallButton');
    await chooseForGroupCall(anna.page, ['boris', 'vera']);
    await acceptInvitation(boris.page, 'Анна');
    await tileConnected(boris.page, 'Анна');
    await acceptInvitation(vera.page, 'Анна');
    try {
      await tileConnected(boris.page, 'Вера');
      await tileConnected(vera.page, 'Борис');
    } finally {
      release();
    }
    await assertRemoteVideosPlay(anna.page, ['Борис', 'Вера']);
    await assertRemoteVideosPlay(boris.page, ['Анна', 'Вера']);
    await assertRemoteVideosPlay(vera.page, ['Анна', 'Борис']);
    for (const person of everyone) assert.deepEqual(person.errors, []);
  },
);

test(
  'a two-person call becomes a call of three with «Пригласить», the first two never dropped',
  { skip, timeout: 400000 },
  async (t) => {
    const { anna, boris, vera, everyone } = await threeOnline(t);
    await anna.page.click('.contact[data-uid="boris"]');
    await anna.page.click('#callButton');
    await boris.page.locator('#callAccept').waitFor({ state: 'visible' });
    await boris.page.click('#callAccept');
    for (const person of [anna, boris]) {
      await person.page.locator('#call[data-state="active"]').waitFor({ timeout: 60000 });
    }
    assert.equal(await boris.page.locator('#callInvite').isVisible(), true);

    await anna.page.click('#callInvite');
    await chooseForGroupCall(anna.page, ['vera']);
    await acceptInvitation(vera.page, 'Анна');
    // Boris is taken along without being asked again.
    await assertRemoteVideosPlay(anna.page, ['Борис', 'Вера']);
    await assertRemoteVideosPlay(boris.page, ['Анна', 'Вера']);
    await assertRemoteVideosPlay(vera.page, ['Анна', 'Борис']);
    for (const person of [anna, boris]) {
      assert.equal(await person.page.locator('#call').isVisible(), false);
      assert.equal(await person.page.locator('#groupAccept').isVisible(), false);
    }
    await anna.page.click('#groupLeave');
    await assertRemoteVideosPlay(boris.page, ['Вера']);
    await boris.page.click('#groupLeave');
    await vera.page.locator('#groupCall').waitFor({ state: 'hidden' });
    for (const person of everyone) assert.deepEqual(person.errors, []);
  },
);

test('the choice of people follows who comes online without rebuilding what is ticked', { skip }, async (t) => {
  const [anna, boris] = await Promise.all([join('anna'), join('boris')]);
  const everyone = [anna, boris];
  t.after(() => Promise.all(everyone.map((person) => person.context.close())));
  await anna.page.locator('.contact.online[data-uid="boris"]').waitFor();
  await anna.page.click('#groupCallButton');
  const borisBox = anna.page.locator('#groupPickerList input[value="boris"]');
  await borisBox.check();
  // A refresh that rebuilt the list would hand the test a new element without this mark.
  await borisBox.evaluate((box) => {
    box.dataset.seen = 'before';
  });
  const gleb = await join('gleb');
  everyone.push(gleb);
  await anna.page.locator('#groupPickerList input[value="gleb"]').waitFor();
  assert.equal(await borisBox.getAttribute('data-seen'), 'before');
  assert.equal(await borisBox.isChecked(), true);
  assert.equal(await anna.page.locator('#groupPickerList input[value="gleb"]').isChecked(), false);
  await anna.page.click('#groupPickerCancel');
  for (const person of everyone) assert.deepEqual(person.errors, []);
});
