// What the tests do on the main page, shared by the test files: read the contact list and the
// conversation, open a conversation, send a text, and check that a call's video really plays.
import assert from 'node:assert/strict';
import { eventually } from './harness.js';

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
export async function assertRemoteVideoPlays(page) {
  await page.waitForFunction(
    () => {
      const video = document.getElementById('remoteVideo');
      return video.videoWidth > 0 && video.readyState >= 2;
    },
    null,
    { timeout: 20000 },
  );
  const seen = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const video = document.getElementById('remoteVideo');
        const start = video.currentTime;
        let frames = 0;
        const timer = setTimeout(() => reject(new Error(`only ${frames} frames arrived`)), 10000);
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
  );
  assert.ok(seen.width > 0, 'remote video has a size');
  assert.ok(seen.advanced > 0, 'remote video time advances');
  assert.equal(seen.audioTracks, 1, 'remote audio arrives with the video');
}
