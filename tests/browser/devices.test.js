// One person on two pages (two devices), end to end in Chromium: both show what arrives and what
// the person sent from the other; the marks of one's own messages go sent → delivered → read as the
// recipient's pages take and show them, and come back after a reload; a call rings on both pages
// and stops on the one that did not accept it, and one that nobody takes is missed on both; a group
// call's invitation declined on one page is declined on both, and one accepted on one page stops
// ringing on the other while the call goes on with the others.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { TilaraServer, eventually, launchChromium, onlyLoopbackNetwork } from './harness.js';
import {
  acceptGroupInvitation,
  chooseForGroupCall,
  expectGroupConnected,
  loggedInPerson,
  openConversation,
  sendText,
  shownMessages,
} from './pages.js';

const ANNA = { UID: 'anna', Login: 'anna', Password: 'anna-pass', DisplayName: 'Анна' };
const BORIS = { UID: 'boris', Login: 'boris', Password: 'boris-pass', DisplayName: 'Борис' };
const VERA = { UID: 'vera', Login: 'vera', Password: 'vera-pass', DisplayName: 'Вера' };

let server;
let browser;

before(async () => {
  server = await TilaraServer.start({ users: [ANNA, BORIS, VERA] });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// The mark that one's own message `text` shows: its state and its words.
function markOf(page, text) {
  return page.$$eval(
    '#messages .msg.out',
    (items, text) => {
      const item = items.find((el) => el.querySelector('.text').textContent === text);
      const mark = item?.querySelector('.delivery');
      return mark ? `${mark.dataset.state}: ${mark.textContent}` : 'none';
    },
    text,
  );
}

async function expectMark(page, text, mark) {
  await eventually(async () => assert.equal(await markOf(page, text), mark));
}

const callSkip = onlyLoopbackNetwork()
  ? false
  : 'calls run only in a network namespace with nothing but loopback (tests/browser/run.sh)';

const texts = async (page) => (await shownMessages(page)).map((m) => `${m.mine ? '>' : '<'} ${m.text}`);

test('both pages show a message and what the other sent; marks go sent, delivered, read', async () => {
  const pages = [];
  try {
    const anna = await loggedInPerson(browser, server, ANNA);
    pages.push(anna);
    await openConversation(anna.page, 'boris');
    await sendText(anna.page, 'первое');
    await expectMark(anna.page, 'первое', 'sent: Отправлено');

    // Boris logs in on two devices: the first poll takes the message, and Anna's page learns it.
    const phone = await loggedInPerson(browser, server, BORIS);
    const laptop = await loggedInPerson(browser, server, BORIS);
    pages.push(phone, laptop);
    await expectMark(anna.page, 'первое', 'delivered: Доставлено');
    await openConversation(phone.page, 'anna');
    await expectMark(anna.page, 'первое', 'read: Прочитано');

    await openConversation(laptop.page, 'anna');
    // A line that is there stays the same node as messages come: the list grows, it is not rebuilt.
    const probe = () => phone.page.$eval('#messages .msg', (item) => (item.dataset.probe = 'kept'));
    await eventually(probe);
    await sendText(anna.page, 'второе');
    for (const device of [phone, laptop]) {
      await eventually(async () => assert.deepEqual(await texts(device.page), ['< первое', '< второе']));
    }
    assert.equal(await phone.page.locator('#messages .msg[data-probe="kept"]').count(), 1);
    await expectMark(anna.page, 'второе', 'read: Прочитано');

    // Sent from the laptop: the phone shows it as Boris's own, in the conversation with Anna.
    await sendText(laptop.page, 'с ноутбука');
    await eventually(async () =>
      assert.deepEqual(await texts(phone.page), ['< первое', '< второе', '> с ноутбука']),
    );
    await eventually(async () =>
      assert.deepEqual(await texts(anna.page), ['> первое', '> второе', '< с ноутбука']),
    );
    await expectMark(phone.page, 'с ноутбука', 'read: Прочитано');

    // After a reload the history brings the marks.
    await anna.page.reload();
    await anna.page.locator('.contact[data-uid="boris"]').waitFor();
    await openConversation(anna.page, 'boris');
    await expectMark(anna.page, 'первое', 'read: Прочитано');
    await expectMark(anna.page, 'второе', 'read: Прочитано');
    for (const p of pages) assert.deepEqual(p.errors, []);
  } finally {
    for (const p of pages) await p.context.close();
  }
});

test(
  'a call rings on both pages; accepting on one stops the other; a missed one is missed on both',
  { skip: callSkip },
  async () => {
    const pages = [];
    try {
      const anna = await loggedInPerson(browser, server, ANNA);
      const phone = await loggedInPerson(browser, server, BORIS);
      const laptop = await loggedInPerson(browser, server, BORIS);
      pages.push(anna, phone, laptop);
      await openConversation(anna.page, 'boris');
      await eventually(async () => assert.equal(await anna.page.isEnabled('#callButton'), true));
      await anna.page.click('#callButton');
      for (const device of [phone, laptop]) {
        await device.page.locator('#callAccept').waitFor({ state: 'visible' });
      }
      await phone.page.click('#callAccept');
      await laptop.page.locator('#call').waitFor({ state: 'hidden' });
      assert.equal(await laptop.page.textContent('#toast'), 'Принят на другом устройстве');
      for (const side of [anna, phone]) {
        await eventually(async () =>
          assert.match(await side.page.textContent('#callStatus'), /^Идёт разговор/),
        );
      }
      await anna.page.click('#callHangup');
      await phone.page.locator('#call').waitFor({ state: 'hidden' });

      // A call that nobody takes is missed on both pages.
      await eventually(async () => assert.equal(await anna.page.isEnabled('#callButton'), true));
      await anna.page.click('#callButton');
      for (const device of [phone, laptop]) {
        await device.page.locator('#callAccept').waitFor({ state: 'visible' });
      }
      await anna.page.click('#callHangup');
      for (const device of [phone, laptop]) {
        await device.page.locator('#call').waitFor({ state: 'hidden' });
        await openConversation(device.page, 'anna');
        await eventually(async () =>
          assert.deepEqual(
            await device.page.$$eval('#messages .call-line.missed .text', (lines) =>
              lines.map((line) => line.textContent),
            ),
            ['Пропущенный звонок'],
          ),
        );
      }
      for (const p of pages) assert.deepEqual(p.errors, []);
    } finally {
      for (const p of pages) await p.context.close();
    }
  },
);

async function expectRingingStops(page, notice) {
  await page.locator('#groupCall').waitFor({ state: 'hidden' });
  await eventually(async () => assert.equal(await page.textContent('#toast'), notice));
}

test(
  'a group invitation rings on both pages; declined or accepted on one, it stops on the other',
  { skip: callSkip, timeout: 480000 },
  async () => {
    const pages = [];
    try {
      const anna = await loggedInPerson(browser, server, ANNA);
      const phone = await loggedInPerson(browser, server, BORIS);
      const laptop = await loggedInPerson(browser, server, BORIS);
      const vera = await loggedInPerson(browser, server, VERA);
      pages.push(anna, phone, laptop, vera);
      for (const p of pages) p.context.setDefaultTimeout(30000);
      await eventually(async () =>
        assert.equal(await anna.page.locator('.contact.online').count(), 2),
      );

      // Declined on the laptop: the phone stops ringing, and Anna hears the refusal.
      await anna.page.click('#groupCallButton');
      await chooseForGroupCall(anna.page, ['boris']);
      for (const device of [phone, laptop]) {
        await device.page.locator('#groupDecline').waitFor({ state: 'visible' });
      }
      await laptop.page.click('#groupDecline');
      await expectRingingStops(phone.page, 'Отклонён на другом устройстве');
      await anna.page.locator('#groupCall').waitFor({ state: 'hidden' });

      // Accepted on the phone: the laptop stops ringing; Anna, the phone and Vera talk together.
      await anna.page.click('#groupCallButton');
      await chooseForGroupCall(anna.page, ['boris', 'vera']);
      for (const device of [phone, laptop, vera]) {
        await device.page.locator('#groupAccept').waitFor({ state: 'visible' });
      }
      await acceptGroupInvitation(phone.page);
      await expectRingingStops(laptop.page, 'Принят на другом устройстве');
      await acceptGroupInvitation(vera.page);
      await expectGroupConnected(anna.page, ['Борис', 'Вера'], 90000);
      await expectGroupConnected(phone.page, ['Анна', 'Вера'], 90000);
      await expectGroupConnected(vera.page, ['Анна', 'Борис'], 90000);
      // Nothing of the call reaches the laptop again: it neither rings nor joins.
      assert.equal(await laptop.page.locator('#groupCall').isVisible(), false);
      assert.equal(await laptop.page.locator('#groupGrid .group-tile:not(.self)').count(), 0);

      await anna.page.click('#groupLeave');
      await phone.page.click('#groupLeave');
      await vera.page.locator('#groupCall').waitFor({ state: 'hidden' });
      for (const p of pages) assert.deepEqual(p.errors, []);
    } finally {
      for (const p of pages) await p.context.close();
    }
  },
);
