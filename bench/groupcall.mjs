// Group call benchmark: six people in one call, each a browser context of one Chromium with fake
// camera and microphone, against the real server on 127.0.0.1. Measures, over the same length of
// time, the six pages logged in without a call and then in the call: CPU of the browser's processes
// and of the server (user + system, from /proc), the requests per second the pages make to the
// server, and in the call the frames per second decoded per remote video and the video bitrate sent
// per connection. Run it through bench/groupcall.sh.
//
// Environment: GROUP_PEOPLE (2 to 6, default 6), GROUP_SECONDS (default 30), TILARA_BUILD_DIR.
import fs from 'node:fs';
import { TilaraServer, launchChromium, logIn, newPerson, sleep } from '../tests/browser/harness.js';
import { acceptGroupInvitation, chooseForGroupCall, groupTiles } from '../tests/browser/pages.js';

const people = Math.min(6, Math.max(2, Number(process.env.GROUP_PEOPLE ?? 6)));
const seconds = Number(process.env.GROUP_SECONDS ?? 30);
const SETUP_TIMEOUT_MS = 120000;
const TICKS_PER_SECOND = 100; // USER_HZ on Linux

const users = ['anna', 'boris', 'vera', 'gleb', 'dina', 'egor'].slice(0, people).map((uid) => ({
  UID: uid,
  Login: uid,
  Password: `${uid}-pass`,
  DisplayName: uid,
}));

// CPU seconds (user + system) of the processes under `root` (itself excluded) apart from the
// subtrees of `skip`: the browser's processes are the children of this one other than the server.
function cpuSeconds(root, { self = false, skip = [] } = {}) {
  const procs = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      procs.set(Number(name), {
        ppid: Number(fields[1]),
        ticks: Number(fields[11]) + Number(fields[12]),
      });
    } catch {
      // The process ended meanwhile.
    }
  }
  const tree = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, { ppid }] of procs) {
      if (!tree.has(pid) && tree.has(ppid) && !skip.includes(pid)) {
        tree.add(pid);
        grew = true;
      }
    }
  }
  if (!self) tree.delete(root);
  let ticks = 0;
  for (const pid of tree) ticks += procs.get(pid)?.ticks ?? 0;
  return ticks / TICKS_PER_SECOND;
}

// Received frames and sent bytes of every connection of a page, from its statistics.
function mediaCounters(page) {
  return page.evaluate(async () => {
    const videos = [...document.querySelectorAll('#groupGrid .remote-video')];
    const framesPerVideo = videos.map((video) => video.getVideoPlaybackQuality().totalVideoFrames);
    return { framesPerVideo, sentBytes: await window.groupCallSentVideoBytes() };
  });
}

async function measure(server, persons, label) {
  let requests = 0;
  const count = (request) => {
    if (request.url().startsWith(server.url)) requests += 1;
  };
  for (const { page } of persons) page.on('request', count);
  const browserPid = process.pid;
  const before = {
    browser: cpuSeconds(browserPid, { skip: [server.process.pid] }),
    server: cpuSeconds(server.process.pid, { self: true }),
    media:
      label === 'call' ? await Promise.all(persons.map(({ page }) => mediaCounters(page))) : null,
    at: Date.now(),
  };
  await sleep(seconds * 1000);
  const elapsed = (Date.now() - before.at) / 1000;
  const after = {
    browser: cpuSeconds(browserPid, { skip: [server.process.pid] }),
    server: cpuSeconds(server.process.pid, { self: true }),
    media:
      label === 'call' ? await Promise.all(persons.map(({ page }) => mediaCounters(page))) : null,
  };
  for (const { page } of persons) page.off('request', count);
  const result = {
    label,
    elapsed,
    browserCpu: (after.browser - before.browser) / elapsed,
    serverCpu: (after.server - before.server) / elapsed,
    requestsPerSecond: requests / elapsed,
  };
  if (after.media) {
    const fps = [];
    const kbps = [];
    after.media.forEach((m, i) => {
      m.framesPerVideo.forEach((frames, j) =>
        fps.push((frames - before.media[i].framesPerVideo[j]) / elapsed),
      );
      m.sentBytes.forEach((bytes, j) =>
        kbps.push(((bytes - before.media[i].sentBytes[j]) * 8) / elapsed / 1000),
      );
    });
    result.fps = summary(fps);
    result.kbps = summary(kbps);
  }
  return result;
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mean = values.reduce((a, b) => a + b, 0) / values.length;
  return { n: values.length, min: sorted[0], mean, max: sorted.at(-1) };
}

