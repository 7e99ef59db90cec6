// The group call's messages as they reach the page, from polls and from a conversation's history
// alike: a message too old to matter or seen before is dropped here, once, and an invitation that
// the same history already settles does not ring. No page is needed, so this runs under Node.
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
