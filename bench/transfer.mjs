// Transfer benchmark: one file from one Chromium to another, with the real server on 127.0.0.1,
// through the server's relay (the pages seal the chunks, the server carries ciphertext) and over the
// pages' data channel (the server turned to FileRelay: false carries only the signalling). Each person is a browser of its own with a
// profile on disk (as a real user's is), so received files go to disk and the receiving browser's
// memory shows what the page holds. Reports MB/s from the first byte to the checked file, and the
// receiving side's resident memory sampled every 250 ms. Run it through bench/transfer.sh.
//
// Beside the pages it measures the browser's own ceiling between the same two browsers: a bare data
// channel, opened by the same pages and fed 256 KiB messages from memory as fast as its buffered
// amount allows, with nothing read, hashed or written. What the pages reach is judged against it.
//
// Environment: TRANSFER_MB (default 500), TRANSFER_RUNS (default 3), TRANSFER_WAYS (default
// "relay channel"; the bare channel runs after "channel"), TRANSFER_CONFIG (server settings, see
// below), TILARA_BUILD_DIR. TRANSFER_THREADS=1
// also prints each run's processor time by process kind and thread, and TRANSFER_PROFILE=<folder>
// writes a JavaScript profile (.cpuprofile) of both pages' main threads for every run. The receiving
// browser's memory during a 2 GiB relayed file: TRANSFER_MB=2147 TRANSFER_RUNS=1 TRANSFER_WAYS=relay.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  CHROMIUM_OPTIONS,
  TilaraServer,
  chromium,
  logIn,
  sleep,
  within,
  writeRandomFile,
} from '../tests/browser/harness.js';

const MB = 1000 * 1000; // sizes and speeds in decimal megabytes; memory in MiB
const sizeMB = Number(process.env.TRANSFER_MB ?? 500);
const runs = Number(process.env.TRANSFER_RUNS ?? 3);
const ways = (process.env.TRANSFER_WAYS ?? 'relay channel').split(/\s+/).filter(Boolean);
// What the recipient's card says of a checked file, by the way it came.
const CHECKED = {
  relay: () => 'Проверен: каждая часть подлинная',
  channel: (sha256) => `SHA-256: ${sha256}`,
};
const RUN_TIMEOUT_MS = 600000;
const SAMPLE_MS = 250;
const TICKS_PER_SECOND = 100; // the kernel's USER_HZ for /proc/<pid>/stat on Linux
const byThread = process.env.TRANSFER_THREADS === '1';
const profileFolder = process.env.TRANSFER_PROFILE;
const tracing = process.env.TRANSFER_TRACE === '1';
// Members of the server's configuration to change for a comparison, as JSON text: for instance
// TRANSFER_CONFIG='{"FileRelayChunkSize": 8388608, "FileRelayWindow": 2}'.
const serverConfig = JSON.parse(process.env.TRANSFER_CONFIG || '{}');

const users = [
  { UID: 'anna', Login: 'anna', Password: 'anna-pass', DisplayName: 'Анна' },
  { UID: 'boris', Login: 'boris', Password: 'boris-pass', DisplayName: 'Борис' },
];

// /proc helpers: the processes of one browser are found from its profile folder, which only its
// main process names on its command line, and then by parent links.
function procs() {
  const list = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ppid = Number(fields[1]);
      const cpuTicks = Number(fields[11]) + Number(fields[12]); // utime + stime
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
      const rss = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      list.push({ pid: Number(pid), ppid, cmdline, cpuTicks, rssKB: rss ? Number(rss[1]) : 0 });
    } catch {
      // The process ended meanwhile.
    }
  }
  return list;
}

// The processes of the browser whose profile folder is `profile`, with its main process first.
function browserProcesses(profile, all = procs()) {
  const root = all.find((p) => p.cmdline.includes(`--user-data-dir=${profile}`) && !p.cmdline.includes('--type='));
  if (!root) return [];
  const tree = new Set([root.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) {
      if (!tree.has(p.pid) && tree.has(p.ppid)) {
        tree.add(p.pid);
        grew = true;
      }
    }
  }
  return all.filter((p) => tree.has(p.pid));
}

