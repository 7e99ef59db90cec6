// The Windows server under wine, seen from Chromium: two people log in and a message goes each
// way. Run with TILARA_UNDER_WINE=1 and TILARA_BUILD_DIR naming a windows build; skipped
// otherwise.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { TilaraServer, eventually, launchChromium, logIn, newPerson, underWine } from './harness.js';
import { contact, openConversation, sendText, shownMessages } from './pages.js';

const ANNA = { UID: 'anna', Login: 'anna', Password: 'анна пароль+1', DisplayName: 'Анна' };
const BORIS = { UID: 'boris', Login: 'boris', Password: 'b&o=r%is', DisplayName: 'Борис' };

let server;
let browser;

before(async () => {
  if (!underWine) return;
  server = await TilaraServer.start({ users: [ANNA, BORIS] });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test(
  'under wine: login and a message both ways',
  { skip: !underWine && 'TILARA_UNDER_WINE is not 1', timeout: 240000 },
  async (t) => {
    const anna = await newPerson(browser, server);
    const boris = await newPerson(browser, server);
    t.after(async () => {
      await anna.context.close();
      await boris.context.close();
    });

    await logIn(anna.page, ANNA.Login, ANNA.Password);
    await logIn(boris.page, BORIS.Login, BORIS.Password);
    await eventually(async () => assert.equal(await anna.page.textContent('#me'), 'Анна'));
    await eventually(async () => assert.equal((await contact(anna.page, 'boris')).online, true));

    const there = 'Привет из Chromium, <b>Борис</b> & 100%';
    const back = 'строка 1\nстрока 2';
    await openConversation(anna.page, 'boris');
    await sendText(anna.page, there);
    await eventually(async () => assert.equal((await contact(boris.page, 'anna')).unread, 1));
    await openConversation(boris.page, 'anna');
    await eventually(async () =>
      assert.deepEqual(await shownMessages(boris.page), [{ text: there, mine: false }]),
    );
    await sendText(boris.page, back);
    await eventually(async () =>
      assert.deepEqual(await shownMessages(anna.page), [
        { text: there, mine: true },
        { text: back, mine: false },
      ]),
    );
    assert.deepEqual([anna.errors, boris.errors], [[], []]);
  },
);
