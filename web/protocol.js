// What the pages and the server agree on beyond the routes themselves: the message types that travel
// through POST /chat, the form of their payloads, and the few names the pages share. The prose
// version of this file is docs/PROTOCOL.md; change both together.

// "msgType" of a message. The server accepts 0 to 9 and stores them without looking inside.
export const MsgType = Object.freeze({
  TEXT: 0, // msgData: the text as typed
  CALL_OFFER: 1, // caller -> callee, rings: {callId, sdp}
  CALL_ANSWER: 2, // callee -> caller, accepted: {callId, sdp}
  CALL_DECLINE: 3, // callee -> caller, refused: {callId, reason: "declined" | "busy"}
  CALL_HANGUP: 4, // either side, ends or cancels the call: {callId}
  ICE_CANDIDATE: 5, // either side, a candidate found after its SDP was sent: {callId, candidate}
  CALL_UPDATE: 6, // either side, a change to a running call: {callId, kind, ...} (CallUpdate)
  FILE: 7, // file transfer signalling, either side: {kind, id, ...} (see FileKind)
  GROUP_CALL: 8, // a group call, between two of its participants: {kind, callId, ...} (GroupKind)
  // 9 is reserved; a page ignores types it does not know.
});

// "kind" of a CALL_UPDATE. A page ignores kinds it does not know.
export const CallUpdate = Object.freeze({
  RESTART_OFFER: 'ice-restart', // caller -> callee: {sdp}, an offer with fresh ICE credentials
  RESTART_ANSWER: 'ice-restart-answer', // callee -> caller: {sdp}
});

// The caller gives up after this many seconds without an answer and sends CALL_HANGUP.
export const RING_TIMEOUT_S = 45;

// An offer older than this (by the server's clock) never rings: it comes from a call that ended
// while this user was away, or from the history of the conversation.
export const OFFER_MAX_AGE_S = 60;

// The "kind" of a FILE message. The file itself never passes through the server: it flows over a
// WebRTC data channel between the two browsers, which these messages set up.
export const FileKind = Object.freeze({
  OFFER: 'offer', // sender -> recipient: {id, files: [{name, size, type, preview?}]}
  ACCEPT: 'accept', // recipient -> sender: {id, sdp}, the recipient's offer SDP
  ANSWER: 'answer', // sender -> recipient: {id, sdp}
  ICE: 'ice', // either side, a candidate found after its SDP was sent: {id, candidate}
  DECLINE: 'decline', // recipient -> sender: {id}
  CANCEL: 'cancel', // either side: {id, reason?: "expired" | "failed"}
});

// A file offer can be accepted for this many seconds (by the server's clock); then the sender gives up
// and a recipient who comes back later sees that the offer expired.
export const FILE_OFFER_TTL_S = 600;

// "kind" of a GROUP_CALL message. "sid" names one participant's stay in the call (a new one after
// every reload or rejoin), "to" the stay it is meant for; "members" lists the UIDs the sender is in
// the call with, so that a newcomer learns of everyone.
export const GroupKind = Object.freeze({
  INVITE: 'invite', // rings: {callId, members, from?}; from: the two-person call it replaces
  DECLINE: 'decline', // invitee -> inviter: {callId, reason: "declined" | "busy"}
  CANCEL: 'cancel', // inviter -> invitee, the inviter left before the answer: {callId}
  JOIN: 'join', // "I am in the call": {callId, sid, members}; the other side offers
  OFFER: 'offer', // {callId, sid, to (null on first contact), sdp, members}
  ANSWER: 'answer', // {callId, sid, to, sdp, members}
  ICE: 'ice', // {callId, sid, to, candidate}
  LEAVE: 'leave', // {callId, sid, away}: away is true when a page closes or reloads
  FULL: 'full', // refusal of a join that would make the call too big: {callId}
  MEMBERS: 'members', // "someone new is in the call with me": {callId, sid, to, members}
});

