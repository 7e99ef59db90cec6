// Calls end to end: the controls during a call, devices, audio-only calls, a person without devices
// and a busy callee. Real server, real Chromium with its fake camera, microphone and screen.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  TilaraServer,
  eventually,
  launchChromium,
  messageRecord,
  onlyLoopbackNetwork,
  screenshot,
  sleep,
} from './harness.js';
import {
  assertRemoteVideoPlays,
  callVisible,
  contact,
  hideable,
  loggedInPerson,
  openConversation,
  sendText,
  shownMessages,
  withoutCamera,
  withoutDevices,
} from './pages.js';

const ANNA = { UID: 'anna', Login: 'anna', Password: 'anna-pass', DisplayName: 'Анна' };
const BORIS = { UID: 'boris', Login: 'boris', Password: 'boris-pass', DisplayName: 'Борис' };
const VERA = { UID: 'vera', Login: 'vera', Password: 'vera-pass', DisplayName: 'Вера' };
const GLEB = { UID: 'gleb', Login: 'gleb', Password: 'gleb-pass', DisplayName: 'Глеб' };

const skip = onlyLoopbackNetwork()
  ? false
  : 'calls run only in a network namespace with nothing but loopback (tests/browser/run.sh)';

// Keeps every peer connection the page makes, so a test can read the received audio's energy.
function trackPeerConnections() {
  const Native = window.RTCPeerConnection;
  window.peerConnectionsForTest = [];
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.peerConnectionsForTest.push(this);
    }
  };
}

// Counts the page's requests for a camera or microphone (window.deviceRequestsForTest).
function countDeviceRequests() {
  window.deviceRequestsForTest = 0;
  const media = navigator.mediaDevices;
  const open = media.getUserMedia.bind(media);
  media.getUserMedia = (constraints) => {
    window.deviceRequestsForTest += 1;
    return open(constraints);
  };
}

// Keeps the notifications the page shows (window.notificationsForTest).
function recordNotifications() {
  window.notificationsForTest = [];
  const Native = window.Notification;
  window.Notification = class extends Native {
    constructor(title, options) {
      super(title, options);
      window.notificationsForTest.push(this);
    }
  };
}

// Vera and Boris wrote to each other long ago: more than one page of history.
const OLD_WHEN = 1_500_000_000;
const OLD_TEXTS = 70;
const OLD_MESSAGES = Array.from({ length: OLD_TEXTS }, (_, i) =>
  messageRecord({
    id: i.toString(16).padStart(32, '0'),
    when: OLD_WHEN + i * 60,
    sender: i % 2 ? 'vera' : 'boris',
    recipient: i % 2 ? 'boris' : 'vera',
    delivered: true,
    msgType: 0,
    text: `старое ${i}`,
  }),
).join('');

let server;
let browser;

