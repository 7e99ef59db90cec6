// The parts of group calls that need no browser: web/group/rules.js, signals.js, farewell.js and
// rejoin.js, and the GROUP_CALL messages of web/protocol.js.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  GROUP_MAX_PARTICIPANTS,
  SPEAKING_LEVEL,
  chooseSpeaker,
  freeSeats,
  gridColumns,
  makesOffer,
  meanLevel,
  refusalFor,
  uidsIn,
  videoLimits,
} from '../../web/group/rules.js';
import { RejoinRecord } from '../../web/group/rejoin.js';
import { farewells } from '../../web/group/farewell.js';
import {
  GroupSignals,
  routeGroupMessage,
  unsettledInHistory,
} from '../../web/group/signals.js';
import { GroupKind, MsgType, decodeGroupSignal } from '../../web/protocol.js';

test('in every pair exactly one side makes the offer', () => {
  const uids = ['anna', 'boris', 'Boris', 'вера', 'user10', 'user9', 'a', 'ab'];
  for (const a of uids) {
    for (const b of uids) {
      if (a === b) continue;
      assert.notEqual(makesOffer(a, b), makesOffer(b, a), `${a} and ${b}`);
    }
  }
});

test('no more than six people: free seats and the refusal', () => {
  assert.equal(GROUP_MAX_PARTICIPANTS, 6);
  const cases = [
    // wanted, in the call (oneself included), still ringing, free seats, refusal
    [5, 1, 0, 5, null],
    [6, 1, 0, 5, 'В групповом звонке может быть не больше 6 человек: можно пригласить ещё 5'],
    [1, 4, 1, 1, null],
    [2, 4, 1, 1, 'В групповом звонке может быть не больше 6 человек: можно пригласить ещё 1'],
    [1, 6, 0, 0, 'В групповом звонке может быть не больше 6 человек: мест больше нет'],
    [1, 5, 1, 0, 'В групповом звонке может быть не больше 6 человек: мест больше нет'],
    [0, 6, 0, 0, null],
  ];
  for (const [wanted, inCall, invited, free, refusal] of cases) {
    const name = `${wanted} more to ${inCall} + ${invited}`;
    assert.equal(freeSeats(inCall, invited), free, name);
    assert.equal(refusalFor(wanted, inCall, invited), refusal, name);
  }
});

test('video per connection shrinks as the call grows, the whole upload stays bounded', () => {
  let previous = null;
  for (let peers = 1; peers < GROUP_MAX_PARTICIPANTS; peers++) {
    const limits = videoLimits(peers);
    assert.ok(limits.maxBitrate * peers <= 2_500_000, `upload with ${peers} peers`);
    assert.ok(limits.maxBitrate >= 300_000, `a usable picture with ${peers} peers`);
    assert.ok(limits.scaleResolutionDownBy >= 1 && limits.maxFramerate >= 15);
    if (previous) {
      assert.ok(limits.maxBitrate <= previous.maxBitrate, `bitrate with ${peers} peers`);
      assert.ok(limits.maxFramerate <= previous.maxFramerate, `frame rate with ${peers} peers`);
      assert.ok(limits.scaleResolutionDownBy >= previous.scaleResolutionDownBy);
    }
    previous = limits;
  }
  assert.ok(videoLimits(5).maxBitrate < videoLimits(1).maxBitrate);
});

test('grid columns for wide and narrow screens', () => {
  const cases = [
    // tiles, wide, narrow
    [1, 1, 1],
    [2, 2, 1],
    [3, 2, 2],
    [4, 2, 2],
    [5, 3, 2],
    [6, 3, 2],
  ];
  for (const [tiles, wide, narrow] of cases) {
    assert.equal(gridColumns(tiles, false), wide, `${tiles} tiles, wide`);
    assert.equal(gridColumns(tiles, true), narrow, `${tiles} tiles, narrow`);
  }
});

