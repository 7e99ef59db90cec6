// What arrives in a conversation, from the poll, a history or this page's own sends: put in its
// place, and while nobody sees it counted unread, announced, sounded and notified.
import { decodeSignal } from './protocol.js';

export class Arrivals {
  #me; // () -> own UID
  #nameOf; // uid -> display name
  #contacts; // contacts.js Contacts
  #conversations; // conversation.js Conversations
  #readMarks; // readmarks.js ReadMarks
  #alerts; // { announcer, messageSound, systemNotify(title, body, tag, onClick) }
  #open; // uid -> opens that conversation
  #countedMissed = new Set(); // IDs of missed calls already counted as unread (or seen)

  constructor({ me, nameOf, contacts, conversations, readMarks, alerts, open }) {
    this.#me = me;
    this.#nameOf = nameOf;
    this.#contacts = contacts;
    this.#conversations = conversations;
    this.#readMarks = readMarks;
    this.#alerts = alerts;
    this.#open = open;
  }

  // Whether `peer`'s conversation is in view on a page that is seen.
  seen(peer) {
    return peer === this.#conversations.openUid && !document.hidden;
  }

  // A text (or a file's card, in msg.element) of the conversation with `peer`. own: sent by this
  // person from another device; one's own from this page scrolls the list to it.
  text(peer, msg, { own = false } = {}) {
    const mine = msg.sender === this.#me();
    this.#conversations.add(peer, msg, mine && !own ? 'end' : 'follow');
    if (mine) return;
    this.#countUnread(peer, msg);
    if (this.seen(peer)) this.#readMarks.send();
    const body = msg.element ? 'Файл' : msg.text;
    const name = this.#nameOf(peer);
    this.#alerts.announcer.say(`${name}: ${body}`);
    if (document.hidden) this.#alerts.messageSound.play();
    this.#alerts.systemNotify(name, body, `message-${peer}`, () => this.#open(peer));
  }

  // A call message of a conversation, from the poll or sent from here (or from another of this
  // person's devices). A call to this user that has just turned out missed counts as unread like a
  // text.
  signal(peer, msg) {
    const payload = decodeSignal(msg);
    if (!payload) return;
    const entry = this.#conversations.addSignal(peer, msg, payload);
    if (!entry?.missed || this.#countedMissed.has(entry.callId)) return;
    this.#countedMissed.add(entry.callId);
    this.#countUnread(peer, null);
    const name = this.#nameOf(peer);
    this.#alerts.systemNotify('Пропущенный звонок', name, `missed-${peer}`, () => this.#open(peer));
  }

  // Messages of a history page that the page did not hold: into the conversation, without counting
  // as news; its missed calls are not counted again.
  history(uid, fresh) {
    for (const entry of this.#conversations.merge(uid, fresh, decodeSignal)) {
      this.#countedMissed.add(entry.callId);
    }
  }

  // A message from `peer` that nobody has seen yet: counted on the badge and in the title, with
  // «Новые сообщения» before the first of them in the conversation in view.
  #countUnread(peer, msg) {
    if (this.seen(peer)) return;
    if (this.#contacts.addUnread(peer) === 1 && peer === this.#conversations.openUid && msg) {
      this.#conversations.markUnreadFrom(msg);
    }
  }
}
