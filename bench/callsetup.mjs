// Call set-up benchmark: the time from the callee's click on "Принять" to the first frame of the
// other side's video on each side, over many calls, for the last page that polled once a second
// (every 100 ms while a call is set up) and for this page, which keeps a waiting poll open. Two
// real servers on 127.0.0.1 (one serving each page), one Chromium with fake camera and microphone,
// two people per server; the calls alternate between the two pages, so both meet the same machine
// load. Run it through bench/callsetup.sh.
//
// Environment: CALLSETUP_CALLS (calls per page, default 20), CALLSETUP_SECONDS (bound on the whole
// run, default 600), CALLSETUP_BEFORE (the commit whose page is "before"), TILARA_BUILD_DIR.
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
const CALLS = Math.max(1, Number(process.env.CALLSETUP_CALLS ?? 20));
const SECONDS = Number(process.env.CALLSETUP_SECONDS ?? 600);
const STEP_TIMEOUT_MS = 30000;

const ANNA = { UID: 'anna', Login: 'anna', Password: 'anna-pass', DisplayName: 'Анна' };
const BORIS = { UID: 'boris', Login: 'boris', Password: 'boris-pass', DisplayName: 'Борис' };

// In every page: the time of the click on "Принять" and of the first frame the remote video
// presents after armCallSetup(), both on the machine's clock (performance.timeOrigin + now), so
// the two pages' marks compare.
function markCallSetup() {
  const at = (t) => performance.timeOrigin + t;
  window.callSetupMarks = {};
  document.addEventListener(
    'click',
    (event) => {
      if (event.target.closest?.('#callAccept')) {
        window.callSetupMarks.accepted = at(performance.now());
      }
    },
    true,
  );
  window.armCallSetup = () => {
    const marks = {};
    window.callSetupMarks = marks;
    document.getElementById('remoteVideo').requestVideoFrameCallback((now, frame) => {
      marks.firstFrame = at(frame.presentationTime ?? now);
    });
  };
}

async function person(browser, server, user) {
  const p = await newPerson(browser, server, { init: markCallSetup });
  p.context.setDefaultTimeout(STEP_TIMEOUT_MS);
  await logIn(p.page, user.Login, user.Password);
  await p.page.locator('#callButton').waitFor({ state: 'attached' });
  return p;
}

// Two people on one server; Anna has Boris's conversation open. `waiting`: whether the served page
// is expected to keep a waiting poll (checked, so the two pages are never mixed up).
async function pair(browser, { label, web, waiting }) {
  const server = await TilaraServer.start({ users: [ANNA, BORIS], web });
  try {
    const caller = await person(browser, server, ANNA);
    const callee = await person(browser, server, BORIS);
    await expectPage(caller.page, { label, waiting });
    await caller.page.click('.contact[data-uid="boris"]');
    return { label, server, caller, callee, samples: [] };
  } catch (error) {
    await server.stop();
    throw error;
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
  await Promise.all([from, to].map((page) => page.evaluate(() => window.armCallSetup())));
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
  samples.push({ caller: marks[0].firstFrame - accepted, callee: marks[1].firstFrame - accepted });
  await from.click('#callHangup');
  await Promise.all([from, to].map((page) => page.locator('#call').waitFor({ state: 'hidden' })));
}

const before = webOfCommit(BEFORE);
const browser = await launchChromium();
const pairs = [];
try {
  const loadAtStart = loadAverage();
  const beforeLabel = `before (${BEFORE.slice(0, 7)})`;
  pairs.push(await pair(browser, { label: beforeLabel, web: before.web, waiting: false }));
  pairs.push(await pair(browser, { label: 'after (this page)', waiting: true }));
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
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
} finally {
  await browser.close();
  for (const { server } of pairs) await server.stop();
  before.remove();
}