// sessionStorage key: set by the login page just before it posts the form, cleared by whichever page
// loads next. The server answers a failed login with the login page again and no reason, so the
// mark is how the login page knows that it is being shown after an attempt.
export const LOGIN_ATTEMPT_KEY = 'tilara.loginAttempt';

// A "contact" for GET /history that can never match a message: the server keeps at most 32 bytes of
// a user ID and compares them with the whole parameter, so a longer text matches nothing, and the
// reply's "lastTimestamp" is then the server's current time.
export const CLOCK_PROBE_CONTACT = 'clock-probe-' + '0'.repeat(32);

export function isSignal(msg) {
  return msg.msgType >= MsgType.CALL_OFFER && msg.msgType <= MsgType.CALL_UPDATE;
}

export function encodeSignal(payload) {
  return JSON.stringify(payload);
}

// The payload of a signalling message, or null when it is not one this page can use.
export function decodeSignal(msg) {
  if (!isSignal(msg)) return null;
  try {
    const payload = JSON.parse(msg.text);
    if (payload && typeof payload === 'object' && typeof payload.callId === 'string')
      return payload;
  } catch {
    // Not JSON: a foreign or damaged message, ignored like an unknown type.
  }
  return null;
}

// The payload of a GROUP_CALL message, or null when it is not one this page can use.
export function decodeGroupSignal(msg) {
  if (msg.msgType !== MsgType.GROUP_CALL) return null;
  try {
    const payload = JSON.parse(msg.text);
    const known = Object.values(GroupKind).includes(payload?.kind);
    if (known && typeof payload.callId === 'string') return payload;
  } catch {
    // Not JSON: ignored like an unknown type.
  }
  return null;
}

// serverNow is in the server's units (local wall-clock seconds), the same as a message's "when".
export function isFreshOffer(msg, serverNow) {
  return msg.msgType === MsgType.CALL_OFFER && serverNow - msg.when <= OFFER_MAX_AGE_S;
}

// Among messages of one conversation in the order of sending: the last offer that `from` sent, if it is
// fresh and nothing later belongs to the same call (an answer, decline or hang-up would mean the call
// is settled). Used for offers that the history of a conversation shows before /newmessages does.
export function pendingOfferIn(messages, from, serverNow) {
  for (let i = messages.length - 1; i >= 0; i--) {
    const msg = messages[i];
    if (msg.msgType !== MsgType.CALL_OFFER || msg.sender !== from) continue;
    const offer = decodeSignal(msg);
    if (!offer || !isFreshOffer(msg, serverNow)) return null;
    const settled = messages
      .slice(i + 1)
      .some((later) => decodeSignal(later)?.callId === offer.callId);
    return settled ? null : msg;
  }
  return null;
}

// The payload of a FILE message, or null when it is not one this page can use.
export function decodeFileSignal(msg) {
  if (msg.msgType !== MsgType.FILE) return null;
  try {
    const payload = JSON.parse(msg.text);
    if (
      payload &&
      typeof payload === 'object' &&
      typeof payload.id === 'string' &&
      Object.values(FileKind).includes(payload.kind)
    ) {
      return payload;
    }
  } catch {
    // Not JSON: ignored like an unknown type.
  }
  return null;
}

export function isFreshFileOffer(msg, serverNow) {
  return serverNow - msg.when <= FILE_OFFER_TTL_S;
}

// The offers from `from` among messages of one conversation (oldest first) that can still be
// accepted: fresh, and followed by no other FILE message of the same transfer. Used for offers that
// the history of a conversation shows before /newmessages does.
export function pendingFileOffersIn(messages, from, serverNow) {
  const signals = messages.map((msg) => [msg, decodeFileSignal(msg)]).filter(([, s]) => s);
  return signals
    .filter(([msg, signal], i) =>
      signal.kind === FileKind.OFFER &&
      msg.sender === from &&
      isFreshFileOffer(msg, serverNow) &&
      !signals.slice(i + 1).some(([, later]) => later.id === signal.id),
    )
    .map(([msg]) => msg);
}
