// What reaches the page, checked without a browser: each message taken once whether it comes from
// the poll, a history or this page's own send; routed by type and by whose it is; marks that only
// move forward, also when they come before their message; and where a new line goes by its time.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Inbox, laterState } from '../../web/inbox.js';
import { insertionIndex } from '../../web/conversation.js';
import { MsgType } from '../../web/protocol.js';

function recorder() {
  const seen = [];
  const on = {
    text: (peer, msg, how) => seen.push(['text', peer, msg.id, how.own]),
    signal: (peer, msg, how) => seen.push(['signal', peer, msg.id, how.own]),
    file: (msg) => seen.push(['file', msg.sender, msg.id]),
    groupCall: (msg) => seen.push(['group', msg.sender, msg.id]),
    state: (id, state) => seen.push(['state', id, state]),
  };
  return { seen, inbox: new Inbox({ me: () => 'anna', on }) };
}

const msg = (id, msgType, sender, recipient, state) => ({
  id,
  msgType,
  sender,
  recipient,
  when: 100,
  text: id,
  ...(state ? { state } : {}),
});

test('each message is routed once, by its type and by whose it is', () => {
  const { seen, inbox } = recorder();
  inbox.fromPoll({
    data: [
      msg('t1', MsgType.TEXT, 'boris', 'anna'),
      msg('t2', MsgType.TEXT, 'anna', 'vera', 'sent'), // from anna's other device
      msg('c1', MsgType.CALL_ANSWER, 'anna', 'boris', 'sent'),
      msg('f1', MsgType.FILE, 'boris', 'anna'),
      msg('f2', MsgType.FILE, 'anna', 'boris', 'sent'), // a transfer of the other device: not here
      msg('g1', MsgType.GROUP_CALL, 'vera', 'anna'),
      msg('x1', 9, 'boris', 'anna'), // a type this page does not know
      msg('t1', MsgType.TEXT, 'boris', 'anna'), // the same again
    ],
    receipts: [],
  });
  assert.deepEqual(seen, [
    ['text', 'boris', 't1', false],
    ['text', 'vera', 't2', true],
    ['signal', 'boris', 'c1', true],
    ['file', 'boris', 'f1'],
    ['group', 'vera', 'g1'],
  ]);
  // A history that overlaps: only what was not held, returned and not handed on (the page merges
  // the page of history whole).
  seen.length = 0;
  const fresh = inbox.fromHistory([
    msg('t1', MsgType.TEXT, 'boris', 'anna'),
    msg('t3', MsgType.TEXT, 'boris', 'anna'),
    msg('f3', MsgType.FILE, 'boris', 'anna'),
  ]);
  assert.deepEqual(
    fresh.map((m) => m.id),
    ['t3', 'f3'],
  );
  assert.deepEqual(seen, []);
  // Nor does the poll hand on what the history brought.
  inbox.fromPoll({ data: [msg('t3', MsgType.TEXT, 'boris', 'anna')] });
  assert.deepEqual(seen, []);
  // What this page sent is not taken again when the history brings it.
  inbox.sent(msg('s1', MsgType.TEXT, 'anna', 'boris'));
  assert.deepEqual(inbox.fromHistory([msg('s1', MsgType.TEXT, 'anna', 'boris', 'sent')]), []);
});

test('marks move forward only, and a receipt may come before its message', () => {
  const { seen, inbox } = recorder();
  const receipts = (...pairs) => ({ data: [], receipts: pairs.map(([id, state]) => ({ id, state })) });
  // The recipient read it before this page's send came back with its identifier.
  inbox.fromPoll(receipts(['s1', 'delivered'], ['s1', 'read'], ['s1', 'delivered']));
  assert.deepEqual(seen, [
    ['state', 's1', 'delivered'],
    ['state', 's1', 'read'],
  ]);
  assert.equal(inbox.sent(msg('s1', MsgType.TEXT, 'anna', 'boris')).state, 'read');
  assert.equal(inbox.sent(msg('s2', MsgType.TEXT, 'anna', 'boris')).state, 'sent');
  // A history after a reload says more than the page knew: the mark moves on.
  seen.length = 0;
  inbox.fromHistory([msg('s2', MsgType.TEXT, 'anna', 'boris', 'delivered')]);
  assert.deepEqual(seen, [['state', 's2', 'delivered']]);
  // An own message from another device keeps the mark a receipt gave before it came.
  inbox.fromPoll(receipts(['o1', 'read']));
  seen.length = 0;
  const own = msg('o1', MsgType.TEXT, 'anna', 'boris', 'sent');
  inbox.fromPoll({ data: [own] });
  assert.equal(own.state, 'read');
  for (const [a, b, later] of [
    [undefined, 'sent', 'sent'],
    ['sent', 'delivered', 'delivered'],
    ['read', 'delivered', 'read'],
    ['delivered', undefined, 'delivered'],
  ]) {
    assert.equal(laterState(a, b), later, `${a} then ${b}`);
  }
});

test('a new line goes after every line of its time or earlier', () => {
  const times = [10, 20, 20, 30];
  for (const [when, at] of [
    [40, 4],
    [30, 4],
    [20, 3],
    [25, 3],
    [5, 0],
  ]) {
    assert.equal(insertionIndex(times.length, (i) => times[i], when), at, `at ${when}`);
  }
  assert.equal(insertionIndex(0, () => 0, 7), 0);
});
