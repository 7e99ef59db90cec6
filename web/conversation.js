// The conversations: each contact's texts, file cards and call lines in order of time, and the one
// in view as a list on the page. A new message is inserted where its time puts it (at the end, nearly
// always); the list is built whole only when a conversation opens or a page of older history comes,
// never per message, so a flood of messages costs each one a few steps.
import { MsgType } from './protocol.js';
import { callEntries } from './calllog.js';

// Where a line at `when` goes among lines in order of time (`whenOf(i)`, i < count): after every line
// of the same time or earlier. Looks from the end, where new lines belong.
export function insertionIndex(count, whenOf, when) {
  let i = count;
  while (i > 0 && whenOf(i - 1) > when) i -= 1;
  return i;
}

// The words a mark of one's own message shows: text, not a colour or a tick alone.
export const STATE_LABELS = Object.freeze({
  sent: 'Отправлено',
  delivered: 'Доставлено',
  read: 'Прочитано',
});

export const UNREAD_DIVIDER = 'Новые сообщения';

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// One contact's messages, and the calls among them by callId.
class Thread {
  messages = []; // texts and file cards, in order of arrival
  calls = new Map(); // callId -> {messages, entry}
}

export class Conversations {
  #list; // the <ol> of the conversation in view
  #empty; // its "no messages yet" line
  #me;
  #formatTime;
  #serverNow;
  #currentCallId;
  #threads = new Map(); // uid -> Thread
  #byId = new Map(); // id -> one's own message, for its marks
  #open = null; // uid in view
  #rows = []; // the open list's lines in order: {when, node}
  #divider = null; // the row of «Новые сообщения», while shown
  #unreadFrom = null; // the message it stands before

  // me: () -> uid; formatTime(when) -> text; serverNow() -> seconds; currentCallId() -> the
  // two-person call going on, which has no line yet.
  constructor({ list, empty, me, formatTime, serverNow, currentCallId }) {
    this.#list = list;
    this.#empty = empty;
    this.#me = me;
    this.#formatTime = formatTime;
    this.#serverNow = serverNow;
    this.#currentCallId = currentCallId;
  }

  #thread(uid) {
    if (!this.#threads.has(uid)) this.#threads.set(uid, new Thread());
    return this.#threads.get(uid);
  }

  // The oldest message held of the conversation with `uid` (texts and signalling), or undefined.
  oldest(uid) {
    const thread = this.#threads.get(uid);
    if (!thread) return undefined;
    let oldest = thread.messages.find((m) => !m.element);
    for (const call of thread.calls.values()) {
      if (!oldest || call.messages[0].when < oldest.when) oldest = call.messages[0];
    }
    return oldest;
  }

  get openUid() {
    return this.#open;
  }

  // Shows the conversation with `uid`, built whole; `unread` of its newest texts from the contact
  // come after the «Новые сообщения» line.
  open(uid, unread = 0) {
    this.#open = uid;
    this.#unreadFrom = null;
    const messages = this.#thread(uid).messages;
    for (let i = messages.length - 1, left = unread; i >= 0 && left > 0; i -= 1) {
      if (messages[i].sender !== uid || messages[i].msgType !== MsgType.TEXT) continue;
      left -= 1;
      if (left === 0) this.#unreadFrom = messages[i];
    }
    this.#render('end');
  }

  close() {
    this.#open = null;
    this.#rows = [];
    this.#divider = null;
    this.#unreadFrom = null;
    this.#list.replaceChildren();
  }

