// Call set-up benchmark: the time from the callee's click on "Принять" to the first frame of the
// other side's video on each side, over many calls, for the last page that polled once a second
// (every 100 ms while a call is set up) and for this page, which keeps a waiting poll open. Two
// real servers on 127.0.0.1 (one serving each page), one Chromium with fake camera and microphone,
// two people per server; the calls alternate between the two pages, so both meet the same machine
// load. Run it through bench/callsetup.sh.
//
// Environment: CALLSETUP_CALLS (calls per page, default 20), CALLSETUP_SECONDS (bound on the whole
// run, default 600), CALLSETUP_BEFORE (the commit whose page is "before"), CALLSETUP_AFTER (commits,
// separated by commas, whose pages follow it instead of the build's: each step of a change against
// the one before, under the same load), CALLSETUP_STEPS=1 (print each step of the set-up on both
// sides, the media's first moves among them), CALLSETUP_RAW (with CALLSETUP_STEPS: a file for every
// call's marks as JSON), TILARA_BUILD_DIR.
import fs from 'node:fs';
import {
  TilaraServer,
  eventually,
  launchChromium,
  logIn,
  newPerson,
  sleep,
} from '../tests/browser/harness.js';
import {
  LAST_POLLING_PAGE,
  expectPage,
  loadAverage,
  percentile,
  webOfCommit,
} from './pagecompare.mjs';

const BEFORE = process.env.CALLSETUP_BEFORE ?? LAST_POLLING_PAGE;
const AFTER = (process.env.CALLSETUP_AFTER ?? '').split(',').filter(Boolean);
const CALLS = Math.max(1, Number(process.env.CALLSETUP_CALLS ?? 20));
const SECONDS = Number(process.env.CALLSETUP_SECONDS ?? 600);
const STEPS = process.env.CALLSETUP_STEPS === '1';
const STEP_TIMEOUT_MS = 30000;

const ANNA = { UID: 'anna', Login: 'anna', Password: 'anna-pass', DisplayName: 'Анна' };
const BORIS = { UID: 'boris', Login: 'boris', Password: 'boris-pass', DisplayName: 'Борис' };