function browserMemory(profile) {
  const members = browserProcesses(profile);
  if (members.length === 0) return null;
  const sum = (list) => list.reduce((total, p) => total + p.rssKB, 0) / 1024;
  return {
    renderer: sum(members.filter((p) => p.cmdline.includes('--type=renderer'))),
    browser: sum(members),
    cpuSeconds: members.reduce((total, p) => total + p.cpuTicks, 0) / TICKS_PER_SECOND,
  };
}

// Processor ticks of every thread of one browser, by process kind and thread name ("renderer
// CrRendererMain", "network ThreadPoolForeg", ...), summed over processes of the same kind.
function threadTicks(profile) {
  const ticks = new Map();
  for (const p of browserProcesses(profile)) {
    const kind = /--utility-sub-type=network/.test(p.cmdline)
      ? 'network'
      : (/--type=(\S+)/.exec(p.cmdline)?.[1] ?? 'browser');
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${p.pid}/task`);
    } catch {
      continue; // the process ended meanwhile
    }
    const add = (key, t) => ticks.set(key, (ticks.get(key) ?? 0) + t);
    // Threads that have ended (a page's workers) are left only in their process's total.
    let live = 0;
    for (const task of tasks) {
      try {
        const stat = fs.readFileSync(`/proc/${p.pid}/task/${task}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const t = Number(fields[11]) + Number(fields[12]);
        add(`${kind} ${name}`, t);
        live += t;
      } catch {
        // The thread ended meanwhile.
      }
    }
    add(`${kind} (ended threads)`, p.cpuTicks - live);
  }
  return ticks;
}

// What each of the two browsers' threads spent between two threadTicks() readings, per 100 MB.
function printThreads(label, before, after, bytes) {
  for (const [side, b, a] of [['sender', before[0], after[0]], ['receiver', before[1], after[1]]]) {
    const spent = [...a]
      .map(([key, t]) => [key, ((t - (b.get(key) ?? 0)) / TICKS_PER_SECOND) * ((100 * MB) / bytes)])
      .filter(([, s]) => s >= 0.05)
      .sort((x, y) => y[1] - x[1]);
    console.log(`  ${label}, ${side}, processor s per 100 MB: ${spent.map(([k, s]) => `${k} ${s.toFixed(2)}`).join(', ')}`);
  }
}

// Starts the JavaScript profiler on both pages' main threads when TRANSFER_PROFILE names a folder;
// the function returned stops it and writes <name>-sender.cpuprofile and <name>-receiver.cpuprofile.
async function profilePages(pages, name) {
  if (!profileFolder) return async () => {};
  const sessions = [];
  for (const page of pages) {
    const session = await page.context().newCDPSession(page);
    await session.send('Profiler.enable');
    await session.send('Profiler.setSamplingInterval', { interval: 500 });
    await session.send('Profiler.start');
    sessions.push(session);
  }
  return async () => {
    fs.mkdirSync(profileFolder, { recursive: true });
    for (const [i, session] of sessions.entries()) {
      const { profile } = await session.send('Profiler.stop');
      const file = path.join(profileFolder, `${name}-${i === 0 ? 'sender' : 'receiver'}.cpuprofile`);
      fs.writeFileSync(file, JSON.stringify(profile));
      await session.detach();
    }
  };
}

// With TRANSFER_TRACE=1, Chromium's own trace of each browser during a transfer: the function
// returned stops it and prints the processor time of its tasks by process, thread and the function
// that posted them (the work that the JavaScript profiler shows only as "(program)").
const TRACE_CATEGORIES = ['toplevel', 'toplevel.flow', 'disabled-by-default-devtools.timeline'];
const TRACE_TOP = 24;

async function tracePages(pages, label) {
  if (!tracing) return async () => {};
  const sessions = [];
  for (const page of pages) {
    const session = await page.context().newCDPSession(page);
    await session.send('Tracing.start', {
      transferMode: 'ReturnAsStream',
      traceConfig: { includedCategories: TRACE_CATEGORIES, excludedCategories: ['*'] },
    });
    sessions.push(session);
  }
  return async () => {
    for (const [i, session] of sessions.entries()) {
      const top = await stopTrace(session);
      console.log(`  ${label}, ${i === 0 ? 'sender' : 'receiver'}, tasks, processor ms:`);
      for (const [name, ms] of top) console.log(`    ${ms.toFixed(0).padStart(7)}  ${name}`);
    }
  };
}