  // A text or file card ({when, sender, text | element, id?, state?}) in the conversation with
  // `uid`. scroll: as for #render.
  add(uid, msg, scroll = 'follow') {
    const thread = this.#thread(uid);
    thread.messages.push(msg);
    if (msg.id !== undefined && msg.sender === this.#me()) this.#byId.set(msg.id, msg);
    if (uid === this.#open) this.#insert(msg.when, this.#messageItem(msg), scroll);
  }

  // A call signalling message in the conversation with `uid`; returns the call's line
  // ({when, callId, text, missed}) when it has one now, or null.
  addSignal(uid, msg, payload) {
    const thread = this.#thread(uid);
    let call = thread.calls.get(payload.callId);
    if (!call) {
      call = { messages: [], entry: null, row: null };
      thread.calls.set(payload.callId, call);
    }
    call.messages.push(msg);
    this.#updateCall(uid, call);
    return call.entry;
  }

  // Messages of a history page that were not held yet: texts and signalling. Returns the call lines
  // they complete. The conversation in view is built anew once for the whole page.
  merge(uid, messages, decode) {
    const thread = this.#thread(uid);
    const touched = new Set();
    for (const msg of messages) {
      if (msg.msgType === MsgType.TEXT) {
        thread.messages.push(msg);
        if (msg.id !== undefined && msg.sender === this.#me()) this.#byId.set(msg.id, msg);
        continue;
      }
      const payload = decode(msg);
      if (!payload) continue;
      let call = thread.calls.get(payload.callId);
      if (!call) {
        call = { messages: [], entry: null, row: null };
        thread.calls.set(payload.callId, call);
      }
      call.messages.push(msg);
      touched.add(call);
    }
    thread.messages.sort((a, b) => a.when - b.when);
    for (const call of touched) {
      call.messages.sort((a, b) => a.when - b.when);
      call.entry = this.#entryOf(call);
    }
    if (uid === this.#open && messages.length > 0) this.#render('keep');
    return [...touched].map((call) => call.entry).filter(Boolean);
  }

  // The lines of calls in view again: a call that ended here gets its line.
  refreshCalls() {
    const thread = this.#threads.get(this.#open);
    if (!thread) return;
    for (const call of thread.calls.values()) this.#updateCall(this.#open, call);
  }

  // One's own message `id` has moved on to `state`.
  setState(id, state) {
    const msg = this.#byId.get(id);
    if (!msg) return;
    msg.state = state;
    if (msg.mark) this.#showState(msg.mark, state);
  }

  // The newest text from `uid` (the contact) held, for the read mark; undefined when none.
  newestFrom(uid) {
    const messages = this.#threads.get(uid)?.messages ?? [];
    for (let i = messages.length - 1; i >= 0; i -= 1) {
      if (messages[i].sender === uid && messages[i].id !== undefined) return messages[i];
    }
    return undefined;
  }

  // Puts «Новые сообщения» before `msg` (in view) unless the line is there already.
  markUnreadFrom(msg) {
    if (this.#divider || !msg.node) return;
    const at = this.#rows.findIndex((row) => row.node === msg.node);
    if (at === -1) return;
    this.#unreadFrom = msg;
    this.#divider = { when: msg.when, node: this.#dividerItem() };
    this.#rows.splice(at, 0, this.#divider);
    msg.node.before(this.#divider.node);
  }

  // The divider goes once the person writes in the conversation.
  clearUnreadMark() {
    this.#unreadFrom = null;
    if (!this.#divider) return;
    this.#divider.node.remove();
    this.#rows.splice(this.#rows.indexOf(this.#divider), 1);
    this.#divider = null;
  }

  #entryOf(call) {
    return callEntries(call.messages, this.#me(), this.#serverNow(), this.#currentCallId())[0] ?? null;
  }

  #updateCall(uid, call) {
    const entry = this.#entryOf(call);
    const changed = entry?.text !== call.entry?.text || entry?.when !== call.entry?.when;
    call.entry = entry;
    if (uid !== this.#open || !changed) return;
    if (call.row) {
      call.row.node.remove();
      this.#rows.splice(this.#rows.indexOf(call.row), 1);
      call.row = null;
    }
    if (entry) call.row = this.#insert(entry.when, this.#callItem(entry), 'follow');
    else this.#empty.hidden = this.#rows.length > 0;
  }

  #dividerItem() {
    const item = element('li', 'unread-divider', UNREAD_DIVIDER);
    item.setAttribute('role', 'separator');
    return item;
  }

  #messageItem(msg) {
    if (msg.element) {
      msg.node = msg.element; // a file transfer's card
      return msg.element;
    }
    const mine = msg.sender === this.#me();
    const item = element('li', mine ? 'msg out' : 'msg in');
    const meta = element('div', 'meta');
    meta.append(element('time', '', this.#formatTime(msg.when)));
    if (mine && msg.state) {
      msg.mark = element('span', 'delivery');
      this.#showState(msg.mark, msg.state);
      meta.append(msg.mark);
    }
    item.append(element('p', 'text', msg.text), meta);
    msg.node = item;
    return item;
  }

  #showState(mark, state) {
    mark.dataset.state = state;
    mark.textContent = STATE_LABELS[state] ?? '';
  }

  #callItem(entry) {
    const item = element('li', entry.missed ? 'call-line missed' : 'call-line');
    item.append(element('p', 'text', entry.text), element('time', '', this.#formatTime(entry.when)));
    return item;
  }

  #scrolledToEnd() {
    const list = this.#list;
    return list.scrollHeight - list.scrollTop - list.clientHeight < 40;
  }

  // Inserts a line at its time; returns its row.
  #insert(when, node, scroll) {
    const list = this.#list;
    const atEnd = this.#scrolledToEnd();
    const at = insertionIndex(this.#rows.length, (i) => this.#rows[i].when, when);
    const row = { when, node };
    if (at === this.#rows.length) list.append(node);
    else this.#rows[at].node.before(node);
    this.#rows.splice(at, 0, row);
    this.#empty.hidden = true;
    if (scroll === 'end' || (scroll === 'follow' && atEnd)) list.scrollTop = list.scrollHeight;
    return row;
  }

  // scroll: 'end' goes to the newest line, 'follow' only if the user was there already, 'keep'
  // leaves the lines in view where they are (older ones were added above them).
  #render(scroll) {
    const list = this.#list;
    const fromBottom = list.scrollHeight - list.scrollTop;
    const thread = this.#thread(this.#open);
    const rows = thread.messages
      .filter((m) => m.msgType === MsgType.TEXT || m.element)
      .map((m) => ({ when: m.when, node: this.#messageItem(m), msg: m }));
    for (const call of thread.calls.values()) {
      call.row = null;
      call.entry = this.#entryOf(call); // time may have settled a call since its last message
      if (!call.entry) continue;
      call.row = { when: call.entry.when, node: this.#callItem(call.entry) };
      rows.push(call.row);
    }
    rows.sort((a, b) => a.when - b.when);
    this.#divider = null;
    const at = this.#unreadFrom ? rows.findIndex((row) => row.msg === this.#unreadFrom) : -1;
    if (at !== -1) {
      this.#divider = { when: rows[at].when, node: this.#dividerItem() };
      rows.splice(at, 0, this.#divider);
    }
    this.#rows = rows;
    list.replaceChildren(...rows.map((row) => row.node));
    this.#empty.hidden = rows.length > 0;
    if (scroll === 'end') list.scrollTop = list.scrollHeight;
    else list.scrollTop = list.scrollHeight - fromBottom;
  }
}
