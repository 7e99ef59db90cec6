// The call lines of a conversation, built from signalling alone, checked without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { callEntries, formatDuration } from '../../web/calllog.js';
import { MsgType } from '../../web/protocol.js';

const NOW = 5_000_000;
const VIDEO_SDP = 'v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n';
const AUDIO_SDP = 'v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n';

const other = { anna: 'boris', boris: 'anna' };
function signal(msgType, sender, when, fields) {
  return { when, msgType, sender, recipient: other[sender], text: JSON.stringify(fields) };
}

// One call's messages: `steps` are [type, sender, seconds after the offer, extra fields].
function call(callId, caller, start, steps, sdp = VIDEO_SDP) {
  return [
    signal(MsgType.CALL_OFFER, caller, start, { callId, sdp }),
    ...steps.map(([type, sender, after, extra = {}]) =>
      signal(type, sender, start + after, { callId, ...extra }),
    ),
  ];
}

test('each finished call gives one line, as each side sees it', () => {
  const {
    CALL_ANSWER: ANSWER,
    CALL_DECLINE: DECLINE,
    CALL_HANGUP: HANGUP,
    ICE_CANDIDATE,
  } = MsgType;
  const old = NOW - 3600;
  const cases = [
    [
      'answered, 3:41',
      call('c', 'anna', old, [
        [ICE_CANDIDATE, 'anna', 0, { candidate: {} }],
        [ANSWER, 'boris', 4, { sdp: VIDEO_SDP }],
        [HANGUP, 'boris', 4 + 221],
      ]),
      ['Исходящий звонок, 3:41', false],
      ['Входящий звонок, 3:41', false],
    ],
    [
      'audio-only, answered',
      call(
        'c',
        'anna',
        old,
        [
          [ANSWER, 'boris', 1],
          [HANGUP, 'anna', 11],
        ],
        AUDIO_SDP,
      ),
      ['Исходящий аудиозвонок, 0:10', false],
      ['Входящий аудиозвонок, 0:10', false],
    ],
    [
      'cancelled by the caller',
      call('c', 'anna', old, [[HANGUP, 'anna', 45]]),
      ['Исходящий звонок, нет ответа', false],
      ['Пропущенный звонок', true],
    ],
    [
      'declined',
      call('c', 'anna', old, [[DECLINE, 'boris', 3, { reason: 'declined' }]]),
      ['Исходящий звонок, отклонён', false],
      ['Отклонённый звонок', false],
    ],
    [
      'busy',
      call('c', 'anna', old, [[DECLINE, 'boris', 0, { reason: 'busy' }]]),
      ['Исходящий звонок, занято', false],
      ['Пропущенный звонок', true],
    ],
    [
      'the callee closed the page while it rang',
      call('c', 'anna', old, [[DECLINE, 'boris', 5]]),
      ['Исходящий звонок, нет ответа', false],
      ['Пропущенный звонок', true],
    ],
    [
      'an old offer and nothing else',
      call('c', 'anna', old, []),
      ['Исходящий звонок, нет ответа', false],
      ['Пропущенный звонок', true],
    ],
    [
      'answered, never hung up',
      call('c', 'anna', old, [[ANSWER, 'boris', 2]]),
      ['Исходящий звонок', false],
      ['Входящий звонок', false],
    ],
  ];
  for (const [name, messages, caller, callee] of cases) {
    for (const [me, expected] of [
      ['anna', caller],
      ['boris', callee],
    ]) {
      const entries = callEntries(messages, me, NOW);
      assert.deepEqual(
        entries.map((e) => [e.text, e.missed]),
        [expected],
        `${name}, as ${me}`,
      );
      assert.equal(entries[0].when, old, `${name}: the line stands at the offer's time`);
    }
  }
});

test('calls still ringing, the call going on and messages without an offer give no line', () => {
  const messages = [
    ...call('ringing', 'anna', NOW - 5, []),
    ...call('going-on', 'boris', NOW - 600, [[MsgType.CALL_ANSWER, 'anna', 2]]),
    signal(MsgType.CALL_HANGUP, 'anna', NOW - 700, { callId: 'offer-not-held' }),
    { when: NOW, msgType: MsgType.TEXT, sender: 'anna', recipient: 'boris', text: 'привет' },
    ...call('older', 'boris', NOW - 9000, [[MsgType.CALL_HANGUP, 'boris', 30]]),
  ];
  assert.deepEqual(
    callEntries(messages, 'anna', NOW, 'going-on').map((e) => [e.callId, e.text]),
    [['older', 'Пропущенный звонок']],
  );
  // Duplicates (the same message from the history and from /newmessages) change nothing.
  assert.deepEqual(
    callEntries([...messages, ...messages], 'anna', NOW, 'going-on').map((e) => e.callId),
    ['older'],
  );
});

test('durations read as minutes and seconds', () => {
  assert.deepEqual([0, 9, 61, 221, 3600].map(formatDuration), [
    '0:00',
    '0:09',
    '1:01',
    '3:41',
    '60:00',
  ]);
});
