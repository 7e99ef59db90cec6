// End-to-end: real tilara-server, real Chromium, one browser context per person.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  TilaraServer,
  eventually,
  launchChromium,
  logIn,
  messageRecord,
  newPerson,
  onlyLoopbackNetwork,
  screenshot,
  sleep,
} from './harness.js';
import {
  assertRemoteVideoPlays,
  callVisible,
  contact,
  openConversation,
  sendText,
  shownMessages,
} from './pages.js';

// Passwords and names with characters that form encoding, JSON and HTML must each carry unharmed.
const ANNA = { UID: 'anna', Login: 'anna', Password: 'анна пароль+1', DisplayName: 'Анна' };
const BORIS = {
  UID: 'boris',
  Login: 'boris',
  Password: 'b&o=r%is',
  DisplayName: 'Борис "Боря" \\ Б.',
};
const VERA = { UID: 'vera', Login: 'vera', Password: 'vera-pass', DisplayName: '<b>Вера</b>' };

// Loaded at start: Vera wrote to Anna long ago and called her; both are still undelivered.
const OLD_WHEN = 1000000000; // 2001, far beyond any ringing time
const OLD_MESSAGES =
  messageRecord({
    id: 'a'.repeat(32),
    when: OLD_WHEN,
    sender: 'vera',
    recipient: 'anna',
    msgType: 0,
    text: 'Старое сообщение',
  }) +
  messageRecord({
    id: 'b'.repeat(32),
    when: OLD_WHEN + 5,
    sender: 'vera',
    recipient: 'anna',
    msgType: 1,
    text: JSON.stringify({ callId: 'old-call', sdp: 'v=0' }),
  });

let server;
let browser;