async function stopTrace(session) {
  const complete = new Promise((resolve) => session.once('Tracing.tracingComplete', resolve));
  await session.send('Tracing.end');
  const { stream } = await complete;
  let text = '';
  for (;;) {
    const { data, eof, base64Encoded } = await session.send('IO.read', {
      handle: stream,
      size: 1 << 22,
    });
    text += base64Encoded ? Buffer.from(data, 'base64').toString() : data;
    if (eof) break;
  }
  await session.send('IO.close', { handle: stream });
  await session.detach();
  const parsed = JSON.parse(text);
  const events = parsed.traceEvents ?? parsed;
  const names = new Map();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'process_name') names.set(`p${e.pid}`, e.args.name);
    if (e.ph === 'M' && e.name === 'thread_name') names.set(`t${e.pid}.${e.tid}`, e.args.name);
  }
  // Only the outermost tasks, so that nested slices are not counted twice.
  const own = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !e.cat.split(',').includes('toplevel') || typeof e.tdur !== 'number') {
      continue;
    }
    const where = `${names.get(`p${e.pid}`) ?? e.pid}/${names.get(`t${e.pid}.${e.tid}`) ?? e.tid}`;
    const key = `${where} ${e.args?.src_func ?? e.args?.src ?? e.name}`;
    own.set(key, (own.get(key) ?? 0) + e.tdur / 1000);
  }
  return [...own].sort((a, b) => b[1] - a[1]).slice(0, TRACE_TOP);
}

async function person(server, user, work) {
  const profile = path.join(work, `profile-${user.UID}`);
  const context = await chromium.launchPersistentContext(profile, {
    ...CHROMIUM_OPTIONS,
    ignoreHTTPSErrors: true,
    viewport: { width: 1100, height: 720 },
    locale: 'ru-RU',
  });
  context.setDefaultTimeout(30000);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`${server.url}/`);
  await logIn(page, user.Login, user.Password);
  return { context, page, profile };
}

async function openConversation(page, uid) {
  await page.locator(`.contact[data-uid="${uid}"].online`).waitFor();
  await page.click(`.contact[data-uid="${uid}"]`);
  await page.locator('#conversation').waitFor({ state: 'visible' });
}

async function oneRun(way, sender, receiver, file, sha256, bytes) {
  const count = await sender.page.locator('#messages .transfer').count();
  await sender.page.setInputFiles('#fileInput', file);
  const offer = sender.page.locator('#messages .transfer').nth(count);
  await offer.waitFor();
  const id = await offer.getAttribute('data-transfer');
  const card = (page) => page.locator(`[data-transfer="${id}"]`);
  // The receiving page notes when the first byte and the checked file showed; node samples memory.
  // The first byte is looked for every 5 ms; the end is seen by an observer of the card's state, so
  // that nothing of the benchmark's own runs on the page while the file streams in (the bare
  // channel has no such work either).
  await card(receiver.page).locator('.transfer-accept').waitFor();
  await receiver.page.evaluate((transfer) => {
    const el = document.querySelector(`[data-transfer="${transfer}"]`);
    const marks = (window.benchMarks = {});
    const ended = () => {
      if (el.dataset.state === 'receiving' || el.dataset.state === 'connecting' || !marks.first) return;
      marks.end = performance.now();
      marks.state = el.dataset.state;
      observer.disconnect();
    };
    const observer = new MutationObserver(ended);
    const timer = setInterval(() => {
      if (el.querySelector('progress').value === 0) return;
      marks.first = performance.now();
      clearInterval(timer);
      observer.observe(el, { attributes: true, attributeFilter: ['data-state'] });
      ended();
    }, 5);
  }, id);
  const before = browserMemory(receiver.profile);
  const senderBefore = browserMemory(sender.profile);
  const threadsBefore = byThread && [threadTicks(sender.profile), threadTicks(receiver.profile)];
  const stopProfile = await profilePages([sender.page, receiver.page], `${way}-${id}`);
  const stopTracing = await tracePages([sender.page, receiver.page], way);
  const samples = [];
  await card(receiver.page).locator('.transfer-accept').click();
  const deadline = Date.now() + RUN_TIMEOUT_MS;
  let marks;
  while (Date.now() < deadline) {
    const memory = browserMemory(receiver.profile);
    if (memory) samples.push(memory);
    marks = await receiver.page.evaluate(() => window.benchMarks);
    if (marks.end) break;
    await sleep(SAMPLE_MS);
  }
  if (!marks?.end) throw new Error('the transfer did not finish in time');
  if (marks.state !== 'done') throw new Error(`the transfer ended as ${marks.state}`);
  const check = card(receiver.page).locator('.file-check');
  const said = way === 'relay' ? await check.textContent() : await check.getAttribute('title');
  if (said !== CHECKED[way](sha256)) throw new Error(`not checked: ${said}`);
  const seconds = (marks.end - marks.first) / 1000;
  const after = browserMemory(receiver.profile);
  const senderAfter = browserMemory(sender.profile);
  if (byThread) printThreads(way, threadsBefore, [threadTicks(sender.profile), threadTicks(receiver.profile)], bytes);
  await stopProfile();
  await stopTracing();
  const peak = (key) => Math.max(...samples.map((s) => s[key]));
  return {
    seconds,
    mbPerS: bytes / MB / seconds,
    rendererBefore: before.renderer,
    rendererPeak: peak('renderer'),
    browserBefore: before.browser,
    browserPeak: peak('browser'),
    // Processor time of each whole browser per 100 MB: a figure that depends far less on other
    // load on the machine than MB/s does.
    senderCpu: ((senderAfter.cpuSeconds - senderBefore.cpuSeconds) * 100 * MB) / bytes,
    receiverCpu: ((after.cpuSeconds - before.cpuSeconds) * 100 * MB) / bytes,
  };
}

