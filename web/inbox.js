// Where the messages that reach the page go: from the poll for new messages, from a conversation's
// history and from this page's own sends. Each message is taken once (by its identifier: the poll
// and the history overlap), then handed on by its type. No DOM here: the tests run it under Node.
import { MsgType, isSignal } from './protocol.js';

// How a message of one's own stands, in the order it moves: never back.
const STATES = ['sent', 'delivered', 'read'];

// The later of two states (either may be undefined).
export function laterState(a, b) {
  return STATES.indexOf(b) > STATES.indexOf(a) ? b : a;
}

// How many identifiers are remembered: far more than a conversation's history page, so the
// overlap of a poll with a history is always caught, while memory stays bounded.
const SEEN_KEPT = 20000;

export class Inbox {
  #me;
  #on;
  #seen = new Set();
  #states = new Map(); // id -> the latest state heard, for marks that come before their message

  // me: () -> this user's uid. on: {
  //   text(peer, msg, {own}): a text, in the conversation with `peer`;
  //   signal(peer, msg, {own}): two-person call signalling;
  //   file(msg), groupCall(msg): transfer and group-call signalling;
  //   state(id, state): a mark of one's own message changed.
  // } `own`: sent by this user from another device.
  constructor({ me, on }) {
    this.#me = me;
    this.#on = on;
  }

  // The body of a poll: its messages, oldest first, then the receipts.
  fromPoll(reply) {
    for (const msg of reply.data) if (this.#fresh(msg)) this.#route(msg);
    for (const { id, state } of reply.receipts ?? []) this.#mark(id, state);
  }

  // A page of history: returns the messages this page did not hold yet, in the history's order.
  // They are not news and are not handed on: the page puts the page of history in its conversation
  // at once, and its controllers look at the whole of it together.
  fromHistory(messages) {
    return messages.filter((msg) => this.#fresh(msg));
  }

  // A message this page has just sent ({id, ...}); later copies of it are dropped.
  sent(msg) {
    this.#remember(msg.id);
    msg.state = laterState('sent', this.#states.get(msg.id));
    return msg;
  }

  // The state to show for message `id` at least (a receipt may come before the message).
  stateOf(id) {
    return this.#states.get(id);
  }

  #remember(id) {
    if (id === undefined) return true;
    if (this.#seen.has(id)) return false;
    this.#seen.add(id);
    if (this.#seen.size > SEEN_KEPT) this.#seen.delete(this.#seen.values().next().value);
    return true;
  }

  #mark(id, state) {
    const was = this.#states.get(id);
    const now = laterState(was, state);
    if (now === was) return;
    this.#states.set(id, now);
    if (this.#states.size > SEEN_KEPT) this.#states.delete(this.#states.keys().next().value);
    this.#on.state(id, now);
  }

  // Whether `msg` is new to this page; a known one of one's own may bring a later mark.
  #fresh(msg) {
    const own = msg.sender === this.#me();
    if (!this.#remember(msg.id)) {
      if (own && msg.state) this.#mark(msg.id, msg.state);
      return false;
    }
    if (own && msg.state) {
      msg.state = laterState(msg.state, this.#states.get(msg.id));
      this.#states.set(msg.id, msg.state);
    }
    return true;
  }

  #route(msg) {
    const own = msg.sender === this.#me();
    const peer = own ? msg.recipient : msg.sender;
    if (msg.msgType === MsgType.TEXT) this.#on.text(peer, msg, { own });
    else if (isSignal(msg)) this.#on.signal(peer, msg, { own });
    else if (msg.msgType === MsgType.FILE) {
      // A transfer runs between two devices: one's own offers from elsewhere are not for this one.
      if (!own) this.#on.file(msg);
    } else if (msg.msgType === MsgType.GROUP_CALL) this.#on.groupCall(msg);
  }
}