test('the speaker is the loudest above the threshold and is held briefly', () => {
  const loud = SPEAKING_LEVEL * 4;
  const quiet = SPEAKING_LEVEL / 2;
  const levels = (entries) => new Map(entries);
  const cases = [
    [
      'nobody speaks',
      levels([
        ['a', quiet],
        ['b', 0],
      ]),
      null,
      1000,
      null,
    ],
    [
      'the loudest',
      levels([
        ['a', loud],
        ['b', loud * 2],
      ]),
      null,
      1000,
      { id: 'b', since: 1000 },
    ],
    [
      'held after a word',
      levels([['a', quiet]]),
      { id: 'a', since: 500 },
      1000,
      { id: 'a', since: 500 },
    ],
    ['released after a pause', levels([['a', quiet]]), { id: 'a', since: 500 }, 2500, null],
    ['gone from the call', levels([['b', quiet]]), { id: 'a', since: 900 }, 1000, null],
    [
      'taken over',
      levels([
        ['a', quiet],
        ['b', loud],
      ]),
      { id: 'a', since: 900 },
      1000,
      { id: 'b', since: 1000 },
    ],
  ];
  for (const [name, current, previous, now, expected] of cases) {
    assert.deepEqual(chooseSpeaker(current, previous, now), expected, name);
  }
});

test('the level between two readings of the audio totals is their root mean square', () => {
  const at = (energy, duration) => ({ energy, duration });
  const cases = [
    // A steady level of 0.5 for 0.3 s adds 0.5² × 0.3 to the energy.
    ['steady', at(1, 10), at(1 + 0.25 * 0.3, 10.3), 0.5],
    // A beep of level 0.4 for 0.1 s within 0.4 s: the mean over the whole time.
    ['short sound', at(0, 0), at(0.16 * 0.1, 0.4), 0.2],
    ['silence', at(2, 5), at(2, 5.3), 0],
    ['no earlier reading', null, at(3, 6), 0],
    ['no audio since', at(2, 5), at(2, 5), 0],
    ['totals that went back (another source)', at(2, 5), at(1, 4), 0],
  ];
  for (const [name, before, after, expected] of cases) {
    assert.ok(Math.abs(meanLevel(before, after) - expected) < 1e-9, name);
  }
  assert.ok(meanLevel(at(0, 0), at(0.16 * 0.1, 0.4)) >= SPEAKING_LEVEL, 'a beep counts as speech');
});

test('decodeGroupSignal takes only GROUP_CALL messages with a known kind and a call ID', () => {
  const msg = (msgType, text) => ({ msgType, text, when: 0, sender: 'anna', recipient: 'boris' });
  const join = { kind: GroupKind.JOIN, callId: 'c1', sid: 's1', members: ['anna'] };
  const cases = [
    ['a join', msg(MsgType.GROUP_CALL, JSON.stringify(join)), join],
    ['unknown kind', msg(MsgType.GROUP_CALL, '{"kind":"dance","callId":"c1"}'), null],
    ['no call ID', msg(MsgType.GROUP_CALL, '{"kind":"join"}'), null],
    ['numeric call ID', msg(MsgType.GROUP_CALL, '{"kind":"join","callId":1}'), null],
    ['not JSON', msg(MsgType.GROUP_CALL, '{kind'), null],
    ['JSON null', msg(MsgType.GROUP_CALL, 'null'), null],
    ['another type', msg(MsgType.CALL_OFFER, JSON.stringify(join)), null],
  ];
  for (const [name, message, expected] of cases) {
    assert.deepEqual(decodeGroupSignal(message), expected, name);
  }
});

test('a member list from a message keeps only non-empty strings', () => {
  for (const [list, expected] of [
    [['anna', 'boris'], ['anna', 'boris']],
    [['anna', '', 7, null, { uid: 'x' }, ['vera'], 'vera'], ['anna', 'vera']],
    ['anna', []],
    [{ 0: 'anna', length: 1 }, []],
    [undefined, []],
  ]) {
    assert.deepEqual(uidsIn(list), expected, JSON.stringify(list));
  }
});

