// The lines a conversation shows for its calls ("Пропущенный звонок", "Исходящий звонок, 3:41"),
// built from the call's signalling messages alone, so they come back after a reload from the
// history like the texts do. No browser objects: the tests run it under Node.
import { MsgType, OFFER_MAX_AGE_S, RING_TIMEOUT_S, decodeSignal } from './protocol.js';

export function formatDuration(seconds) {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${m}:${String(s).padStart(2, '0')}`;
}

// A call that has not ended may still be ringing until then; after it, an offer without an end
// was never answered (the caller's page closed, or the message to end it was lost).
const UNSETTLED_S = Math.max(OFFER_MAX_AGE_S, RING_TIMEOUT_S);

// messages: one conversation's messages of any type (duplicates allowed), me: this user's uid.
// Returns one entry per call whose offer is among them: {when, callId, text, missed}, oldest first.
// `missed` marks a call to `me` that was not answered. Calls still ringing, and the call in
// `exceptCallId` (the one going on), give no line yet.
export function callEntries(messages, me, serverNow, exceptCallId = null) {
  const calls = new Map(); // callId -> {offer, answer, decline, hangup}
  for (const msg of messages) {
    const payload = decodeSignal(msg);
    if (!payload) continue;
    const call = calls.get(payload.callId) ?? {};
    calls.set(payload.callId, call);
    const slot = {
      [MsgType.CALL_OFFER]: 'offer',
      [MsgType.CALL_ANSWER]: 'answer',
      [MsgType.CALL_DECLINE]: 'decline',
      [MsgType.CALL_HANGUP]: 'hangup',
    }[msg.msgType];
    if (slot && !call[slot]) call[slot] = { msg, payload };
  }
  const entries = [];
  for (const [callId, call] of calls) {
    if (!call.offer || callId === exceptCallId) continue;
    const offer = call.offer.msg;
    const outgoing = offer.sender === me;
    const ended = call.decline || call.hangup;
    if (!call.answer && !ended && serverNow - offer.when <= UNSETTLED_S) continue;
    const sdp = String(call.offer.payload.sdp ?? '');
    const audio = /^m=audio /m.test(sdp) && !/^m=video /m.test(sdp);
    const kind = audio ? 'аудиозвонок' : 'звонок';
    let text;
    let missed = false;
    if (call.answer) {
      const what = outgoing ? `Исходящий ${kind}` : `Входящий ${kind}`;
      const end = call.hangup?.msg.when;
      text =
        end === undefined
          ? what
          : `${what}, ${formatDuration(Math.max(0, end - call.answer.msg.when))}`;
    } else if (outgoing) {
      const reason = call.decline?.payload.reason;
      const why = { declined: 'отклонён', busy: 'занято' }[reason] ?? 'нет ответа';
      text = `Исходящий ${kind}, ${why}`;
    } else if (call.decline?.payload.reason === 'declined') {
      text = audio ? 'Отклонённый аудиозвонок' : 'Отклонённый звонок';
    } else {
      text = audio ? 'Пропущенный аудиозвонок' : 'Пропущенный звонок';
      missed = true;
    }
    entries.push({ when: offer.when, callId, text, missed });
  }
  return entries.sort((a, b) => a.when - b.when);
}
