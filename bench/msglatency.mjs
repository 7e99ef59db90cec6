// Message latency benchmark: the time from a click on "Отправить" on one page to the text on the
// other page, over many messages, for the last page that polled once a second and for this page,
// which keeps a waiting poll open. Two real servers on 127.0.0.1 (one serving each page), one
// Chromium, two people per server, each with the other's conversation open; messages alternate
// between the two pages at irregular intervals, so both meet the same machine load and every phase
// of a once-a-second poll. Run it through bench/msglatency.sh.
//
// Environment: MSGLATENCY_MESSAGES (per page, default 40), MSGLATENCY_SECONDS (bound on the whole
// run, default 300), MSGLATENCY_BEFORE (the commit whose page is "before"), TILARA_BUILD_DIR.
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
const STEP_TIMEOUT_MS = 15000;

const ANNA = { UID: 'anna', Login: 'anna', Password: 'anna-pass', DisplayName: 'Анна' };
const BORIS = { UID: 'boris', Login: 'boris', Password: 'boris-pass', DisplayName: 'Борис' };

// In every page, on the machine's clock (performance.timeOrigin + now) so two pages compare: the
// last click on "Отправить", and when each message text first appeared in the conversation.
function markMessages() {
  const at = () => performance.timeOrigin + performance.now();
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
  const server = await TilaraServer.start({ users: [ANNA, BORIS], web });
  try {
    const from = await person(browser, server, ANNA, BORIS);
    const to = await person(browser, server, BORIS, ANNA);
    await expectPage(from.page, { label, web });
    return { label, server, from, to, samples: [] };
  } catch (error) {
    await server.stop();
    throw error;
  }
}

// One message from Anna to Boris: the click on "Отправить" to its text on Boris's page.
async function oneMessage({ from, to, samples }, n) {
  const text = `[probe-${n.toString(36)}-${Math.random().toString(36).slice(2, 8)}]`;
  await from.page.fill('#text', text);
  await from.page.click('#sendButton');
  const seen = await to.page
    .waitForFunction((t) => window.seenAt[t], text, { polling: 'raf' })
    .then((handle) => handle.jsonValue());
  const sent = await from.page.evaluate(() => window.sentAt);
  samples.push(seen - sent);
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
  console.log('page                  messages      p50      p99      max');
  for (const { label, samples } of pairs) {
    const cells = [50, 99, 100].map((p) => ms(percentile(samples, p)));
    console.log(`${label.padEnd(21)} ${String(samples.length).padStart(8)} ${cells.join(' ')}`);
  }
  console.log('(p99 by nearest rank: with fewer than 100 messages it is the slowest)');
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
} finally {
  await browser.close();
  for (const { server } of pairs) await server.stop();
  before.remove();
}