// The bare channel between the two browsers, signalled by this script instead of the server.
async function channelCeiling(sender, receiver, bytes) {
  const offer = await sender.page.evaluate(async () => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    const dc = pc.createDataChannel('ceiling', { negotiated: true, id: 0, ordered: true });
    window.ceiling = { pc, dc };
    await pc.setLocalDescription();
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    });
    return pc.localDescription.toJSON();
  });
  const answer = await receiver.page.evaluate(async ({ offer, bytes }) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    const dc = pc.createDataChannel('ceiling', { negotiated: true, id: 0, ordered: true });
    dc.binaryType = 'arraybuffer';
    const state = (window.ceiling = { pc, dc, received: 0 });
    state.done = new Promise((resolve) => {
      dc.onmessage = (event) => {
        if (state.received === 0) state.first = performance.now();
        state.received += event.data.byteLength;
        if (state.received >= bytes) resolve(performance.now() - state.first);
      };
    });
    await pc.setRemoteDescription(offer);
    await pc.setLocalDescription();
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    });
    return pc.localDescription.toJSON();
  }, { offer, bytes });
  const before = browserMemory(receiver.profile);
  const senderBefore = browserMemory(sender.profile);
  const threadsBefore = byThread && [threadTicks(sender.profile), threadTicks(receiver.profile)];
  const stopProfile = await profilePages([sender.page, receiver.page], `bare-${Date.now()}`);
  const stopTracing = await tracePages([sender.page, receiver.page], 'bare');
  const sent = sender.page.evaluate(
    async ({ answer, bytes }) => {
      const { pc, dc } = window.ceiling;
      await pc.setRemoteDescription(answer);
      if (dc.readyState !== 'open') await new Promise((resolve) => (dc.onopen = resolve));
      const size = Math.min(256 * 1024, pc.sctp.maxMessageSize || 65536);
      const message = crypto.getRandomValues(new Uint8Array(65536));
      const chunk = new Uint8Array(size);
      for (let at = 0; at < size; at += message.length) chunk.set(message.subarray(0, size - at), at);
      dc.bufferedAmountLowThreshold = 2 * 1024 * 1024;
      for (let moved = 0; moved < bytes; moved += size) {
        if (dc.bufferedAmount > 8 * 1024 * 1024) {
          await new Promise((resolve) => (dc.onbufferedamountlow = resolve));
        }
        dc.send(moved + size <= bytes ? chunk : chunk.subarray(0, bytes - moved));
      }
    },
    { answer, bytes },
  );
  const ms = await within(receiver.page.evaluate(() => window.ceiling.done), RUN_TIMEOUT_MS, () => {
    throw new Error('the bare channel did not finish in time');
  });
  await sent;
  const after = browserMemory(receiver.profile);
  const senderAfter = browserMemory(sender.profile);
  if (byThread) printThreads('bare', threadsBefore, [threadTicks(sender.profile), threadTicks(receiver.profile)], bytes);
  await stopProfile();
  await stopTracing();
  for (const p of [sender, receiver]) await p.page.evaluate(() => window.ceiling.pc.close());
  return {
    seconds: ms / 1000,
    mbPerS: bytes / MB / (ms / 1000),
    senderCpu: ((senderAfter.cpuSeconds - senderBefore.cpuSeconds) * 100 * MB) / bytes,
    receiverCpu: ((after.cpuSeconds - before.cpuSeconds) * 100 * MB) / bytes,
  };
}