// In every page, on the machine's clock (performance.timeOrigin + now, so the two pages' marks
// compare): the click on "Принять" and, after armCallSetup(), the first time of each step of the
// set-up, read from the browser's own objects (getUserMedia, the peer connection's methods and
// events, the page's requests), so that any page can be timed without help from its code. The
// first frame the remote video presents ends the set-up.
function markCallSetup() {
  const at = () => performance.timeOrigin + performance.now();
  let marks = {};
  window.callSetupMarks = marks;
  const mark = (name, when = at()) => {
    if (!(name in marks)) marks[name] = when;
  };
  document.addEventListener(
    'click',
    (event) => {
      if (event.target.closest?.('#callAccept')) mark('accepted');
    },
    true,
  );
  const peers = new Set(); // this page's peer connections that are not closed
  let armed = 0; // ends the statistics' polling of an earlier call
  window.armCallSetup = (stats = false) => {
    marks = {};
    window.callSetupMarks = marks;
    const presented = (id, name) =>
      document.getElementById(id).requestVideoFrameCallback((now, frame) => {
        mark(name, performance.timeOrigin + (frame.presentationTime ?? now));
      });
    presented('remoteVideo', 'firstFrame');
    presented('localVideo', 'localFrame');
    if (stats) pollStats(++armed);
  };
  // The media's first moves as the connections' statistics show them: when each video counter
  // first left zero, sending (out.*: frames from the camera, encoded, key frames, sent, packets,
  // key frame requests received) and receiving (in.*: packets, whole frames, decoded frames, key
  // frame requests sent). Polled, so each time is late by up to one round of the polling (a few
  // ms on an idle machine, more when the page waits for the processor); ends after 10 s or when
  // the next call is armed.
  const COUNTERS = {
    'media-source': ['frames'],
    'outbound-rtp': ['framesEncoded', 'keyFramesEncoded', 'framesSent', 'packetsSent', 'pliCount'],
    'inbound-rtp': ['packetsReceived', 'framesReceived', 'framesDecoded', 'pliCount', 'nackCount'],
  };
  const PREFIX = { 'media-source': 'out', 'outbound-rtp': 'out', 'inbound-rtp': 'in' };
  async function pollStats(round) {
    const end = Date.now() + 10000;
    while (round === armed && Date.now() < end) {
      for (const pc of peers) {
        const report = await pc.getStats().catch(() => new Map());
        for (const stat of report.values()) {
          // Each pair a transport chose to send on: a second one is a switch.
          if (stat.type === 'transport' && stat.selectedCandidatePairChanges > 0) {
            mark(`transport.pairChoice${stat.selectedCandidatePairChanges}`);
          }
          if (stat.kind !== 'video' || !COUNTERS[stat.type]) continue;
          // The size of the first frames encoded, and whether the encoder lowered it for the
          // send rate or the processor.
          if (stat.type === 'outbound-rtp' && stat.framesEncoded > 0) {
            mark(`out.size.${stat.frameWidth}x${stat.frameHeight}`);
            if (stat.qualityLimitationReason !== 'none') {
              mark(`out.limited.${stat.qualityLimitationReason}`);
            }
          }
          for (const counter of COUNTERS[stat.type]) {
            if (stat[counter] > 0) mark(`${PREFIX[stat.type]}.${counter}`);
          }
        }
      }
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  }
  // A promise-returning method timed from its call to its result, under `name` + .start / .end.
  const timed = (target, method, name) => {
    const native = target[method];
    target[method] = function (...args) {
      const label = typeof name === 'function' ? name(this, args) : name;
      mark(`${label}.start`);
      return native.apply(this, args).then((result) => {
        mark(`${label}.end`);
        return result;
      });
    };
  };
  const media = navigator.mediaDevices;
  if (media) timed(media, 'getUserMedia', 'getUserMedia');
  const pcProto = RTCPeerConnection.prototype;
  timed(pcProto, 'createOffer', 'createOffer');
  timed(pcProto, 'createAnswer', 'createAnswer');
  const described = (pc, [description]) => description?.type ?? pc.signalingState;
  timed(pcProto, 'setLocalDescription', (pc, args) => `local.${described(pc, args)}`);
  timed(pcProto, 'setRemoteDescription', (pc, args) => `remote.${described(pc, args)}`);
  const addCandidate = pcProto.addIceCandidate;
  pcProto.addIceCandidate = function (...args) {
    mark('remoteCandidate');
    return addCandidate.apply(this, args);
  };
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      mark('peerConnection');
      peers.add(this);
      const on = (event, name) => this.addEventListener(event, (e) => mark(name(e)));
      on('icecandidate', (e) => (e.candidate ? 'localCandidate' : 'gathered'));
      on('iceconnectionstatechange', () => `ice.${this.iceConnectionState}`);
      on('connectionstatechange', () => `dtls.${this.connectionState}`);
      this.addEventListener('track', (e) => {
        if (e.track.kind !== 'video') return;
        mark('videoTrack');
        e.track.addEventListener('unmute', () => mark('videoUnmuted'), { once: true });
      });
    }

    close() {
      peers.delete(this); // close() fires no event
      super.close();
    }
  };
  // The signalling: when each kind of call message was posted and stored, and when a poll
  // brought the other side's answer or candidates.
  const nativeFetch = window.fetch;
  window.fetch = async function (input, init) {
    const url = String(input?.url ?? input);
    const type = init?.body instanceof URLSearchParams ? init.body.get('msgType') : null;
    const kind = { 1: 'offer', 2: 'answer', 5: 'candidate' }[type];
    if (kind) mark(`post.${kind}.start`);
    const response = await nativeFetch.call(this, input, init);
    if (kind) mark(`post.${kind}.end`);
    if (url.includes('/newmessages')) {
      response
        .clone()
        .json()
        .then((reply) => {
          for (const msg of reply.data ?? []) {
            const got = { 1: 'offer', 2: 'answer', 5: 'candidate' }[msg.msgType];
            if (got) mark(`poll.${got}`);
          }
        })
        .catch(() => {});
    }
    return response;
  };
}

async function person(browser, server, user) {
  const p = await newPerson(browser, server, { init: markCallSetup });
  p.context.setDefaultTimeout(STEP_TIMEOUT_MS);
  await logIn(p.page, user.Login, user.Password);
  await p.page.locator('#callButton').waitFor({ state: 'attached' });
  return p;
}

// Two people on one server serving the page in `web`; Anna has Boris's conversation open.
async function pair(browser, { label, web }) {
  const server = await TilaraServer.start({ users: [ANNA, BORIS], web });
  try {
    const caller = await person(browser, server, ANNA);
    const callee = await person(browser, server, BORIS);
    await expectPage(caller.page, { label, web });
    await caller.page.click('.contact[data-uid="boris"]');
    return { label, server, caller, callee, samples: [] };
  } catch (error) {
    await server.stop();
    throw error;
  }
}

// Each mark of one page as milliseconds after the accept.
const since = (marks, accepted) =>
  Object.fromEntries(Object.entries(marks).map(([name, when]) => [name, when - accepted]));