// Sent video bytes per connection, read from the page's peer connections: the bench wraps the
// constructor before the page's scripts run, so it sees every connection the page makes.
function trackConnections() {
  const connections = [];
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = function (...args) {
    const pc = new Original(...args);
    connections.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Original.prototype;
  window.groupCallSentVideoBytes = async () => {
    const live = connections.filter((pc) => pc.connectionState === 'connected');
    return Promise.all(
      live.map(async (pc) => {
        let bytes = 0;
        (await pc.getStats()).forEach((report) => {
          if (report.type === 'outbound-rtp' && report.kind === 'video') bytes += report.bytesSent;
        });
        return bytes;
      }),
    );
  };
}

const f1 = (x) => x.toFixed(1);
const f2 = (x) => x.toFixed(2);

const server = await TilaraServer.start({ users });
const browser = await launchChromium();
try {
  const persons = [];
  for (const user of users) {
    const person = await newPerson(browser, server, { init: trackConnections });
    person.context.setDefaultTimeout(60000);
    await logIn(person.page, user.Login, user.Password);
    await person.page.locator('#groupCallButton').waitFor();
    persons.push(person);
  }
  await sleep(4000); // everyone online in everyone's list
  const idle = await measure(server, persons, 'idle');

  const [first, ...others] = persons;
  const started = Date.now();
  await first.page.click('#groupCallButton');
  await chooseForGroupCall(
    first.page,
    users.slice(1).map((u) => u.UID),
  );
  await Promise.all(others.map(({ page }) => acceptGroupInvitation(page)));
  await Promise.all(
    persons.map(({ page }, i) =>
      page
        .waitForFunction(
          (count) => {
            const videos = [...document.querySelectorAll('#groupGrid .remote-video')];
            return videos.length === count && videos.every((v) => v.videoWidth > 0);
          },
          people - 1,
          { timeout: SETUP_TIMEOUT_MS },
        )
        .catch(async (error) => {
          error.message += `\n  ${users[i].UID} sees ${(await groupTiles(page)).join('; ')}`;
          throw error;
        }),
    ),
  );
  const setup = (Date.now() - started) / 1000;
  await sleep(3000); // past the first seconds, in which the bitrates settle
  const call = await measure(server, persons, 'call');

  console.log(
    `group call of ${people}, ${seconds} s per measurement, one Chromium, ${people} contexts`,
  );
  console.log(
    `set-up (first click to every page showing ${people - 1} remote videos): ${f1(setup)} s`,
  );
  console.log('             browser CPU  server CPU  requests/s');
  for (const r of [idle, call]) {
    console.log(
      `${r.label.padEnd(12)} ${(f2(r.browserCpu) + ' cores').padStart(11)} ${(f2(r.serverCpu) + ' cores').padStart(11)} ${f1(r.requestsPerSecond).padStart(11)}`,
    );
  }
  const range = (s, unit) =>
    `mean ${f1(s.mean)} ${unit} (min ${f1(s.min)}, max ${f1(s.max)}, n=${s.n})`;
  console.log(`decoded frames per second per remote video: ${range(call.fps, 'fps')}`);
  console.log(`video sent per connection: ${range(call.kbps, 'kbit/s')}`);
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
} finally {
  await browser.close();
  await server.stop();
}
