// The rules of web/protocol.js that decide whether a call rings, checked without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  CLOCK_PROBE_CONTACT,
  FILE_OFFER_TTL_S,
  MsgType,
  OFFER_MAX_AGE_S,
  decodeFileSignal,
  decodeSignal,
  isSignal,
  pendingFileOffersIn,
  pendingOfferIn,
} from '../../web/protocol.js';

const NOW = 2_000_000;

function msg(msgType, payload, { when = NOW, sender = 'anna', recipient = 'boris' } = {}) {
  const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
  return { when, text, msgType, sender, recipient };
}

test('decodeSignal takes only signalling types with a JSON object that names its call', () => {
  const cases = [
    ['offer', msg(MsgType.CALL_OFFER, { callId: 'c1', sdp: 'v=0' }), { callId: 'c1', sdp: 'v=0' }],
    [
      'candidate',
      msg(MsgType.ICE_CANDIDATE, { callId: 'c1', candidate: {} }),
      { callId: 'c1', candidate: {} },
    ],
    ['text that looks like a signal', msg(MsgType.TEXT, { callId: 'c1' }), null],
    [
      'call update',
      msg(MsgType.CALL_UPDATE, { callId: 'c1', kind: 'ice-restart', sdp: 'v=0' }),
      { callId: 'c1', kind: 'ice-restart', sdp: 'v=0' },
    ],
    ['reserved type', msg(7, { callId: 'c1' }), null],
    ['not JSON', msg(MsgType.CALL_HANGUP, '{callId: c1'), null],
    ['no call ID', msg(MsgType.CALL_HANGUP, { sdp: 'v=0' }), null],
    ['numeric call ID', msg(MsgType.CALL_HANGUP, { callId: 7 }), null],
    ['JSON null', msg(MsgType.CALL_HANGUP, 'null'), null],
  ];
  for (const [name, message, expected] of cases) {
    assert.deepEqual(decodeSignal(message), expected, name);
  }
  assert.deepEqual(
    [0, 1, 5, 6, 7, 9].map((type) => isSignal({ msgType: type })),
    [false, true, true, true, false, false],
  );
});

test('pendingOfferIn finds only a fresh, unsettled offer from the other side', () => {
  const offer = (callId, when = NOW - 5, sender = 'anna') =>
    msg(
      MsgType.CALL_OFFER,
      { callId, sdp: 'v=0' },
      { when, sender, recipient: sender === 'anna' ? 'boris' : 'anna' },
    );
  const fresh = offer('c1');
  const cases = [
    ['nothing but text', [msg(MsgType.TEXT, 'hi')], null],
    ['a fresh offer', [msg(MsgType.TEXT, 'hi'), fresh], fresh],
    ['a fresh offer followed by text', [fresh, msg(MsgType.TEXT, 'hi')], fresh],
    ['exactly at the age limit', [offer('c2', NOW - OFFER_MAX_AGE_S)], 'c2'],
    ['one second too old', [offer('c3', NOW - OFFER_MAX_AGE_S - 1)], null],
    [
      'answered',
      [fresh, msg(MsgType.CALL_ANSWER, { callId: 'c1', sdp: 'x' }, { sender: 'boris' })],
      null,
    ],
    ['declined', [fresh, msg(MsgType.CALL_DECLINE, { callId: 'c1' }, { sender: 'boris' })], null],
    ['cancelled', [fresh, msg(MsgType.CALL_HANGUP, { callId: 'c1' })], null],
    ['another call ended', [fresh, msg(MsgType.CALL_HANGUP, { callId: 'c0' })], fresh],
    ['own offer', [offer('c4', NOW - 5, 'boris')], null],
    // Only the newest offer counts: an older unsettled one belongs to a call that was replaced.
    [
      'an older offer behind a settled one',
      [offer('c5', NOW - 20), offer('c6', NOW - 10), msg(MsgType.CALL_HANGUP, { callId: 'c6' })],
      null,
    ],
  ];
  for (const [name, messages, expected] of cases) {
    const found = pendingOfferIn(messages, 'anna', NOW);
    if (typeof expected === 'string') assert.equal(decodeSignal(found)?.callId, expected, name);
    else assert.equal(found, expected, name);
  }
});

test('pendingOfferIn never rings when the server clock is unknown', () => {
  assert.equal(pendingOfferIn([msg(MsgType.CALL_OFFER, { callId: 'c1' })], 'anna', NaN), null);
});

test('the clock probe contact can never match a stored user ID', () => {
  // The server keeps at most 32 bytes of an ID and compares them with the whole parameter.
  assert.ok(new TextEncoder().encode(CLOCK_PROBE_CONTACT).length > 32);
});

test('decodeFileSignal takes only FILE messages with a known kind and a string ID', () => {
  const cases = [
    ['offer', msg(MsgType.FILE, { kind: 'offer', id: 't1', files: [] }), 't1'],
    ['cancel', msg(MsgType.FILE, { kind: 'cancel', id: 't1', reason: 'expired' }), 't1'],
    ['unknown kind', msg(MsgType.FILE, { kind: 'upload', id: 't1' }), null],
    ['no kind', msg(MsgType.FILE, { id: 't1' }), null],
    ['numeric ID', msg(MsgType.FILE, { kind: 'offer', id: 1 }), null],
    ['not JSON', msg(MsgType.FILE, '{kind: offer'), null],
    ['a call type', msg(MsgType.CALL_OFFER, { kind: 'offer', id: 't1' }), null],
    ['text', msg(MsgType.TEXT, { kind: 'offer', id: 't1' }), null],
  ];
  for (const [name, message, expected] of cases) {
    assert.equal(decodeFileSignal(message)?.id ?? null, expected, name);
  }
  assert.equal(isSignal({ msgType: MsgType.FILE }), false, 'file signalling is not call signalling');
});

test('pendingFileOffersIn keeps fresh offers from the other side that nothing settled', () => {
  const file = (kind, id, { when = NOW - 5, sender = 'anna' } = {}) =>
    msg(MsgType.FILE, { kind, id }, { when, sender, recipient: sender === 'anna' ? 'boris' : 'anna' });
  const ids = (messages) =>
    pendingFileOffersIn(messages, 'anna', NOW).map((m) => decodeFileSignal(m).id);
  const cases = [
    ['one fresh offer', [file('offer', 't1')], ['t1']],
    ['two, one declined', [file('offer', 't1'), file('offer', 't2'), file('decline', 't1', { sender: 'boris' })], ['t2']],
    ['accepted', [file('offer', 't1'), file('accept', 't1', { sender: 'boris' })], []],
    ['cancelled by the sender', [file('offer', 't1'), file('cancel', 't1')], []],
    ['at the age limit', [file('offer', 't1', { when: NOW - FILE_OFFER_TTL_S })], ['t1']],
    ['one second too old', [file('offer', 't1', { when: NOW - FILE_OFFER_TTL_S - 1 })], []],
    ['own offer', [file('offer', 't1', { sender: 'boris' })], []],
    ['text between', [file('offer', 't1'), msg(MsgType.TEXT, 'hi'), file('cancel', 't0')], ['t1']],
  ];
  for (const [name, messages, expected] of cases) assert.deepEqual(ids(messages), expected, name);
  assert.deepEqual(pendingFileOffersIn([file('offer', 't1')], 'anna', NaN), [], 'unknown clock');
});
