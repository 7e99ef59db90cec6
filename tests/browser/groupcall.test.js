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
} from './harness.js';
import {
  acceptGroupInvitation,
  assertVideosPlay,
  chooseForGroupCall,
  groupTiles,
} from './pages.js';

const PEOPLE = {
  anna: { UID: 'anna', Login: 'anna', Password: 'anna-pass', DisplayName: 'Анна' },
  boris: { UID: 'boris', Login: 'boris', Password: 'boris-pass', DisplayName: 'Борис' },
  vera: { UID: 'vera', Login: 'vera', Password: 'vera-pass', DisplayName: 'Вера' },
  gleb: { UID: 'gleb', Login: 'gleb', Password: 'gleb-pass', DisplayName: 'Глеб' },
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
  // Pages that encode and decode several videos answer input more slowly than chat pages.
  person.context.setDefaultTimeout(30000);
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
const CONNECTION_GIVEN_UP_MS = 3 * 20000;

// Every remote tile plays real frames, with its audio; `names` are the people expected in the grid
// besides oneself. A failure says what each tile shows.
async function assertRemoteVideosPlay(page, names) {
  try {
    await page.waitForFunction(
      (expected) => {
        const tiles = [...document.querySelectorAll('#groupGrid .group-tile:not(.self)')];
        const shown = tiles.map((tile) => tile.querySelector('.tile-name').textContent).sort();
        return (
          JSON.stringify(shown) === JSON.stringify(expected) &&
          tiles.every((tile) => tile.dataset.state === 'connected')
        );
      },
      [...names].sort(),
      { polling: 250, timeout: CONNECTION_GIVEN_UP_MS + 10000 },
    );
    await assertVideosPlay(page, '#groupGrid .remote-video', names.length);
  } catch (error) {
    const tiles = await groupTiles(page);
    error.message += `\n  tiles: ${tiles.join('; ')}`;
    throw error;
  }
}

const overlayVisible = (page) => page.locator('#groupCall').isVisible();

// Waits for the notice to say `text` (it stays in the element after it fades out).
const noticeSays = (page, text) =>
  page.waitForFunction((text) => document.getElementById('toast').textContent === text, text, {
    polling: 250,
  });

test(
  'group call: three, a decline, a late fourth, a reload, a leave',
  { skip, timeout: 300000 },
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
