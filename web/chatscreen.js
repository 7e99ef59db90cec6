// The conversation screen: opening and closing a conversation, its header with the contact's state
// and the call buttons, its history (the newest page on opening, older pages as the user scrolls
// up) and the read mark once the page is seen.
import { OlderHistory } from './olderhistory.js';
import { HISTORY_PAGE, SessionGone } from './server.js';

const $ = (id) => document.getElementById(id);

export class ChatScreen {
  #server; // server.js Server
  #contacts; // contacts.js Contacts
  #conversations; // conversation.js Conversations
  #inbox; // inbox.js Inbox
  #arrivals; // arrivals.js Arrivals
  #readMarks; // readmarks.js ReadMarks
  #back; // backnav.js BackNavigation
  #notify; // text -> shows a short notice
  #callsBusy; // () -> whether a call of any kind holds the page
  #onHistory; // (messages, uid): the newest page of a conversation, for the calls and transfers
  #older;

  constructor(deps) {
    this.#server = deps.server;
    this.#contacts = deps.contacts;
    this.#conversations = deps.conversations;
    this.#inbox = deps.inbox;
    this.#arrivals = deps.arrivals;
    this.#readMarks = deps.readMarks;
    this.#back = deps.back;
    this.#notify = deps.notify;
    this.#callsBusy = deps.callsBusy;
    this.#onHistory = deps.onHistory;
    this.#older = new OlderHistory({
      pageSize: HISTORY_PAGE,
      oldest: (uid) => this.#conversations.oldest(uid),
      fetch: (uid, before) => this.#server.history(uid, before),
      merge: (uid, messages) => this.#merge(uid, messages),
      loaded: (uid) => {
        if (this.#conversations.openUid === uid) this.#fill(uid);
      },
      failed: (error) => this.#failed(error),
    });
    $('back').addEventListener('click', () => this.close());
    $('messages').addEventListener('scroll', () => {
      const uid = this.#conversations.openUid;
      if (uid && $('messages').scrollTop < 40) this.#older.load(uid);
    });
    // The conversation in view was read once the page is seen again.
    document.addEventListener('visibilitychange', () => {
      const uid = this.#conversations.openUid;
      if (document.hidden || !uid) return;
      this.#contacts.clearUnread(uid);
      this.#readMarks.send();
    });
  }

  async open(uid) {
    if (!this.#contacts.get(uid)) return;
    this.#back.push('conversation');
    const unread = this.#contacts.unreadOf(uid);
    this.#conversations.open(uid, unread);
    this.#contacts.clearUnread(uid);
    this.#contacts.setActive(uid);
    document.body.classList.add('show-chat');
    $('placeholder').hidden = true;
    $('conversation').hidden = false;
    this.renderPeer();
    // On a phone the focus would pop up the keyboard over the conversation the user wants to read.
    if (matchMedia('(pointer: fine)').matches) $('text').focus();
    try {
      const reply = await this.#server.history(uid);
      this.#merge(uid, reply.data);
      this.#older.newest(uid, reply.data.length);
      this.#fill(uid);
      this.#readMarks.send();
      this.#onHistory(reply.data, uid);
    } catch (error) {
      this.#failed(error);
    }
  }

  close() {
    if (this.#back.back('conversation')) return; // the popstate that follows closes it
    this.#conversations.close();
    this.#contacts.setActive(null);
    document.body.classList.remove('show-chat');
    $('conversation').hidden = true;
    $('placeholder').hidden = false;
  }

  // The open conversation's header: the contact's name and state, and whether a call can start.
  renderPeer() {
    const contact = this.#contacts.get(this.#conversations.openUid);
    if (!contact) return;
    $('peerName').textContent = contact.displayName;
    $('peerState').textContent = contact.online ? 'в сети' : 'не в сети';
    for (const id of ['callButton', 'audioCallButton']) {
      $(id).disabled = !contact.online || this.#callsBusy();
    }
    $('callButton').title = contact.online ? 'Видеозвонок' : 'Пользователь не в сети';
  }

  // A page of history: what was not held yet goes into the conversation. Returns how much that was.
  #merge(uid, messages) {
    const fresh = this.#inbox.fromHistory(messages);
    this.#arrivals.history(uid, fresh);
    return fresh.length;
  }

  // Older history until the list can scroll (and so be scrolled up for more).
  #fill(uid) {
    const list = $('messages');
    if (this.#conversations.openUid === uid && list.scrollHeight <= list.clientHeight + 40) {
      this.#older.load(uid);
    }
  }

  #failed(error) {
    if (!(error instanceof SessionGone)) this.#notify('Не удалось загрузить историю сообщений');
  }
}
