// Group call set-up benchmark: three people; Анна rings Борис and Вера, who accept one after the
// other; the time from the last click on "Принять" until every page shows the two others with their
// video playing, over several calls, for the last page that polled once a second and for this page,
// which keeps a waiting poll open. Two real servers on 127.0.0.1 (one serving each page), one
// Chromium with fake cameras; calls alternate between the pages, so both meet the same load.
// Run it through bench/groupsetup.sh.
//
// Environment: GROUPSETUP_CALLS (calls per page, default 8), GROUPSETUP_SECONDS (bound on the
// calls, default 600; logging the six pages in comes before), GROUPSETUP_BEFORE (the commit whose
// page is "before"), TILARA_BUILD_DIR. Each call is printed as it ends, with the time of each of its six
// links (who saw whose picture when), or what the pages showed when it did not come up; the
// figures follow however the run ends.
import {
  TilaraServer,
  launchChromium,
  logIn,
  newPerson,
  sleep,
} from '../tests/browser/harness.js';
import {
  acceptGroupInvitation,
  chooseForGroupCall,
  groupTiles,
} from '../tests/browser/pages.js';
import {
  LAST_POLLING_PAGE,
  expectPage,
  loadAverage,
  percentile,
  webOfCommit,
} from './pagecompare.mjs';

const BEFORE = process.env.GROUPSETUP_BEFORE ?? LAST_POLLING_PAGE;
const CALLS = Math.max(1, Number(process.env.GROUPSETUP_CALLS ?? 8));
const SECONDS = Number(process.env.GROUPSETUP_SECONDS ?? 600);
const STEP_TIMEOUT_MS = 60000;
// A call that does not come up: its wait for the pictures, then the leaving.
const CALL_WORST_MS = 2 * STEP_TIMEOUT_MS;

const PEOPLE = [
  { UID: 'anna', Login: 'anna', Password: 'anna-pass', DisplayName: 'Анна' },
  { UID: 'boris', Login: 'boris', Password: 'boris-pass', DisplayName: 'Борис' },
  { UID: 'vera', Login: 'vera', Password: 'vera-pass', DisplayName: 'Вера' },
];

// In every page, on the machine's clock (performance.timeOrigin + now) so pages compare: the last
// click on "Принять" of a group invitation.
function markAccept() {
  window.acceptedAt = 0;
  document.addEventListener(
    'click',
    (event) => {
      if (event.target.closest?.('#groupAccept')) {
        window.acceptedAt = performance.timeOrigin + performance.now();
      }
    },
    true,
  );
}

// Three people on one server serving the page in `web`.
async function group(browser, { label, web }) {
  const server = await TilaraServer.start({ users: PEOPLE, web });
  const pages = [];
  const result = { label, server, pages, samples: [], links: [], failures: [], gone: null };
  try {
    for (const user of PEOPLE) {
      const p = await newPerson(browser, server, { init: markAccept });
      p.context.setDefaultTimeout(STEP_TIMEOUT_MS);
      // A renderer that crashes fails every later step with "Target page, context or browser has
      // been closed": say which page it was.
      p.page.on('crash', () => (result.gone ??= `${user.DisplayName}'s page crashed`));
      p.page.on('close', () => (result.gone ??= `${user.DisplayName}'s page was closed`));
      await logIn(p.page, user.Login, user.Password);
      await p.page.locator('#groupCallButton').waitFor();
      pages.push(p.page);
    }
    await expectPage(pages[0], { label, web });
    return result;
  } catch (error) {
    await server.stop();
    throw error;
  }
}

// When the page first shows `count` others, each connected and with its video playing; meanwhile
// window.shownAt notes when each other person's picture first played (by name, machine's clock).
const everyoneShown = (page, count) =>
  page
    .waitForFunction(
      (n) => {
        const now = performance.timeOrigin + performance.now();
        let playing = 0;
        for (const tile of document.querySelectorAll('#groupGrid .group-tile:not(.self)')) {
          const video = tile.querySelector('video');
          if (tile.dataset.state !== 'connected' || !(video?.videoWidth > 0)) continue;
          if (!(video.currentTime > 0)) continue;
          playing += 1;
          window.shownAt[tile.querySelector('.tile-name').textContent] ??= now;
        }
        return playing === n && now;
      },
      count,
      { polling: 'raf' },
    )
    .then((handle) => handle.jsonValue());

// Each link of the call, both ways: when each page first saw the other's picture after the last
// accept, in seconds ("Анна ← Вера 0.42").
async function linkTimes(pages, accepted) {
  const seen = await Promise.all(pages.map((page) => page.evaluate(() => window.shownAt)));
  return seen.flatMap((byName, i) =>
    Object.entries(byName).map(([name, at]) => ({
      link: `${PEOPLE[i].DisplayName} ← ${name}`,
      seconds: (at - accepted) / 1000,
    })),
  );
}

