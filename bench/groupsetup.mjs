// Group call set-up benchmark: three people; Анна rings Борис and Вера, who accept one after the
// other; the time from the last click on "Принять" until every page shows the two others with their
// video playing, over several calls, for the last page that polled once a second and for this page,
// which keeps a waiting poll open. Two real servers on 127.0.0.1 (one serving each page), one
// Chromium with fake cameras; calls alternate between the pages, so both meet the same load.
// Run it through bench/groupsetup.sh.
//
// Environment: GROUPSETUP_CALLS (calls per page, default 8), GROUPSETUP_SECONDS (bound on the whole
// run, default 600), GROUPSETUP_BEFORE (the commit whose page is "before"), TILARA_BUILD_DIR.
import {
  TilaraServer,
  launchChromium,
  logIn,
  newPerson,
  sleep,
} from '../tests/browser/harness.js';
import { acceptGroupInvitation, chooseForGroupCall } from '../tests/browser/pages.js';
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
  try {
    const pages = [];
    for (const user of PEOPLE) {
      const p = await newPerson(browser, server, { init: markAccept });
      p.context.setDefaultTimeout(STEP_TIMEOUT_MS);
      await logIn(p.page, user.Login, user.Password);
      await p.page.locator('#groupCallButton').waitFor();
      pages.push(p.page);
    }
    await expectPage(pages[0], { label, web });
    return { label, server, pages, samples: [] };
  } catch (error) {
    await server.stop();
    throw error;
  }
}

// When the page first shows `count` others, each connected and with its video playing.
const everyoneShown = (page, count) =>
  page
    .waitForFunction(
      (n) => {
        const tiles = [...document.querySelectorAll('#groupGrid .group-tile:not(.self)')];
        const playing = tiles.filter((tile) => {
          const video = tile.querySelector('video');
          const shows = video?.videoWidth > 0 && video.currentTime > 0;
          return tile.dataset.state === 'connected' && shows;
        });
        return playing.length === n && performance.timeOrigin + performance.now();
      },
      count,
      { polling: 'raf' },
    )
    .then((handle) => handle.jsonValue());

// One call: Анна rings the two others, Борис accepts, then Вера; everyone leaves afterwards.
async function oneCall({ pages, samples }) {
  const [anna, boris, vera] = pages;
  await anna.click('#groupCallButton');
  await chooseForGroupCall(anna, ['boris', 'vera']);
  await acceptGroupInvitation(boris);
  await acceptGroupInvitation(vera);
  const shown = await Promise.all(pages.map((page) => everyoneShown(page, 2)));
  const accepted = await vera.evaluate(() => window.acceptedAt);
  samples.push(Math.max(...shown) - accepted);
  for (const page of pages) await page.click('#groupLeave').catch(() => {});
  await Promise.all(pages.map((page) => page.locator('#groupCall').waitFor({ state: 'hidden' })));
}

const before = webOfCommit(BEFORE);
const browser = await launchChromium();
const groups = [];
try {
  const loadAtStart = loadAverage();
  const beforeLabel = `before (${BEFORE.slice(0, 7)})`;
  groups.push(await group(browser, { label: beforeLabel, web: before.web }));
  groups.push(await group(browser, { label: 'after (this page)' }));
  await sleep(4000); // everyone sees everyone online
  const deadline = Date.now() + SECONDS * 1000;
  for (let i = 0; i < CALLS && Date.now() < deadline; i++) {
    for (const g of groups) {
      await oneCall(g);
      await sleep(1000);
    }
  }
  const s = (x) => `${(x / 1000).toFixed(2)} s`.padStart(8);
  console.log(
    'group call of three: the last accept to everyone seeing the two others, ' +
      `Chromium ${browser.version()}, one machine over loopback`,
  );
  console.log(`load average at start ${loadAtStart}, at end ${loadAverage()}`);
  console.log('page                  calls      p50      max');
  for (const { label, samples } of groups) {
    const cells = [s(percentile(samples, 50)), s(Math.max(...samples))].join(' ');
    console.log(`${label.padEnd(21)} ${String(samples.length).padStart(5)} ${cells}`);
  }
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
} finally {
  await browser.close();
  for (const { server } of groups) await server.stop();
  before.remove();
}