const groupMessage = (when, fields, sender = 'anna') => ({
  msgType: MsgType.GROUP_CALL,
  text: JSON.stringify(fields),
  when,
  sender,
  recipient: 'boris',
});

test('a group message is taken once, while it is recent', () => {
  const signals = new GroupSignals();
  const invite = groupMessage(1000, { kind: GroupKind.INVITE, callId: 'c1', members: ['anna'] });
  assert.deepEqual(signals.take(invite, 1010), JSON.parse(invite.text));
  assert.equal(signals.take({ ...invite }, 1011), null, 'the same message from the history');
  const later = groupMessage(1001, { kind: GroupKind.CANCEL, callId: 'c1' });
  assert.equal(signals.take(later, 1001 + 61), null, 'a minute old');
  assert.notEqual(signals.take(later, 1001 + 60), null);
  assert.equal(signals.take({ ...later, msgType: MsgType.TEXT }, 1001), null, 'not a group message');
});

test('an invitation in a history rings only when nothing later there settles it', () => {
  const invite = (callId, when) => groupMessage(when, { kind: GroupKind.INVITE, callId });
  const cancel = (callId, when) => groupMessage(when, { kind: GroupKind.CANCEL, callId });
  const text = { msgType: MsgType.TEXT, text: 'привет', when: 5, sender: 'anna' };
  const history = [invite('c1', 1), cancel('c1', 2), text, invite('c2', 3), invite('c3', 4)];
  const kept = unsettledInHistory([...history, cancel('c3', 6)]);
  assert.deepEqual(
    kept.map((m) => JSON.parse(m.text)),
    [
      { kind: GroupKind.CANCEL, callId: 'c1' },
      { kind: GroupKind.INVITE, callId: 'c2' },
      { kind: GroupKind.CANCEL, callId: 'c3' },
    ],
  );
});

// Where a group message goes: the name of the handler it reached (with what it was given), or
// 'none'.
function routed(msg, { myUid = 'boris', call = null } = {}) {
  const reached = [];
  const on = Object.fromEntries(
    ['otherDevice', 'invite', 'cancelled', 'declined', 'full', 'mesh'].map((name) => [
      name,
      (...args) => reached.push([name, ...args].join(' ')),
    ]),
  );
  routeGroupMessage(msg, JSON.parse(msg.text), { myUid, call, on });
  assert.ok(reached.length <= 1, `handed to ${reached.length} handlers`);
  return reached[0] ?? 'none';
}