// What each page's grid showed when a call did not come up (or a page went away).
async function describeFailure(pages) {
  const lines = await Promise.all(
    pages.map((page, i) =>
      groupTiles(page)
        .then((tiles) => `  ${PEOPLE[i].DisplayName}: ${tiles.join('; ') || 'no tiles'}`)
        .catch((error) => `  ${PEOPLE[i].DisplayName}: ${error.message.split('\n')[0]}`),
    ),
  );
  return lines.join('\n');
}

// One call: Анна rings the two others, Борис accepts, then Вера; everyone leaves afterwards. A call
// that does not come up is counted as failed, with what the pages showed.
async function oneCall(g) {
  const { pages, samples, links } = g;
  const [anna, boris, vera] = pages;
  await Promise.all(pages.map((page) => page.evaluate(() => (window.shownAt = {}))));
  await anna.click('#groupCallButton');
  await chooseForGroupCall(anna, ['boris', 'vera']);
  await acceptGroupInvitation(boris);
  await acceptGroupInvitation(vera);
  try {
    const shown = await Promise.all(pages.map((page) => everyoneShown(page, 2)));
    const accepted = await vera.evaluate(() => window.acceptedAt);
    samples.push(Math.max(...shown) - accepted);
    links.push(...(await linkTimes(pages, accepted)));
  } catch (error) {
    if (g.gone) throw new Error(`${g.label}: ${g.gone}`);
    const detail = await describeFailure(pages);
    g.failures.push(`${error.message.split('\n')[0]}\n${detail}`);
  }
  for (const page of pages) await page.click('#groupLeave').catch(() => {});
  await Promise.all(pages.map((page) => page.locator('#groupCall').waitFor({ state: 'hidden' })));
}

const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;

// The figures of the calls made so far; printed however the run ends.
function summary(groups) {
  console.log('page                  calls   failed      p50      max');
  for (const { label, samples, failures } of groups) {
    const cells = samples.length
      ? [percentile(samples, 50), Math.max(...samples)]
          .map((x) => seconds(x).padStart(8))
          .join(' ')
      : '       -        -';
    const counts = `${String(samples.length).padStart(5)} ${String(failures.length).padStart(8)}`;
    console.log(`${label.padEnd(21)} ${counts} ${cells}`);
  }
}

const before = webOfCommit(BEFORE);
const browser = await launchChromium();
const groups = [];
try {
  console.log(
    'group call of three: the last accept to everyone seeing the two others, ' +
      `Chromium ${browser.version()}, one machine over loopback`,
  );
  console.log(`load average at start ${loadAverage()}`);
  const beforeLabel = `before (${BEFORE.slice(0, 7)})`;
  groups.push(await group(browser, { label: beforeLabel, web: before.web }));
  groups.push(await group(browser, { label: 'after (this page)' }));
  console.log('six pages logged in');
  await sleep(4000); // everyone sees everyone online
  // A call that does not come up takes its step time-outs (a minute or two), so the next call
  // starts only while that much is left: the run ends within its bound on its own, and is not
  // cut short from outside (which closes the browser under the steps).
  const deadline = Date.now() + SECONDS * 1000;
  const callFits = () => Date.now() + CALL_WORST_MS <= deadline;
  for (let i = 0; i < CALLS && callFits(); i++) {
    for (const g of groups) {
      if (!callFits()) break;
      const { samples, links, failures } = g;
      const [sampled, linked, failed] = [samples.length, links.length, failures.length];
      await oneCall(g);
      // Each call as it ends, with its links, so that a run cut short still says something.
      if (failures.length > failed) {
        console.log(`${g.label}, call ${i + 1}: did not come up: ${failures.at(-1)}`);
      } else if (samples.length > sampled) {
        const each = links.slice(linked).map(({ link, seconds: x }) => `${link} ${x.toFixed(2)}`);
        console.log(`${g.label}, call ${i + 1}: ${seconds(samples.at(-1))} (${each.join(', ')})`);
      }
      await sleep(1000);
    }
  }
} catch (error) {
  console.error(error.stack ?? error.message);
  for (const { label, gone } of groups) if (gone) console.error(`${label}: ${gone}`);
  process.exitCode = 1;
} finally {
  console.log(`load average at end ${loadAverage()}`);
  summary(groups);
  // No figure at all for a page is a failed run, whatever else happened.
  if (groups.some(({ samples }) => samples.length === 0)) process.exitCode = 1;
  await browser.close();
  for (const { server } of groups) await server.stop();
  before.remove();
}