before(async () => {
  server = await TilaraServer.start({ users: [ANNA, BORIS, VERA, GLEB], messages: OLD_MESSAGES });
  // More than one camera, as on a phone (see the phone-sized test for which of them send).
  browser = await launchChromium({ cameras: 3 });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

function person(user, options = {}) {
  return loggedInPerson(browser, server, user, { init: trackPeerConnections, ...options });
}

async function call(from, to, toUid, button = '#callButton') {
  await openConversation(from.page, toUid);
  await eventually(async () =>
    assert.equal(await from.page.locator(button).isEnabled(), true, `${toUid} is online`),
  );
  await from.page.click(button);
  await to.page.locator('#callAccept').waitFor({ state: 'visible' });
  await to.page.click('#callAccept');
  await eventually(async () => {
    const states = [];
    for (const side of [from, to]) states.push(await side.page.textContent('#callStatus'));
    for (const state of states)
      assert.match(state, /^Идёт разговор · \d+:\d\d$/, states.join(' | '));
  });
}

async function hangUp(from, to) {
  await from.page.click('#callHangup');
  await to.page.locator('#call').waitFor({ state: 'hidden' });
  assert.equal(await callVisible(from.page), false);
}

// The energy of the audio received in the current call so far.
function receivedAudioEnergy(page) {
  return page.evaluate(async () => {
    const pc = window.peerConnectionsForTest.at(-1);
    for (const report of (await pc.getStats()).values()) {
      if (report.type === 'inbound-rtp' && report.kind === 'audio') {
        return report.totalAudioEnergy ?? 0;
      }
    }
    return 0;
  });
}

// How much audio energy arrives over a second and a half (the fake microphone beeps every second).
async function audioArriving(page) {
  const start = await receivedAudioEnergy(page);
  await sleep(1500);
  return (await receivedAudioEnergy(page)) - start;
}

// The shape of the received picture: the fake camera is 4:3, the fake screen 16:9. (Sizes alone
// would not do: the sender may scale either down when the machine is busy.)
const remoteShape = (page) =>
  page.$eval('#remoteVideo', (video) =>
    video.videoHeight ? (video.videoWidth / video.videoHeight > 1.55 ? '16:9' : '4:3') : 'none',
  );
const shown = (page, selector) => page.locator(selector).isVisible();

// The device whose track the current call sends as its 'audio' or 'video'.
const sentDevice = (page, kind) =>
  page.evaluate((kind) => {
    const pc = window.peerConnectionsForTest.at(-1);
    return pc
      .getSenders()
      .find((s) => s.track?.kind === kind)
      .track.getSettings().deviceId;
  }, kind);

// Each test's time-out only catches a hang: on a busy machine, calls take several times as long to
// set up and to show their first frames as on an idle one (the first test also waits out a ringing
// time of 45 seconds).
test(
  'a video call with its controls: microphone, camera, screen, devices, busy',
  { skip, timeout: 360000 },
  async (t) => {
    const anna = await person(ANNA);
    const boris = await person(BORIS);
    const vera = await person(VERA);
    t.after(async () => {
      for (const p of [anna, boris, vera]) await p.context.close();
    });

    const callStarted = Date.now();
    await call(anna, boris, 'boris');
    await assertRemoteVideoPlays(boris.page);
    await assertRemoteVideoPlays(anna.page);
    assert.equal(await shown(boris.page, '#remoteTile .face'), false);

    await t.test('the microphone off silences the other side and shows the mark', async () => {
      await eventually(async () =>
        assert.ok((await audioArriving(boris.page)) > 1e-4, 'audio arrives'),
      );
      assert.equal(await shown(boris.page, '#remoteTile .mic-off'), false);
      await anna.page.click('#micButton');
      assert.equal(await anna.page.getAttribute('#micButton', 'aria-pressed'), 'true');
      await boris.page.locator('#remoteTile .mic-off').waitFor({ state: 'visible' });
      await eventually(async () => assert.ok((await audioArriving(boris.page)) < 1e-6, 'silence'));
      await anna.page.click('#micButton');
      await boris.page.locator('#remoteTile .mic-off').waitFor({ state: 'hidden' });
      await eventually(async () =>
        assert.ok((await audioArriving(boris.page)) > 1e-4, 'audio again'),
      );
    });

    await t.test(
      'the camera off shows a placeholder with the name instead of the picture',
      async () => {
        await anna.page.click('#camButton');
        await boris.page.locator('#remoteTile .face').waitFor({ state: 'visible' });
        assert.equal(await boris.page.textContent('#remoteTile .face-name'), 'Анна');
        assert.equal(await shown(boris.page, '#remoteVideo'), false, 'no frozen frame');
        assert.equal(await shown(anna.page, '#localOff'), true);
        await anna.page.click('#camButton');
        await boris.page.locator('#remoteTile .face').waitFor({ state: 'hidden' });
        await assertRemoteVideoPlays(boris.page);
      },
    );

    await t.test(
      'a shared screen reaches the other side; stopping it returns the camera',
      async () => {
        assert.equal(await remoteShape(boris.page), '4:3');
        // The first share ends with the button, the second with the browser's own "stop sharing".
        for (const stop of ['button', 'browser']) {
          await anna.page.click('#screenButton');
          await boris.page.locator('#remoteTile .screen-mark').waitFor({ state: 'visible' });
          await eventually(async () => assert.equal(await remoteShape(boris.page), '16:9'));
          if (stop === 'button') {
            await anna.page.click('#screenButton');
          } else {
            await anna.page.evaluate(() => {
              const pc = window.peerConnectionsForTest.at(-1);
              const sender = pc.getSenders().find((s) => s.track?.kind === 'video');
              sender.track.dispatchEvent(new Event('ended'));
            });
          }
          await boris.page.locator('#remoteTile .screen-mark').waitFor({ state: 'hidden' });
          await eventually(async () => assert.equal(await remoteShape(boris.page), '4:3'));
          assert.equal(await anna.page.getAttribute('#screenButton', 'aria-pressed'), 'false');
        }
      },
    );

    await t.test(
      'another microphone during the call keeps the call and is remembered',
      async () => {
        await boris.page.click('#devicesButton');
        await boris.page.locator('#deviceMenu').waitFor({ state: 'visible' });
        const options = await boris.page.$$eval('#micSelect option', (list) =>
          list.map((o) => ({ value: o.value, selected: o.selected })),
        );
        assert.ok(options.length >= 2, 'the fake devices offer several microphones');
        const other = options.find((o) => !o.selected).value;
        await boris.page.selectOption('#micSelect', other);
        await eventually(async () => assert.equal(await sentDevice(boris.page, 'audio'), other));
        assert.match(await boris.page.textContent('#callStatus'), /^Идёт разговор/);
        await eventually(async () =>
          assert.ok((await audioArriving(anna.page)) > 1e-4, 'audio arrives'),
        );
        const remembered = await boris.page.evaluate(() => localStorage.getItem('tilara.devices'));
        assert.equal(JSON.parse(remembered).audioinput, other);
        await boris.page.click('#devicesButton');
      },
    );

    await t.test('a call to someone in a call is answered "busy" at once', async () => {
      await openConversation(vera.page, 'anna');
      await eventually(async () =>
        assert.equal(await vera.page.locator('#callButton').isEnabled(), true),
      );
      await vera.page.click('#callButton');
      await vera.page.locator('#call').waitFor({ state: 'hidden' });
      assert.equal(await vera.page.textContent('#toast'), 'Абонент занят');
      assert.match(await anna.page.textContent('#callStatus'), /^Идёт разговор/);
    });

    await t.test('the call outlasts the ringing time of its offer', async () => {
      const ringing = 45000; // the callee stops ringing after this long without an answer
      const left = ringing - (Date.now() - callStarted);
      if (left > 0) await sleep(left + 2000);
      for (const p of [anna, boris]) {
        assert.match(await p.page.textContent('#callStatus'), /^Идёт разговор/);
      }
    });

    await t.test('full screen', async () => {
      // Going full screen resizes the headless window; the click does not wait for that.
      await anna.page.click('#fullButton', { noWaitAfter: true });
      await eventually(async () =>
        assert.equal(await anna.page.evaluate(() => document.fullscreenElement?.id), 'call'),
      );
      await anna.page.evaluate(() => document.exitFullscreen());
      await eventually(async () =>
        assert.equal(await anna.page.evaluate(() => document.fullscreenElement), null),
      );
    });

    await anna.page.click('#micButton');
    await boris.page.locator('#remoteTile .mic-off').waitFor({ state: 'visible' });
    await screenshot(boris.page, 'call-controls.png');
    await anna.page.click('#micButton');
    await hangUp(anna, boris);

    await t.test('the next call opens the remembered microphone', async () => {
      const remembered = JSON.parse(
        await boris.page.evaluate(() => localStorage.getItem('tilara.devices')),
      ).audioinput;
      await call(boris, anna, 'anna');
      assert.equal(await sentDevice(boris.page, 'audio'), remembered);
      await hangUp(boris, anna);
    });

    for (const p of [anna, boris, vera]) assert.deepEqual(p.errors, []);
  },
);

// Every control of the call screen that is shown (buttons and the device menu's lists), with
// whether it lies wholly on the screen and is what a tap at its middle reaches; and whether
// anything sticks out sideways.
function callScreenLayout(page) {
  return page.evaluate(() => {
    const controls = [...document.querySelectorAll('#call button, #call select')]
      .filter((control) => control.checkVisibility())
      .map((control) => {
        const box = control.getBoundingClientRect();
        const middle = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
        return {
          id: control.id,
          button: control.tagName === 'BUTTON',
          onScreen:
            box.left >= 0 &&
            box.top >= 0 &&
            box.right <= window.innerWidth &&
            box.bottom <= window.innerHeight,
          reachable: control.contains(middle),
          size: Math.min(box.width, box.height),
        };
      });
    const call = document.getElementById('call');
    return {
      controls,
      overflow:
        document.documentElement.scrollWidth > window.innerWidth ||
        call.scrollWidth > call.clientWidth,
    };
  });
}

async function assertCallScreenFits(page, expectedIds) {
  const { controls, overflow } = await callScreenLayout(page);
  assert.equal(overflow, false, 'nothing sticks out sideways');
  for (const id of expectedIds) assert.ok(controls.some((c) => c.id === id), `${id} is shown`);
  for (const control of controls) {
    assert.ok(control.onScreen, `${control.id} lies on the screen`);
    assert.ok(control.reachable, `${control.id} is not covered`);
    if (control.button) {
      assert.ok(control.size >= 32, `${control.id} is large enough to tap (${control.size} px)`);
    }
  }
}

test('the call screen on a phone-sized screen', { skip, timeout: 240000 }, async (t) => {
  const anna = await person(ANNA);
  const vera = await person(VERA, {
    viewport: { width: 390, height: 844 },
    isMobile: true,
    hasTouch: true,
  });
  t.after(async () => {
    for (const p of [anna, vera]) await p.context.close();
  });

  await openConversation(anna.page, 'vera');
  await eventually(async () =>
    assert.equal(await anna.page.locator('#callButton').isEnabled(), true),
  );
  await anna.page.click('#callButton');
  await vera.page.locator('#callAccept').waitFor({ state: 'visible' });
  await assertCallScreenFits(vera.page, ['callAccept', 'callDecline']);
  await vera.page.tap('#callAccept');
  await eventually(async () =>
    assert.match(await vera.page.textContent('#callStatus'), /^Идёт разговор/),
  );
  await assertRemoteVideoPlays(vera.page);
  await assertCallScreenFits(vera.page, [
    'micButton',
    'camButton',
    'flipButton',
    'devicesButton',
    'callHangup',
  ]);
  await screenshot(vera.page, 'call-phone.png');

  await t.test('the microphone button works by touch', async () => {
    await vera.page.tap('#micButton');
    await anna.page.locator('#remoteTile .mic-off').waitFor({ state: 'visible' });
    await vera.page.tap('#micButton');
    await anna.page.locator('#remoteTile .mic-off').waitFor({ state: 'hidden' });
  });

  // Chromium's fake cameras are an ordinary one, a depth camera (16-bit grey, which WebRTC does
  // not send) and an ordinary one again: the menu picks the third, and the flip button, which
  // takes the next in the list, comes back to the first.
  await t.test('another camera during the call, from the menu and by flipping', async () => {
    const first = await sentDevice(vera.page, 'video');
    await vera.page.tap('#devicesButton');
    await vera.page.locator('#deviceMenu').waitFor({ state: 'visible' });
    await assertCallScreenFits(vera.page, ['camSelect', 'micSelect', 'callHangup']);
    const third = await vera.page.$eval(
      '#camSelect',
      (select) => [...select.options].find((o) => o.textContent === 'fake_device_2')?.value,
    );
    assert.ok(third, 'the menu lists the third camera');
    await vera.page.selectOption('#camSelect', third);
    await eventually(async () => assert.equal(await sentDevice(vera.page, 'video'), third));
    await assertRemoteVideoPlays(anna.page);
    await vera.page.tap('#devicesButton');

    await vera.page.tap('#flipButton');
    await eventually(async () => assert.equal(await sentDevice(vera.page, 'video'), first));
    await assertRemoteVideoPlays(anna.page);
    for (const p of [vera, anna]) {
      assert.match(await p.page.textContent('#callStatus'), /^Идёт разговор/);
    }
  });

  await vera.page.tap('#callHangup');
  await anna.page.locator('#call').waitFor({ state: 'hidden' });
  assert.equal(await callVisible(vera.page), false);
  for (const p of [anna, vera]) assert.deepEqual(p.errors, []);
});

test(
  'a call that rings has its offer taken, yet opens no device and sends nothing before the accept',
  { skip, timeout: 240000 },
  async (t) => {
    const anna = await person(ANNA);
    const boris = await person(BORIS, {
      init: `(${trackPeerConnections})(); (${countDeviceRequests})();`,
    });
    t.after(async () => {
      for (const p of [anna, boris]) await p.context.close();
    });
    await openConversation(anna.page, 'boris');
    await eventually(async () =>
      assert.equal(await anna.page.locator('#callButton').isEnabled(), true),
    );
    await anna.page.click('#callButton');
    await boris.page.locator('#callAccept').waitFor({ state: 'visible' });
    const ringing = () =>
      boris.page.evaluate(() => {
        const pc = window.peerConnectionsForTest.at(-1);
        return {
          offer: pc?.remoteDescription?.type,
          answer: pc?.localDescription?.type ?? null,
          gathering: pc?.iceGatheringState,
          connection: pc?.connectionState,
          devices: window.deviceRequestsForTest,
        };
      });
    await eventually(async () => assert.equal((await ringing()).offer, 'offer'));
    await sleep(500); // time enough for anything that should not happen to happen
    assert.deepEqual(await ringing(), {
      offer: 'offer',
      answer: null,
      gathering: 'new',
      connection: 'new',
      devices: 0,
    });

    await boris.page.click('#callAccept');
    await eventually(async () => {
      for (const p of [anna, boris]) {
        assert.match(await p.page.textContent('#callStatus'), /^Идёт разговор/);
      }
    });
    await assertRemoteVideoPlays(anna.page);
    await assertRemoteVideoPlays(boris.page);
    assert.equal((await ringing()).devices, 1);
    await hangUp(anna, boris);
    for (const p of [anna, boris]) assert.deepEqual(p.errors, []);
  },
);

test(
  'an audio-only call, and a person without camera or microphone',
  { skip, timeout: 300000 },
  async (t) => {
    const anna = await person(ANNA);
    const gleb = await person(GLEB, {
      init: `(${trackPeerConnections})(); (${withoutDevices})();`,
    });
    t.after(async () => {
      for (const p of [anna, gleb]) await p.context.close();
    });

    await t.test('an audio-only call connects without any video track', async () => {
      await openConversation(anna.page, 'gleb');
      await eventually(async () =>
        assert.equal(await anna.page.locator('#audioCallButton').isEnabled(), true),
      );
      await anna.page.click('#audioCallButton');
      await gleb.page.locator('#callAccept').waitFor({ state: 'visible' });
      assert.equal(await gleb.page.textContent('#callTitle'), 'Входящий аудиозвонок: Анна');
      await gleb.page.click('#callAccept');
      for (const p of [anna, gleb]) {
        await eventually(async () =>
          assert.match(await p.page.textContent('#callStatus'), /^Идёт разговор/),
        );
      }
      const tracks = (page) =>
        page.evaluate(() => {
          const stream = document.getElementById('remoteVideo').srcObject;
          return { audio: stream.getAudioTracks().length, video: stream.getVideoTracks().length };
        });
      assert.deepEqual(await tracks(gleb.page), { audio: 1, video: 0 });
      assert.deepEqual(await tracks(anna.page), { audio: 1, video: 0 });
      await eventually(async () =>
        assert.ok((await audioArriving(gleb.page)) > 1e-4, 'audio arrives'),
      );
      assert.equal(await shown(anna.page, '#camButton'), false);
      await hangUp(anna, gleb);
    });

    await t.test('a person with a microphone and no camera is heard in a video call', async () => {
      const vera = await person(VERA, {
        init: `(${trackPeerConnections})(); (${withoutCamera})();`,
      });
      try {
        await openConversation(anna.page, 'vera');
        await eventually(async () =>
          assert.equal(await anna.page.locator('#callButton').isEnabled(), true),
        );
        await anna.page.click('#callButton');
        await vera.page.locator('#callAccept').waitFor({ state: 'visible' });
        await vera.page.click('#callAccept');
        // Her video track never gets a frame: it must not keep her voice from being played.
        await anna.page.locator('#remoteTile .face').waitFor({ state: 'visible' });
        await eventually(async () =>
          assert.ok((await audioArriving(anna.page)) > 1e-4, 'her voice is played'),
        );
        await assertRemoteVideoPlays(vera.page);
        await hangUp(anna, vera);
        assert.deepEqual(vera.errors, []);
      } finally {
        await vera.context.close();
      }
    });

    // Both ends of a video call: the person without devices calls, then takes a call.
    for (const [how, from, to, toUid] of [
      ['calls', gleb, anna, 'anna'],
      ['takes a video call', anna, gleb, 'gleb'],
    ]) {
      await t.test(
        `a person without devices ${how}, is seen as a name and sees the other`,
        async () => {
          await openConversation(from.page, toUid);
          await eventually(async () =>
            assert.equal(await from.page.locator('#callButton').isEnabled(), true),
          );
          await from.page.click('#callButton');
          await to.page.locator('#callAccept').waitFor({ state: 'visible' });
          await to.page.click('#callAccept');
          await assertRemoteVideoPlays(gleb.page);
          assert.equal(
            await gleb.page.textContent('#callSending'),
            'Нет камеры и микрофона: вы только смотрите и слушаете',
          );
          await anna.page.locator('#remoteTile .face').waitFor({ state: 'visible' });
          assert.equal(await anna.page.textContent('#remoteTile .face-name'), 'Глеб');
          assert.equal(await gleb.page.locator('#micButton').isDisabled(), true);
          await hangUp(from, to);
        },
      );
    }

    for (const p of [anna, gleb]) assert.deepEqual(p.errors, []);
  },
);

test(
  'past calls, unread counts, notifications and older history',
  { skip, timeout: 300000 },
  async (t) => {
    const vera = await person(VERA);
    const boris = await person(BORIS, {
      init: `(${trackPeerConnections})(); (${hideable})(); (${recordNotifications})();`,
    });
    // The list replaces what the context was granted: without the devices, Chromium would hide the
    // addresses of its ICE candidates behind mDNS names, which nothing resolves in the test's network.
    await boris.context.grantPermissions(['notifications', 'camera', 'microphone'], {
      origin: server.url,
    });
    t.after(async () => {
      for (const p of [vera, boris]) await p.context.close();
    });
    const lines = (page) =>
      page.$$eval('#messages .call-line .text', (list) => list.map((l) => l.textContent));

    await t.test(
      'three calls: answered, declined, missed; the missed one counts as unread',
      async () => {
        await openConversation(vera.page, 'boris');
        await sendText(vera.page, 'до звонков');
        await eventually(async () => assert.equal((await contact(boris.page, 'vera')).unread, 1));

        await call(vera, boris, 'boris');
        await hangUp(vera, boris);

        await vera.page.click('#callButton');
        await boris.page.locator('#callDecline').waitFor({ state: 'visible' });
        await boris.page.click('#callDecline');
        await vera.page.locator('#call').waitFor({ state: 'hidden' });

        await eventually(async () =>
          assert.equal(await vera.page.locator('#callButton').isEnabled(), true),
        );
        await vera.page.click('#callButton');
        await boris.page.locator('#callAccept').waitFor({ state: 'visible' });
        await vera.page.click('#callHangup');
        await boris.page.locator('#call').waitFor({ state: 'hidden' });
        await eventually(async () => assert.equal((await contact(boris.page, 'vera')).unread, 2));
        assert.equal(await boris.page.title(), '(2) Тилара');
        await eventually(async () =>
          assert.deepEqual(
            (await lines(vera.page)).map((l) => l.replace(/\d+:\d\d$/, 'm:ss')),
            [
              'Исходящий звонок, m:ss',
              'Исходящий звонок, отклонён',
              'Исходящий звонок, нет ответа',
            ],
          ),
        );
      },
    );

    await t.test(
      'after a reload the calls are lines and the text before them is still there',
      async () => {
        await boris.page.reload();
        await eventually(async () => assert.equal(await boris.page.textContent('#me'), 'Борис'));
        await openConversation(boris.page, 'vera');
        await eventually(async () => {
          const texts = (await shownMessages(boris.page)).map((m) => m.text);
          assert.equal(texts.at(-1), 'до звонков');
          const callLines = await lines(boris.page);
          assert.equal(callLines.length, 3);
          assert.match(callLines[0], /^Входящий звонок, \d+:\d\d$/);
          assert.deepEqual(callLines.slice(1), ['Отклонённый звонок', 'Пропущенный звонок']);
        });
        assert.equal(await boris.page.locator('#messages .call-line.missed').count(), 1);
        await screenshot(boris.page, 'missed-call.png');
      },
    );

    await t.test('scrolling up loads older messages', async () => {
      const first = async () => (await shownMessages(boris.page))[0].text;
      const before = (await shownMessages(boris.page)).length;
      assert.ok(before < OLD_TEXTS + 1, 'the first page does not hold everything');
      assert.notEqual(await first(), 'старое 0');
      await eventually(
        async () => {
          await boris.page.$eval('#messages', (list) => (list.scrollTop = 0));
          assert.equal(await first(), 'старое 0');
        },
        { timeout: 20000, interval: 500 },
      );
      const texts = (await shownMessages(boris.page)).map((m) => m.text);
      assert.deepEqual(
        texts,
        [...Array.from({ length: OLD_TEXTS }, (_, i) => `старое ${i}`), 'до звонков'],
        'every message once, in order',
      );
    });

    await t.test(
      'a message while the page is hidden raises a notification that leads to it',
      async () => {
        await openConversation(boris.page, 'anna');
        await boris.page.evaluate(() => window.setHiddenForTest(true));
        await sendText(vera.page, 'пока тебя нет');
        await eventually(async () =>
          assert.deepEqual(
            await boris.page.evaluate(() =>
              window.notificationsForTest.map((n) => ({ title: n.title, body: n.body })),
            ),
            [{ title: 'Вера', body: 'пока тебя нет' }],
          ),
        );
        await boris.page.evaluate(() => {
          window.setHiddenForTest(false);
          window.notificationsForTest[0].onclick();
        });
        assert.equal(await boris.page.textContent('#peerName'), 'Вера');
        assert.equal((await shownMessages(boris.page)).at(-1).text, 'пока тебя нет');
      },
    );

    await t.test('an incoming call while the page is hidden raises a notification', async () => {
      await boris.page.evaluate(() => window.setHiddenForTest(true));
      await vera.page.click('#callButton');
      await boris.page.locator('#callAccept').waitFor({ state: 'visible' });
      await eventually(async () =>
        assert.deepEqual(
          await boris.page.evaluate(() => window.notificationsForTest.at(-1)?.title),
          'Входящий звонок',
        ),
      );
      await vera.page.click('#callHangup');
      await boris.page.locator('#call').waitFor({ state: 'hidden' });
    });

    for (const p of [vera, boris]) assert.deepEqual(p.errors, []);
  },
);
