// The conversation's logic that needs no browser: the server's clock and the times shown, the read
// mark (one request at a time, the newest wins, a failure is tried again) and the loading of older
// history (one request per conversation, none once the server has nothing older).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ServerClock } from '../../web/clock.js';
import { OlderHistory } from '../../web/olderhistory.js';
import { ReadMarks } from '../../web/readmarks.js';

// A promise with its resolve and reject at hand.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("the server's clock: probed once a minute, and a message's time by the server's day", async () => {
  let deviceMs = Date.UTC(2026, 4, 10, 12, 0, 0);
  const clock = new ServerClock({ now: () => deviceMs });
  let asked = 0;
  const server = {
    clockOffset: async () => {
      asked += 1;
      return 3 * 3600; // the server's wall clock runs three hours ahead of this device's UTC
    },
  };
  assert.ok(Number.isNaN(clock.now()), 'unknown before the first probe');
  await clock.probe(server);
  assert.equal(clock.now(), Date.UTC(2026, 4, 10, 15, 0, 0) / 1000);
  deviceMs += 60000;
  await clock.probe(server);
  assert.equal(asked, 1, 'not again within the minute');
  deviceMs += 1;
  await clock.probe(server);
  assert.equal(asked, 2);

  // Now 15:01 on the server's 10 May.
  const at = (day, hour, minute) => Date.UTC(2026, 4, day, hour, minute) / 1000;
  for (const [when, shown] of [
    [at(10, 9, 5), '09:05'],
    [at(10, 0, 0), '00:00'],
    [at(9, 23, 59), '09.05 23:59'],
    [at(11, 0, 1), '11.05 00:01'],
    [Date.UTC(2025, 11, 31, 7, 30) / 1000, '31.12 07:30'],
  ]) {
    assert.equal(clock.format(when), shown, shown);
  }
});

test('an offset that could not be asked for is asked for again at once', async () => {
  const clock = new ServerClock({ now: () => 1000 });
  let fail = true;
  const server = {
    clockOffset: async () => {
      if (fail) throw new Error('unreachable');
      return 5;
    },
  };
  await assert.rejects(clock.probe(server));
  fail = false;
  await clock.probe(server);
  assert.equal(clock.now(), 6);
});

// A conversation in view with `messages` from the contact; every markRead waits for the test.
function readMarks() {
  const page = { open: 'anna', visible: true, newest: { anna: null, vera: null } };
  const requests = [];
  const marks = new ReadMarks({
    openUid: () => page.open,
    visible: () => page.visible,
    newestFrom: (uid) => page.newest[uid],
    markRead: (uid, id) => {
      const request = deferred();
      requests.push({ uid, id, ...request });
      return request.promise;
    },
  });
  return { page, requests, marks };
}

test('the read mark: once per message, only when seen, one request at a time, the newest wins', async () => {
  const { page, requests, marks } = readMarks();
  marks.send();
  assert.equal(requests.length, 0, 'nothing from the contact yet');
  page.newest.anna = { id: 'm1' };
  page.visible = false;
  marks.send();
  assert.equal(requests.length, 0, 'the page is hidden');
  page.visible = true;
  const first = marks.send();
  marks.send();
  assert.deepEqual(
    requests.map((r) => [r.uid, r.id]),
    [['anna', 'm1']],
    'one request on its way',
  );

  // Two more arrive while it is on its way: only the newest is marked after it.
  page.newest.anna = { id: 'm2' };
  marks.send();
  page.newest.anna = { id: 'm3' };
  requests[0].resolve();
  await first;
  await settle();
  assert.deepEqual(
    requests.map((r) => r.id),
    ['m1', 'm3'],
  );
  requests[1].resolve();
  await settle();
  marks.send();
  assert.equal(requests.length, 2, 'm3 is marked already');

  // Another conversation has its own newest mark.
  page.open = 'vera';
  page.newest.vera = { id: 'v1' };
  marks.send();
  assert.deepEqual(requests.at(-1).uid, 'vera');
});

test('a read mark that failed is sent again by the next call', async () => {
  const { page, requests, marks } = readMarks();
  page.newest.anna = { id: 'm1' };
  const request = marks.send();
  requests[0].reject(new Error('offline'));
  await request;
  marks.send();
  assert.deepEqual(
    requests.map((r) => r.id),
    ['m1', 'm1'],
  );
});

