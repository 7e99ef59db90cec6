// What the tests do on the main page, shared by the test files: read the contact list and the
// conversation, open a conversation, send a text, and check that a call's video really plays.
import assert from 'node:assert/strict';
import { eventually, logIn, newPerson } from './harness.js';

export function contact(page, uid) {
  return page.$eval(`.contact[data-uid="${uid}"]`, (el) => {
    const badge = el.querySelector('.badge');
    return {
      name: el.querySelector('.name').textContent,
      online: el.classList.contains('online'),
      state: el.querySelector('.state').textContent,
      unread: badge.hidden ? 0 : Number(badge.textContent),
    };
  });
}

export function shownMessages(page) {
  return page.$$eval('#messages .msg', (items) =>
    items.map((item) => ({
      text: item.querySelector('.text').textContent,
      mine: item.classList.contains('out'),
    })),
  );
}

export async function openConversation(page, uid) {
  await page.click(`.contact[data-uid="${uid}"]`);
  await page.locator('#conversation').waitFor({ state: 'visible' });
}

export async function sendText(page, text, how = 'enter') {
  await page.fill('#text', text);
  if (how === 'enter') await page.press('#text', 'Enter');
  else await page.click('#sendButton');
  await eventually(async () => assert.equal(await page.inputValue('#text'), ''));
}

export const callVisible = (page) => page.locator('#call').isVisible();

// Real frames: the remote video has a size, its time moves on and frame callbacks keep coming.
export function assertRemoteVideoPlays(page) {
  return assertVideosPlay(page, '#remoteVideo', 1);
}

// The same for every video that `selector` finds, which must be `count` of them (a group call's
// grid), each with the audio of its sender. Only `evaluate` is used, so the page may come from
// Playwright (Chromium) or from Puppeteer (Firefox).
export async function assertVideosPlay(page, selector, count) {
  await eventually(
    async () => {
      const ready = await page.evaluate(
        ([selector, count]) => {
          const videos = [...document.querySelectorAll(selector)];
          return (
            videos.length === count && videos.every((v) => v.videoWidth > 0 && v.readyState >= 2)
          );
        },
        [selector, count],
      );
      assert.ok(ready, `${count} playing video(s) for ${selector}`);
    },
    { timeout: 20000 },
  );
  const seen = await page.evaluate(
    (selector) =>
      Promise.all(
        [...document.querySelectorAll(selector)].map(
          (video) =>
            new Promise((resolve, reject) => {
              const start = video.currentTime;
              let frames = 0;
              // Only against a hang: a page starved of the processor paints a frame now and then.
              const timer = setTimeout(
                () => reject(new Error(`only ${frames} frames arrived`)),
                30000,
              );
              const onFrame = () => {
                frames += 1;
                if (frames < 5) {
                  video.requestVideoFrameCallback(onFrame);
                  return;
                }
                clearTimeout(timer);
                resolve({
                  advanced: video.currentTime - start,
                  width: video.videoWidth,
                  audioTracks: video.srcObject.getAudioTracks().length,
                });
              };
              video.requestVideoFrameCallback(onFrame);
            }),
        ),
      ),
    selector,
  );
  for (const { width, advanced, audioTracks } of seen) {
    assert.ok(width > 0, 'remote video has a size');
    assert.ok(advanced > 0, 'remote video time advances');
    assert.equal(audioTracks, 1, 'remote audio arrives with the video');
  }
}

// A group call: picks people in the dialog of a new call (or of "Пригласить") and confirms.
export async function chooseForGroupCall(page, uids) {
  await page.locator('#groupPicker').waitFor({ state: 'visible' });
  for (const uid of uids) await page.check(`#groupPickerList input[value="${uid}"]`);
  await page.click('#groupPickerOk');
}

export async function acceptGroupInvitation(page) {
  await page.locator('#groupAccept').waitFor({ state: 'visible' });
  await page.click('#groupAccept');
}

// What each tile of a group call's grid shows besides one's own: name, connection state, picture
// width and ready state; for messages when something does not come up.
export function groupTiles(page) {
  return page.$$eval('#groupGrid .group-tile:not(.self)', (list) =>
    list.map((tile) => {
      const video = tile.querySelector('video');
      const name = tile.querySelector('.tile-name').textContent;
      return `${name}: ${tile.dataset.state}, ${video.videoWidth}px, ready ${video.readyState}`;
    }),
  );
}

// Waits until the group call's grid on `page` shows exactly `names` besides oneself, each of them
// connected, for at most `timeout` ms; a failure says what each tile shows.
export async function expectGroupConnected(page, names, timeout) {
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
      { polling: 250, timeout },
    );
  } catch (error) {
    error.message += `\n  tiles: ${(await groupTiles(page)).join('; ')}`;
    throw error;
  }
}

// Init scripts (newPerson's `init`) for people whose device lacks what the fake one has.
// No camera and no microphone at all:
export function withoutDevices() {
  const refuse = () =>
    Promise.reject(new DOMException('Requested device not found', 'NotFoundError'));
  navigator.mediaDevices.getUserMedia = refuse;
  navigator.mediaDevices.enumerateDevices = () => Promise.resolve([]);
}

// A microphone but no camera:
export function withoutCamera() {
  const open = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  navigator.mediaDevices.getUserMedia = (constraints) =>
    constraints?.video
      ? Promise.reject(new DOMException('Requested device not found', 'NotFoundError'))
      : open(constraints);
  const list = navigator.mediaDevices.enumerateDevices.bind(navigator.mediaDevices);
  navigator.mediaDevices.enumerateDevices = async () =>
    (await list()).filter((device) => device.kind !== 'videoinput');
}

// The page can be hidden and shown again on request (window.setHiddenForTest(true/false)), as a
// switch to another tab or window would, with the event the page listens for.
export function hideable() {
  let hidden = false;
  window.setHiddenForTest = (value) => {
    hidden = value;
    document.dispatchEvent(new Event('visibilitychange'));
  };
  Object.defineProperty(Document.prototype, 'visibilityState', {
    get: () => (hidden ? 'hidden' : 'visible'),
  });
  Object.defineProperty(Document.prototype, 'hidden', { get: () => hidden });
}

// Collects the page's policy violations (window.violationsForTest).
export function recordViolations() {
  window.violationsForTest = [];
  document.addEventListener('securitypolicyviolation', (event) =>
    window.violationsForTest.push(`${event.violatedDirective} ${event.blockedURI}`),
  );
}

// Whether the text of `selector` is what a person sees at its place: the element (or a part of
// it) is the topmost one at the middle of its box.
export function textOnTop(page, selector) {
  return page.$eval(selector, (el) => {
    const box = el.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return `${el.textContent}: not shown`;
    const top = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
    return el.contains(top) ? 'on top' : `${el.textContent}: under ${top?.tagName}.${top?.className}`;
  });
}

// A person logged in on a page of their own (see newPerson for the options).
export async function loggedInPerson(browser, server, user, options = {}) {
  const p = await newPerson(browser, server, options);
  await logIn(p.page, user.Login, user.Password);
  await eventually(async () => assert.equal(await p.page.textContent('#me'), user.DisplayName));
  return p;
}