before(async () => {
  server = await TilaraServer.start({ users: [ANNA, BORIS, VERA], messages: OLD_MESSAGES });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('login page: a wrong password shows the error once', { timeout: 180000 }, async () => {
  const { context, page, errors } = await newPerson(browser, server);
  try {
    await page.locator('#loginForm').waitFor();
    assert.equal(await page.locator('#loginError').isVisible(), false);
    await screenshot(page, 'login.png');

    for (const [login, password] of [
      ['anna', 'wrong'],
      ['nobody', ANNA.Password],
      ['Anna', ANNA.Password], // logins are case-sensitive
    ]) {
      await logIn(page, login, password);
      await page.locator('#loginError').waitFor({ state: 'visible' });
      assert.equal(await page.textContent('#loginError'), 'Неверный логин или пароль');
      assert.equal(await page.locator('#loginForm').count(), 1, `${login} stays on the login page`);
      await page.reload();
      await page.locator('#loginForm').waitFor();
      assert.equal(
        await page.locator('#loginError').isVisible(),
        false,
        'the error is not repeated',
      );
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('two people: presence, messages, calls, reload and logout', { timeout: 300000 }, async (t) => {
  const anna = await newPerson(browser, server);
  const boris = await newPerson(browser, server);
  t.after(async () => {
    await anna.context.close();
    await boris.context.close();
  });

  await t.test('both log in and see each other online', async () => {
    await logIn(anna.page, ANNA.Login, ANNA.Password);
    await logIn(boris.page, BORIS.Login, BORIS.Password);
    await eventually(async () => assert.equal(await anna.page.textContent('#me'), 'Анна'));
    // The server escapes only the quotation marks of one's own name: the backslash must survive.
    await eventually(async () =>
      assert.equal(await boris.page.textContent('#me'), BORIS.DisplayName),
    );
    assert.equal(await anna.page.locator('#loginError').count(), 0);
    await eventually(async () => {
      assert.deepEqual(await contact(anna.page, 'boris'), {
        name: BORIS.DisplayName,
        online: true,
        state: 'в сети',
        unread: 0,
      });
      assert.equal((await contact(boris.page, 'anna')).online, true);
    });
    const vera = await contact(anna.page, 'vera');
    assert.equal(vera.name, '<b>Вера</b>', 'names are text, not markup');
    assert.equal(vera.online, false);
    assert.equal(await anna.page.locator('.contact b').count(), 0);
  });

  await t.test(
    'an old message and an old call count as unread; the old offer never rings',
    async () => {
      // The call was never answered: a missed call, which counts like a message.
      await eventually(async () => assert.equal((await contact(anna.page, 'vera')).unread, 2));
      assert.equal(await anna.page.title(), '(2) Тилара');
      // The offer came in the same poll as the text, so it has been handled by now.
      assert.equal(await callVisible(anna.page), false);
      await openConversation(anna.page, 'vera');
      await eventually(async () =>
        assert.deepEqual(await shownMessages(anna.page), [
          { text: 'Старое сообщение', mine: false },
        ]),
      );
      assert.equal((await contact(anna.page, 'vera')).unread, 0);
      assert.equal(await anna.page.title(), 'Тилара');
      assert.match(await anna.page.textContent('#messages time'), /^\d\d\.\d\d \d\d:\d\d$/);
      assert.deepEqual(
        await anna.page.$$eval('#messages .call-line .text', (lines) =>
          lines.map((l) => l.textContent),
        ),
        ['Пропущенный звонок'],
      );
      assert.equal(await callVisible(anna.page), false, 'the offer in the history does not ring');
    },
  );

  const first = 'Привет, <b>Борис</b> & 100% +1 = "ок" \\ /';
  const second = 'строка 1\nстрока 2';
  const reply = 'Ответ Бориса';

  await t.test('messages go both ways with unread counts', async () => {
    await openConversation(anna.page, 'boris');
    await sendText(anna.page, first, 'enter');
    await eventually(async () => assert.equal((await contact(boris.page, 'anna')).unread, 1));
    assert.equal(await boris.page.title(), '(1) Тилара');
    await sendText(anna.page, second, 'button');
    await eventually(async () => assert.equal((await contact(boris.page, 'anna')).unread, 2));
    assert.deepEqual(await shownMessages(anna.page), [
      { text: first, mine: true },
      { text: second, mine: true },
    ]);

    await openConversation(boris.page, 'anna');
    await eventually(async () =>
      assert.deepEqual(await shownMessages(boris.page), [
        { text: first, mine: false },
        { text: second, mine: false },
      ]),
    );
    assert.equal((await contact(boris.page, 'anna')).unread, 0);
    assert.equal(await boris.page.locator('#messages b').count(), 0, 'message text is not markup');

    await sendText(boris.page, reply);
    await eventually(async () =>
      assert.deepEqual((await shownMessages(anna.page)).at(-1), { text: reply, mine: false }),
    );
    assert.equal(
      (await contact(anna.page, 'boris')).unread,
      0,
      'the open conversation has no badge',
    );
    // Boris has the conversation open: both of Anna's texts are marked read on her page.
    await eventually(async () =>
      assert.deepEqual(
        await anna.page.$$eval('#messages .msg.out .delivery', (marks) =>
          marks.map((mark) => mark.textContent),
        ),
        ['Прочитано', 'Прочитано'],
      ),
    );
    await screenshot(anna.page, 'chat.png');
  });

  const conversation = [
    { text: first, mine: false },
    { text: second, mine: false },
    { text: reply, mine: true },
  ];

  await t.test('a reload keeps the session and the conversation', async () => {
    await boris.page.reload();
    await eventually(async () =>
      assert.equal(await boris.page.textContent('#me'), BORIS.DisplayName),
    );
    assert.equal(await boris.page.locator('#loginForm').count(), 0);
    await openConversation(boris.page, 'anna');
    await eventually(async () => assert.deepEqual(await shownMessages(boris.page), conversation));
  });

  const callReason = onlyLoopbackNetwork()
    ? false
    : 'calls run only in a network namespace with nothing but loopback (tests/browser/run.sh)';

  await t.test(
    'a video call: ring, accept, frames both ways, hang up',
    { skip: callReason },
    async () => {
      await eventually(async () =>
        assert.equal(await anna.page.locator('#callButton').isEnabled(), true),
      );
      await anna.page.click('#callButton');
      await boris.page.locator('#callAccept').waitFor({ state: 'visible' });
      assert.equal(await boris.page.textContent('#callTitle'), 'Входящий видеозвонок: Анна');
      assert.equal(await anna.page.textContent('#callTitle'), `Вызов: ${BORIS.DisplayName}`);
      await boris.page.click('#callAccept');

      await assertRemoteVideoPlays(boris.page);
      await assertRemoteVideoPlays(anna.page);
      await eventually(async () =>
        assert.match(await anna.page.textContent('#callStatus'), /^Идёт разговор/),
      );
      await screenshot(anna.page, 'call.png');

      await anna.page.click('#callHangup');
      assert.equal(await callVisible(anna.page), false);
      await boris.page.locator('#call').waitFor({ state: 'hidden' });
      assert.equal(await boris.page.textContent('#toast'), 'Звонок завершён');
      for (const person of [anna, boris]) {
        const live = await person.page.evaluate(
          () => document.getElementById('localVideo').srcObject,
        );
        assert.equal(live, null, 'the camera is released');
      }
    },
  );

  await t.test('a declined call', { skip: callReason }, async () => {
    await boris.page.click('#callButton');
    await anna.page.locator('#callDecline').waitFor({ state: 'visible' });
    await anna.page.click('#callDecline');
    await boris.page.locator('#call').waitFor({ state: 'hidden' });
    assert.equal(await boris.page.textContent('#toast'), 'Звонок отклонён');
    assert.equal(await callVisible(anna.page), false);
  });

  await t.test('signalling never shows as chat text, also from the history', async () => {
    assert.deepEqual(await shownMessages(boris.page), conversation);
    await boris.page.reload();
    await openConversation(boris.page, 'anna');
    // The history holds the ten newest messages of the pair, call messages included: whatever it
    // shows must be the texts, in order, and nothing else.
    await eventually(async () => {
      const shown = (await shownMessages(boris.page)).map((m) => m.text);
      assert.ok(shown.length > 0);
      assert.deepEqual(shown, conversation.map((m) => m.text).slice(-shown.length));
    });
    await sleep(1500); // one more poll: a settled offer from the history must not ring either
    assert.equal(await callVisible(boris.page), false);
  });

  await t.test('both log out; the other sees it', async () => {
    await boris.page.click('#logout');
    await boris.page.locator('#loginForm').waitFor();
    assert.equal(await boris.page.locator('#loginError').isVisible(), false);
    await boris.page.reload();
    await boris.page.locator('#loginForm').waitFor();

    // Online means a request in the last ten seconds; the list refreshes every three.
    await eventually(async () => assert.equal((await contact(anna.page, 'boris')).online, false), {
      timeout: 30000,
    });
    await anna.page.click('#logout');
    await anna.page.locator('#loginForm').waitFor();
    assert.equal(await anna.page.locator('#loginError').isVisible(), false);
  });

  assert.deepEqual([...anna.errors, ...boris.errors], []);
});

test(
  'a phone-sized screen shows the list and the conversation in turn',
  { timeout: 180000 },
  async () => {
    const vera = await newPerson(browser, server, {
      viewport: { width: 390, height: 800 },
      isMobile: true,
      hasTouch: true,
    });
    const { page } = vera;
    try {
      await logIn(page, VERA.Login, VERA.Password);
      await page.locator('.contact[data-uid="anna"]').waitFor();
      const fits = () =>
        page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
      assert.equal(await page.locator('.chat').isVisible(), false);
      assert.equal(await fits(), true);

      await page.tap('.contact[data-uid="anna"]');
      await page.locator('#conversation').waitFor({ state: 'visible' });
      assert.equal(await page.locator('.sidebar').isVisible(), false);
      assert.equal(await page.locator('#back').isVisible(), true);
      assert.equal(await fits(), true);

      await page.tap('#back');
      await page.locator('.sidebar').waitFor({ state: 'visible' });
      assert.equal(await page.locator('.chat').isVisible(), false);
      assert.deepEqual(vera.errors, []);
    } finally {
      await vera.context.close();
    }
  },
);

test('a message the server refuses is said so and stays in the input', { timeout: 180000 }, async () => {
  // Room for one short message: the second finds the message store full (the whole store may be
  // one sender's, so the store's bound refuses it, not the sender's share).
  const small = await TilaraServer.start({
    users: [ANNA, BORIS],
    config: { MaxMessageStoreSize: 300, MaxSenderStoreShare: 100 },
  });
  const anna = await newPerson(browser, small);
  try {
    await logIn(anna.page, ANNA.Login, ANNA.Password);
    await openConversation(anna.page, 'boris');
    await sendText(anna.page, 'первое');
    await anna.page.fill('#text', 'второе');
    await anna.page.press('#text', 'Enter');
    await anna.page.locator('#toast').waitFor({ state: 'visible' });
    assert.equal(
      await anna.page.textContent('#toast'),
      'Хранилище сообщений на сервере заполнено, сообщение не отправлено.',
    );
    assert.equal(await anna.page.inputValue('#text'), 'второе');
    assert.deepEqual(await shownMessages(anna.page), [{ text: 'первое', mine: true }]);
    assert.deepEqual(anna.errors, []);
  } finally {
    await anna.context.close();
    await small.stop();
  }
});
