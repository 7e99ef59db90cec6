// The group call's messages as they reach the page, from polls and from a conversation's history
// alike: a message too old to matter or seen before is dropped here, once, an invitation that the
// same history already settles does not ring, and each message that counts goes to the part of the
// call that handles it. No page is needed, so this runs under Node.
import { GroupKind, decodeGroupSignal } from '../protocol.js';

// Group messages older than this (server clock) belong to calls that are over.
const SIGNAL_MAX_AGE_S = 60;
const SEEN_MESSAGES_KEPT = 500;

export class GroupSignals {
  #seen = new Set(); // messages already taken: they may come again with a conversation's history

  // The payload of `msg` when it is a group message to handle now, else null.
  take(msg, serverNow) {
    const payload = decodeGroupSignal(msg);
    if (!payload || serverNow - msg.when > SIGNAL_MAX_AGE_S) return null;
    const key = `${msg.when}\u0000${msg.sender}\u0000${msg.text}`;
    if (this.#seen.has(key)) return null;
    this.#seen.add(key);
    if (this.#seen.size > SEEN_MESSAGES_KEPT) this.#seen.delete(this.#seen.values().next().value);
    return payload;
  }
}

// The group messages of a conversation's history that still count: they may not have come through
// the polls (opening a conversation marks them delivered). An invitation there is left out when
// something later in the same history belongs to that call: an answer to it, or its withdrawal.
export function unsettledInHistory(messages) {
  return messages.filter((msg, i) => {
    const payload = decodeGroupSignal(msg);
    if (!payload) return false;
    return !(
      payload.kind === GroupKind.INVITE &&
      messages.slice(i + 1).some((later) => decodeGroupSignal(later)?.callId === payload.callId)
    );
  });
}

// Hands the group message `msg` (its payload decoded) to the one handler of `on` that it is for, or
// to none: `call` is the call of this page (or null), `myUid` this person's UID.
//   otherDevice(notice): this person answered the invitation that rings here on another device;
//   invite(): an invitation; cancelled(): its withdrawal; declined(reason): a refusal of ours;
//   full(): the call we try to join is full; mesh(): a connection message of the call in progress.
export function routeGroupMessage(msg, payload, { myUid, call, on }) {
  if (msg.sender === myUid) {
    // There the invitation that rings here was declined, or accepted (the device then contacts the
    // others).
    if (call?.state !== 'ringing' || call.id !== payload.callId) return;
    if (payload.kind === GroupKind.DECLINE) on.otherDevice('Отклонён на другом устройстве');
    else if (payload.kind !== GroupKind.INVITE) on.otherDevice('Принят на другом устройстве');
    return;
  }
  if (payload.kind === GroupKind.INVITE) {
    on.invite();
    return;
  }
  if (call?.id !== payload.callId) return;
  switch (payload.kind) {
    case GroupKind.CANCEL:
      on.cancelled();
      return;
    case GroupKind.DECLINE:
      on.declined(payload.reason);
      return;
    case GroupKind.FULL:
      if (call.state === 'active' && !call.peers.get(msg.sender)?.connected) on.full();
      return;
  }
  if (call.state !== 'active' || typeof payload.sid !== 'string') return;
  // Sent to an earlier stay of this page (before a reload): the others answer the new one anew.
  if (msg.when < call.since) return;
  on.mesh();
}