test('a group message goes to the one part of the call it is for, or to none', () => {
  const call = (state, fields = {}) => ({ id: 'c1', state, since: 100, peers: new Map(), ...fields });
  const active = call('active');
  const joined = call('active', { peers: new Map([['vera', { connected: true }]]) });
  const sid = 's1';
  const cases = [
    // [what, message, page's call, expected; sender anna unless said]
    ['an invitation with no call here', { kind: 'invite', callId: 'c2' }, null, 'invite'],
    ['an invitation during a call', { kind: 'invite', callId: 'c2' }, active, 'invite'],
    ['a withdrawal of the ringing call', { kind: 'cancel', callId: 'c1' }, call('ringing'), 'cancelled'],
    ['a withdrawal of another call', { kind: 'cancel', callId: 'c9' }, call('ringing'), 'none'],
    ['a refusal', { kind: 'decline', callId: 'c1', reason: 'busy' }, active, 'declined busy'],
    ['a refusal with no call here', { kind: 'decline', callId: 'c1' }, null, 'none'],
    ['full, before the connection', { kind: 'full', callId: 'c1' }, active, 'full'],
    ['full, from someone connected', { kind: 'full', callId: 'c1', sender: 'vera' }, joined, 'none'],
    ['full, while ringing', { kind: 'full', callId: 'c1' }, call('ringing'), 'none'],
    ['an offer of the call', { kind: 'offer', callId: 'c1', sid }, active, 'mesh'],
    ['an offer without a sid', { kind: 'offer', callId: 'c1' }, active, 'none'],
    ['an offer to an earlier stay', { kind: 'offer', callId: 'c1', sid, when: 99 }, active, 'none'],
    ['an offer while ringing', { kind: 'offer', callId: 'c1', sid }, call('ringing'), 'none'],
    ['an offer while offered to rejoin', { kind: 'join', callId: 'c1', sid }, call('rejoin'), 'none'],
    ['an offer of another call', { kind: 'offer', callId: 'c9', sid }, active, 'none'],
    // This person's own messages, from another device.
    ['declined there', { kind: 'decline', callId: 'c1', sender: 'boris' }, call('ringing'),
      'otherDevice Отклонён на другом устройстве'],
    ['accepted there', { kind: 'join', callId: 'c1', sid, sender: 'boris' }, call('ringing'),
      'otherDevice Принят на другом устройстве'],
    ['own invitation sent there', { kind: 'invite', callId: 'c1', sender: 'boris' }, call('ringing'),
      'none'],
    ['accepted there, not ringing here', { kind: 'join', callId: 'c1', sid, sender: 'boris' }, active,
      'none'],
    ['accepted there, another call', { kind: 'join', callId: 'c9', sid, sender: 'boris' },
      call('ringing'), 'none'],
  ];
  for (const [what, { sender = 'anna', when = 100, ...fields }, pageCall, expected] of cases) {
    assert.equal(routed(groupMessage(when, fields, sender), { call: pageCall }), expected, what);
  }
});

test('leaving tells those in the call, not those already away, and withdraws the invitations', () => {
  const call = {
    sid: 's1',
    peers: new Map([
      ['anna', { uid: 'anna', state: 'connected' }],
      ['vera', { uid: 'vera', state: 'away' }],
      ['gleb', { uid: 'gleb', state: 'connecting' }],
    ]),
    invited: new Map([['dina', {}]]),
  };
  for (const away of [false, true]) {
    assert.deepEqual(farewells(call, away), [
      ['anna', GroupKind.LEAVE, { sid: 's1', away }],
      ['gleb', GroupKind.LEAVE, { sid: 's1', away }],
      ['dina', GroupKind.CANCEL, {}],
    ]);
  }
  assert.deepEqual(farewells({ sid: 's2', peers: new Map(), invited: new Map() }, false), []);
});

test('a reloaded page returns only to a recent, well-formed record of its call', () => {
  const stored = new Map();
  const storage = {
    getItem: (key) => stored.get(key) ?? null,
    setItem: (key, value) => stored.set(key, String(value)),
    removeItem: (key) => stored.delete(key),
  };
  const record = new RejoinRecord(storage);
  assert.equal(record.load(), null, 'nothing saved');
  record.save('c1', ['anna', '', 42, 'vera']);
  assert.deepEqual(record.load(), { id: 'c1', members: ['anna', 'vera'] });
  const [key] = stored.keys();
  for (const damaged of ['{', 'null', '{"id":1,"members":[]}', '{"id":"c1","members":"anna"}']) {
    stored.set(key, damaged);
    assert.equal(record.load(), null, damaged);
  }
  stored.set(key, JSON.stringify({ id: 'c1', members: ['anna'], at: Date.now() - 121000 }));
  assert.equal(record.load(), null, 'two minutes old');
  assert.equal(stored.size, 0, 'an old record is removed');
  stored.set(key, JSON.stringify({ id: 'c1', members: ['anna'] }));
  assert.equal(record.load(), null, 'no time');
  record.save('c1', ['anna']);
  record.forget();
  assert.equal(record.load(), null, 'forgotten');
});
