// The contact list: who is there and online, and how many of their messages are unread (on each
// contact's badge and in the page's title).

function element(tag, className) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  return el;
}

export class Contacts {
  #list; // the <ul> of contacts
  #none; // "no contacts" line
  #title; // alerts.js TitleFlasher
  #onOpen; // uid -> opens that conversation
  #active = null; // the uid whose conversation is in view
  #byUid = new Map(); // uid -> { uid, displayName, online, unread, item }

  constructor({ list, none, title, onOpen }) {
    this.#list = list;
    this.#none = none;
    this.#title = title;
    this.#onOpen = onOpen;
  }

  get(uid) {
    return this.#byUid.get(uid);
  }

  values() {
    return this.#byUid.values();
  }

  nameOf(uid) {
    return this.#byUid.get(uid)?.displayName || uid;
  }

  // The contact list of a /contacts reply, in its order.
  update(data) {
    const seen = new Set();
    const items = [];
    for (const { uid, displayName, online } of data) {
      seen.add(uid);
      let contact = this.#byUid.get(uid);
      if (!contact) {
        contact = { uid, unread: 0, item: this.#item(uid) };
        this.#byUid.set(uid, contact);
      }
      Object.assign(contact, { displayName, online });
      this.#render(contact);
      items.push(contact.item);
    }
    for (const uid of [...this.#byUid.keys()]) if (!seen.has(uid)) this.#byUid.delete(uid);
    const list = this.#list;
    // Re-ordering moves nodes, which would take the focus away from a contact: only on change.
    if (items.some((item, i) => list.children[i] !== item) || list.children.length !== items.length) {
      list.replaceChildren(...items);
    }
    this.#none.hidden = items.length > 0;
    this.#renderTitle();
  }

  // The contact whose conversation is in view (null: none).
  setActive(uid) {
    this.#active = uid;
    for (const contact of this.#byUid.values()) this.#render(contact);
  }

  // One more unread message from `uid`; returns how many there are now.
  addUnread(uid) {
    const contact = this.#byUid.get(uid);
    if (!contact) return 0;
    contact.unread += 1;
    this.#render(contact);
    this.#renderTitle();
    return contact.unread;
  }

  unreadOf(uid) {
    return this.#byUid.get(uid)?.unread ?? 0;
  }

  // Seen: no unread messages from `uid` any more.
  clearUnread(uid) {
    const contact = this.#byUid.get(uid);
    if (!contact || contact.unread === 0) return;
    contact.unread = 0;
    this.#render(contact);
    this.#renderTitle();
  }

  #item(uid) {
    const button = element('button', 'contact');
    button.type = 'button';
    button.dataset.uid = uid;
    button.append(
      element('span', 'avatar'),
      element('span', 'name'),
      element('span', 'state'),
      element('span', 'badge'),
    );
    button.addEventListener('click', () => this.#onOpen(uid));
    const item = element('li');
    item.append(button);
    return item;
  }

  #render(contact) {
    const button = contact.item.firstChild;
    button.classList.toggle('online', contact.online);
    button.classList.toggle('active', contact.uid === this.#active);
    const initial = /[\p{L}\p{N}]/u.exec(contact.displayName)?.[0] ?? '?';
    button.querySelector('.avatar').textContent = initial.toUpperCase();
    button.querySelector('.name').textContent = contact.displayName;
    button.querySelector('.state').textContent = contact.online ? 'в сети' : 'не в сети';
    const badge = button.querySelector('.badge');
    badge.textContent = String(contact.unread);
    badge.hidden = contact.unread === 0;
    badge.title = `Непрочитанных: ${contact.unread}`;
  }

  #renderTitle() {
    let unread = 0;
    for (const contact of this.#byUid.values()) unread += contact.unread;
    this.#title.base = unread > 0 ? `(${unread}) Тилара` : 'Тилара';
  }
}