// A conversation whose oldest held message is at `oldestWhen`; each fetch waits for the test.
function olderHistory({ pageSize = 3, oldestWhen = 500 } = {}) {
  const log = { fetches: [], merged: [], loaded: [], failed: [] };
  let oldest = oldestWhen === null ? null : { when: oldestWhen };
  const held = new Set();
  const older = new OlderHistory({
    pageSize,
    oldest: () => oldest,
    fetch: (uid, before) => {
      const request = deferred();
      log.fetches.push({ uid, before, ...request });
      return request.promise;
    },
    merge: (uid, messages) => {
      const fresh = messages.filter((m) => !held.has(m.id));
      for (const m of fresh) held.add(m.id);
      log.merged.push(fresh.map((m) => m.id));
      if (fresh.length) oldest = { when: Math.min(...fresh.map((m) => m.when)) };
      return fresh.length;
    },
    loaded: (uid) => log.loaded.push(uid),
    failed: (error) => log.failed.push(error.message),
  });
  return { older, log };
}

const page = (...whens) => ({ data: whens.map((when) => ({ id: `m${when}`, when })) });

test('older history: one request at a time, from one second past the oldest held, until it ends', async () => {
  const { older, log } = olderHistory();
  const loading = older.load('anna');
  older.load('anna');
  assert.equal(log.fetches.length, 1, 'one request on its way');
  assert.equal(log.fetches[0].before, 501);
  log.fetches[0].resolve(page(400, 450, 500));
  await loading;
  assert.deepEqual(log.loaded, ['anna']);

  // The next page overlaps at the boundary second and is a full page: there may be more.
  const next = older.load('anna');
  assert.equal(log.fetches[1].before, 401);
  log.fetches[1].resolve(page(300, 350, 400));
  await next;
  // A short page is the last one.
  const last = older.load('anna');
  log.fetches[2].resolve(page(250));
  await last;
  await older.load('anna');
  assert.equal(log.fetches.length, 3, 'nothing older is left');
  assert.deepEqual(log.merged, [['m400', 'm450', 'm500'], ['m300', 'm350'], ['m250']]);
});

test('older history ends with a page that brings nothing new, and is retried after a failure', async () => {
  const { older, log } = olderHistory();
  const failing = older.load('anna');
  log.fetches[0].reject(new Error('offline'));
  await failing;
  assert.deepEqual(log.failed, ['offline']);
  // A full page of one second, as a burst of messages may fill: the next request asks for the same.
  const burst = { data: ['a', 'b', 'c'].map((id) => ({ id, when: 500 })) };
  const again = older.load('anna');
  assert.equal(log.fetches.length, 2, 'tried again after the failure');
  log.fetches[1].resolve(burst);
  await again;
  const repeat = older.load('anna');
  assert.equal(log.fetches[2].before, 501);
  log.fetches[2].resolve(burst);
  await repeat;
  assert.deepEqual(log.merged, [['a', 'b', 'c'], []]);
  await older.load('anna');
  assert.equal(log.fetches.length, 3, 'a page of nothing new ends it');
});

test('older history: a page that does not fill the list may ask for the next one as it arrives', async () => {
  const log = { fetches: [] };
  let oldest = { when: 500 };
  const older = new OlderHistory({
    pageSize: 2,
    oldest: () => oldest,
    fetch: (uid, before) => {
      log.fetches.push(before);
      return Promise.resolve(log.fetches.length < 3 ? page(before - 10, before - 20) : page(1));
    },
    merge: (uid, messages) => {
      oldest = { when: Math.min(...messages.map((m) => m.when)) };
      return messages.length;
    },
    // The list is still too short to scroll: ask for more straight away, as the page does.
    loaded: (uid) => older.load(uid),
    failed: (error) => assert.fail(error.message),
  });
  await older.load('anna');
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(log.fetches, [501, 482, 463], 'each page asked for the next until a short one');
});

test('older history: none for an empty conversation or after a short newest page', async () => {
  const empty = olderHistory({ oldestWhen: null });
  await empty.older.load('anna');
  assert.equal(empty.log.fetches.length, 0);

  const { older, log } = olderHistory({ pageSize: 3 });
  older.newest('anna', 2);
  older.newest('vera', 3);
  await older.load('anna');
  assert.equal(log.fetches.length, 0, 'the newest page held it all');
  older.load('vera');
  assert.equal(log.fetches.length, 1, 'a full newest page may have more before it');
});
