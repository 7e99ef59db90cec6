// Message latency benchmark: the time from a click on "Отправить" on one page to the text on the
// other page, over many messages, for the last page that polled once a second and for this page,
// which keeps a waiting poll open. Two real servers on 127.0.0.1 (one serving each page), one
// Chromium, two people per server, each with the other's conversation open; messages alternate
// between the two pages at irregular intervals, so both meet the same machine load and every phase
// of a once-a-second poll. Run it through bench/msglatency.sh.
//
// Environment: MSGLATENCY_MESSAGES (per page, default 40), MSGLATENCY_SECONDS (bound on the whole
// run, default 300), MSGLATENCY_BEFORE (the commit whose page is "before"), MSGLATENCY_CONFIG
// (members of both servers' configuration, as JSON: '{"KeepMessages": false}' measures the same
// way without the journal's flushes), TILARA_BUILD_DIR.
//
// After the figures, the steps of each message's way, from the two pages' resource timings: the
// click to the sender's POST /chat, its connection (every request has one of its own), the
// server's replies to the sender and to the recipient's waiting poll, and the recipient's page
// reading the reply and showing the text.
import {
  TilaraServer,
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

const BEFORE = process.env.MSGLATENCY_BEFORE ?? LAST_POLLING_PAGE;
const MESSAGES = Math.max(1, Number(process.env.MSGLATENCY_MESSAGES ?? 40));
const SECONDS = Number(process.env.MSGLATENCY_SECONDS ?? 300);
const CONFIG = JSON.parse(process.env.MSGLATENCY_CONFIG ?? '{}');
const STEP_TIMEOUT_MS = 15000;

const ANNA = { UID: 'anna', Login: 'anna', Password: 'anna-pass', DisplayName: 'Анна' };
const BORIS = { UID: 'boris', Login: 'boris', Password: 'boris-pass', DisplayName: 'Борис' };

// In every page, on the machine's clock (performance.timeOrigin + now) so two pages compare: the
// last click on "Отправить", and when each message text first appeared in the conversation.
function markMessages() {
  const at = () => performance.timeOrigin + performance.now();
  performance.setResourceTimingBufferSize(10000); // cleared after each message
  window.sentAt = 0;
  window.seenAt = {};
  document.addEventListener(
    'click',
    (event) => {
      if (event.target.closest?.('#sendButton')) window.sentAt = at();
    },
    true,
  );
  const watch = () => {
    const list = document.getElementById('messages');
    if (!list) return setTimeout(watch, 50);
    new MutationObserver(() => {
      const now = at();
      for (const match of list.textContent.matchAll(/\[probe-[0-9a-z-]+\]/g)) {
        window.seenAt[match[0]] ??= now;
      }
    }).observe(list, { childList: true, subtree: true, characterData: true });
  };
  document.addEventListener('DOMContentLoaded', watch);
}

async function person(browser, server, user, other) {
  const p = await newPerson(browser, server, { init: markMessages });
  p.context.setDefaultTimeout(STEP_TIMEOUT_MS);
  await logIn(p.page, user.Login, user.Password);
  await p.page.click(`.contact[data-uid="${other.UID}"]`);
  return p;
}

// Two people on one server serving the page in `web`, with each other's conversation open.
async function pair(browser, { label, web }) {
  const server = await TilaraServer.start({ users: [ANNA, BORIS], web, config: CONFIG });
  try {
    const from = await person(browser, server, ANNA, BORIS);
    const to = await person(browser, server, BORIS, ANNA);
    await expectPage(from.page, { label, web });
    return { label, server, from, to, samples: [], steps: [] };
  } catch (error) {
    await server.stop();
    throw error;
  }
}

// The page's requests since the last call, on the machine's clock, and the buffer emptied.
function takeRequests() {
  const abs = (t) => (t > 0 ? performance.timeOrigin + t : 0);
  const entries = performance.getEntriesByType('resource').map((e) => ({
    path: new URL(e.name).pathname,
    fetchStart: abs(e.fetchStart),
    connected: e.connectEnd > e.connectStart, // a new connection, not one kept alive
    requestStart: abs(e.requestStart),
    responseStart: abs(e.responseStart),
    responseEnd: abs(e.responseEnd),
  }));
  performance.clearResourceTimings();
  return entries;
}

// Where one message's time went, from the two pages' resource timings: the sender's POST /chat and
// the recipient's last /newmessages that ended before the text was there. Times in ms.
function stepsOf(sent, seen, fromRequests, toRequests) {
  const post = fromRequests.find((e) => e.path === '/chat' && e.fetchStart >= sent);
  const poll = toRequests.filter((e) => e.path === '/newmessages' && e.responseEnd <= seen).at(-1);
  if (!post || !poll || post.requestStart === 0 || poll.responseStart === 0) return null;
  return {
    'click to POST /chat started': post.fetchStart - sent,
    'POST started to sent (connection)': post.requestStart - post.fetchStart,
    "sent to the sender's reply": post.responseStart - post.requestStart,
    "sent to the recipient's reply": poll.responseStart - post.requestStart,
    "recipient's reply read": poll.responseEnd - poll.responseStart,
    'read to the text shown': seen - poll.responseEnd,
    newConnection: post.connected,
  };
}

// One message from Anna to Boris: the click on "Отправить" to its text on Boris's page.
async function oneMessage({ from, to, samples, steps }, n) {
  await Promise.all([from.page.evaluate(takeRequests), to.page.evaluate(takeRequests)]);
  const text = `[probe-${n.toString(36)}-${Math.random().toString(36).slice(2, 8)}]`;
  await from.page.fill('#text', text);
  await from.page.click('#sendButton');
  const seen = await to.page
    .waitForFunction((t) => window.seenAt[t], text, { polling: 'raf' })
    .then((handle) => handle.jsonValue());
  const sent = await from.page.evaluate(() => window.sentAt);
  samples.push(seen - sent);
  // The sender's reply may still be on its way when the text is already shown.
  await from.page.waitForFunction(
    () => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/chat')),
    null,
    { polling: 100 },
  );
  const [fromRequests, toRequests] = await Promise.all([
    from.page.evaluate(takeRequests),
    to.page.evaluate(takeRequests),
  ]);
  const step = stepsOf(sent, seen, fromRequests, toRequests);
  if (step) steps.push(step);
}

// The median and the longest of each step, over the messages whose requests were all found.
function printSteps({ label, steps }) {
  if (steps.length === 0) return;
  console.log(`${label}: the steps of ${steps.length} messages`);
  for (const name of Object.keys(steps[0])) {
    const values = steps.map((s) => s[name]);
    if (name === 'newConnection') {
      console.log(`  POST /chat on a new connection: ${values.filter(Boolean).length} times`);
    } else {
      const cells = [50, 100].map((p) => `${percentile(values, p).toFixed(1)} ms`.padStart(9));
      console.log(`  ${name.padEnd(36)} p50 ${cells[0]}  max ${cells[1]}`);
    }
  }
}

const before = webOfCommit(BEFORE);
const browser = await launchChromium();
const pairs = [];
try {
  const loadAtStart = loadAverage();
  const beforeLabel = `before (${BEFORE.slice(0, 7)})`;
  pairs.push(await pair(browser, { label: beforeLabel, web: before.web }));
  pairs.push(await pair(browser, { label: 'after (this page)' }));
  await sleep(2000); // everyone sees everyone online
  const deadline = Date.now() + SECONDS * 1000;
  for (let i = 0; i < MESSAGES && Date.now() < deadline; i++) {
    for (const p of pairs) {
      await oneMessage(p, i);
      await sleep(200 + Math.random() * 1000); // any phase of a once-a-second poll
    }
  }
  const ms = (x) => `${Math.round(x)} ms`.padStart(8);
  console.log(
    'message: "Отправить" on one page to the text on the other, ' +
      `Chromium ${browser.version()}, one machine over loopback`,
  );
  console.log(`load average at start ${loadAtStart}, at end ${loadAverage()}`);
  if (Object.keys(CONFIG).length > 0) console.log(`both servers with ${JSON.stringify(CONFIG)}`);
  console.log('page                  messages      p50      p99      max');
  for (const { label, samples } of pairs) {
    const cells = [50, 99, 100].map((p) => ms(percentile(samples, p)));
    console.log(`${label.padEnd(21)} ${String(samples.length).padStart(8)} ${cells.join(' ')}`);
  }
  console.log('(p99 by nearest rank: with fewer than 100 messages it is the slowest)');
  for (const p of pairs) printSteps(p);
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
} finally {
  await browser.close();
  for (const { server } of pairs) await server.stop();
  before.remove();
}