const fmt = (n) => n.toFixed(0);

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

// The runs of one way, each with a server of its own: the median MB/s.
async function measure(way, work, file, sha256, bytes) {
  const config = { ...serverConfig, FileRelay: way === 'relay' };
  const server = await TilaraServer.start({ users, config });
  const people = [];
  try {
    people.push(await person(server, users[0], work), await person(server, users[1], work));
    const [anna, boris] = people;
    await openConversation(anna.page, 'boris');
    await openConversation(boris.page, 'anna');
    console.log(`${way === 'relay' ? 'through the server\'s relay' : 'over the data channel'}:`);
    console.log(
      'run  seconds  MB/s  CPU s per 100 MB (sender/receiver)  receiving renderer MiB (before/peak)  receiving browser MiB (before/peak)',
    );
    const results = [];
    for (let run = 1; run <= runs; run++) {
      const r = await oneRun(way, anna, boris, file, sha256, bytes);
      results.push(r);
      console.log(
        `${run}    ${r.seconds.toFixed(1).padStart(7)}  ${fmt(r.mbPerS).padStart(4)}  ` +
          `${r.senderCpu.toFixed(2)}/${r.receiverCpu.toFixed(2)}`.padEnd(36) +
          `${fmt(r.rendererBefore)}/${fmt(r.rendererPeak)}`.padEnd(38) +
          `${fmt(r.browserBefore)}/${fmt(r.browserPeak)}`,
      );
    }
    const speeds = results.map((r) => r.mbPerS).sort((a, b) => a - b);
    const pages = median(speeds);
    console.log(
      `median ${fmt(pages)} MB/s (min ${fmt(speeds[0])}, max ${fmt(speeds.at(-1))}); ` +
        `receiving renderer peak ${fmt(Math.max(...results.map((r) => r.rendererPeak)))} MiB, ` +
        `receiving browser peak ${fmt(Math.max(...results.map((r) => r.browserPeak - r.browserBefore)))} MiB over its start`,
    );
    if (way !== 'channel') return;
    console.log('bare data channel between the same browsers (the ceiling), same size:');
    const ceilings = [];
    for (let run = 1; run <= runs; run++) {
      const c = await channelCeiling(anna, boris, bytes);
      ceilings.push(c);
      console.log(
        `${run}    ${c.seconds.toFixed(1).padStart(7)}  ${fmt(c.mbPerS).padStart(4)}  ` +
          `${c.senderCpu.toFixed(2)}/${c.receiverCpu.toFixed(2)}`,
      );
    }
    const ceiling = median(ceilings.map((c) => c.mbPerS));
    console.log(
      `pages / bare channel: ${(pages / ceiling).toFixed(2)} (median ${fmt(pages)} against ${fmt(ceiling)} MB/s)`,
    );
  } finally {
    for (const p of people) await p.context.close().catch(() => {});
    await server.stop();
  }
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tilara-transfer-bench-'));
  try {
    const bytes = sizeMB * MB;
    const file = path.join(work, `random-${sizeMB}MB.bin`);
    const sha256 = writeRandomFile(file, bytes);
    console.log(`transfer: ${sizeMB} MB of random data, ${runs} runs each way`);
    for (const way of ways) {
      if (!CHECKED[way]) throw new Error(`unknown way ${way}: relay or channel`);
      // Each way's browsers start afresh, with profiles of their own.
      const folder = fs.mkdtempSync(path.join(work, `${way}-`));
      await measure(way, folder, file, sha256, bytes);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

await main();