// The steps of one side over all calls of a pair: each step's median time after the accept, and
// the calls it was seen in, in the order of the medians.
function printSteps(label, side, samples) {
  const times = new Map();
  for (const { steps } of samples) {
    for (const [name, ms] of Object.entries(steps[side])) {
      if (name === 'accepted') continue;
      times.set(name, [...(times.get(name) ?? []), ms]);
    }
  }
  const rows = [...times].map(([name, values]) => ({
    name,
    p50: percentile(values, 50),
    low: Math.min(...values),
    high: Math.max(...values),
    seen: values.length,
  }));
  rows.sort((a, b) => a.p50 - b.p50);
  console.log(`${label}, ${side}: step                 p50     min     max  calls`);
  for (const { name, p50, low, high, seen } of rows) {
    const cells = [p50, low, high].map((x) => String(Math.round(x)).padStart(7)).join(' ');
    console.log(`  ${name.padEnd(34)} ${cells} ${String(seen).padStart(6)}`);
  }
}

// One call: Anna calls, Boris accepts; both marks are read, then Anna hangs up.
async function oneCall({ caller, callee, samples }) {
  const { page: from } = caller;
  const { page: to } = callee;
  await eventually(
    async () => {
      if (!(await from.locator('#callButton').isEnabled())) throw new Error('Boris is offline');
    },
    { timeout: STEP_TIMEOUT_MS },
  );
  await Promise.all(
    [from, to].map((page) => page.evaluate((stats) => window.armCallSetup(stats), STEPS)),
  );
  await from.click('#callButton');
  await to.locator('#callAccept').waitFor({ state: 'visible' });
  await to.click('#callAccept');
  const marks = await Promise.all(
    [from, to].map((page) =>
      page
        .waitForFunction(() => window.callSetupMarks.firstFrame && window.callSetupMarks)
        .then((handle) => handle.jsonValue()),
    ),
  );
  const accepted = marks[1].accepted;
  samples.push({
    caller: marks[0].firstFrame - accepted,
    callee: marks[1].firstFrame - accepted,
    steps: { caller: since(marks[0], accepted), callee: since(marks[1], accepted) },
  });
  await from.click('#callHangup');
  await Promise.all([from, to].map((page) => page.locator('#call').waitFor({ state: 'hidden' })));
}

const before = webOfCommit(BEFORE);
const afters = AFTER.length
  ? AFTER.map((commit) => ({ label: `after (${commit.slice(0, 7)})`, ...webOfCommit(commit) }))
  : [{ label: 'after (this page)', web: undefined, remove() {} }];
const browser = await launchChromium();
const pairs = [];
try {
  const loadAtStart = loadAverage();
  const beforeLabel = `before (${BEFORE.slice(0, 7)})`;
  pairs.push(await pair(browser, { label: beforeLabel, web: before.web }));
  for (const { label, web } of afters) pairs.push(await pair(browser, { label, web }));
  await sleep(2000); // everyone sees everyone online
  const deadline = Date.now() + SECONDS * 1000;
  for (let i = 0; i < CALLS && Date.now() < deadline; i++) {
    for (const p of pairs) {
      await oneCall(p);
      await sleep(300);
    }
  }
  const ms = (x) => `${Math.round(x)} ms`.padStart(8);
  console.log(
    "call set-up: callee's accept to the first remote video frame, " +
      `Chromium ${browser.version()}, one machine over loopback`,
  );
  console.log(`load average at start ${loadAtStart}, at end ${loadAverage()}`);
  console.log(
    'page                  calls   caller p50     p99   callee p50     p99     both p50     p99',
  );
  for (const { label, samples } of pairs) {
    const sides = {
      caller: samples.map((s) => s.caller),
      callee: samples.map((s) => s.callee),
      both: samples.map((s) => Math.max(s.caller, s.callee)),
    };
    const cells = Object.values(sides).map(
      (values) => `${ms(percentile(values, 50))} ${ms(percentile(values, 99))}`,
    );
    console.log(`${label.padEnd(21)} ${String(samples.length).padStart(5)}   ${cells.join('   ')}`);
  }
  console.log('(p99 by nearest rank: with fewer than 100 calls it is the slowest call)');
  if (STEPS) {
    if (process.env.CALLSETUP_RAW) {
      const raw = pairs.map(({ label, samples }) => ({ label, samples }));
      fs.writeFileSync(process.env.CALLSETUP_RAW, JSON.stringify(raw, null, 1));
    }
    console.log("\nsteps in ms after the callee's accept (negative: before it)");
    for (const { label, samples } of pairs) {
      for (const side of ['callee', 'caller']) printSteps(label, side, samples);
    }
  }
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
} finally {
  await browser.close();
  for (const { server } of pairs) await server.stop();
  before.remove();
  for (const after of afters) after.remove();
}
