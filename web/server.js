// Talking to the server: the JSON routes, sending a message, and the poll for new messages that
// waits at the server. No DOM here (the page passes in what to do when the session is gone), so the
// logic also runs under Node.
import { CLOCK_PROBE_CONTACT } from './protocol.js';

// The new-messages poll waits at the server until a message comes (or this many seconds pass),
// and the next one starts as soon as it ends. After a failed waiting poll the page polls plainly
// every PLAIN_POLL_EVERY_MS for a while; so it does after a waiting poll that came back at once
// with nothing (a server that stops, or one that does not wait).
export const MESSAGES_WAIT_S = 25;
export const PLAIN_POLL_EVERY_MS = 1000;
const PLAIN_POLLS_AFTER_FAILURE_MS = 60000;
// Messages of every kind per /history request: call signalling takes room beside the texts.
export const HISTORY_PAGE = 50;

export class SessionGone extends Error {}

// The server refused to store a message and says why in Russian; nothing of it was stored.
export class Refused extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

// What the page says when a refusal comes without the server's own words.
const REFUSALS = {
  3: 'Сообщение слишком длинное и не отправлено.',
  4: 'Хранилище сообщений на сервере заполнено, сообщение не отправлено.',
  5: 'Слишком много ваших сообщений ещё не доставлено, сообщение не отправлено.',
  6: 'Слишком много сообщений подряд, сообщение не отправлено. Подождите немного.',
};

export function refusalText(reply) {
  return reply.message || REFUSALS[reply.code] || 'Сообщение не отправлено';
}

// The first line of the /contacts reply carries the current user's name with only its quotation
// marks escaped, so a backslash in the name would not survive JSON.parse; the lines after it are
// proper JSON objects, one contact each.
const CONTACTS_FIRST_LINE =
  /^\{"code": 0, "current": \{"UID": "(.*)", "displayName": "(.*)"\}, "data": \[$/;

export function parseContacts(body) {
  const lines = body.split('\r\n').filter((line) => line !== '');
  const first = CONTACTS_FIRST_LINE.exec(lines[0] ?? '');
  if (!first) return JSON.parse(body);
  return {
    code: 0,
    current: { UID: first[1], displayName: first[2].replaceAll('\\"', '"') },
    data: lines.slice(1, -1).map((line) => JSON.parse(line.replace(/^,/, ''))),
  };
}

export function chatForm(target, msgType, msgData) {
  return new URLSearchParams({ type: 'asynctransmit', target, msgType: String(msgType), msgData });
}

export class Server {
  #onSessionGone;

  // onSessionGone: called once a reply says that the session no longer exists ("code": 1).
  constructor({ onSessionGone }) {
    this.#onSessionGone = onSessionGone;
  }

  async #request(path, options = {}) {
    const res = await fetch(path, { credentials: 'same-origin', cache: 'no-store', ...options });
    if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
    return res.text();
  }

  #checked(reply) {
    if (reply.code === 1) {
      this.#onSessionGone();
      throw new SessionGone();
    }
    return reply;
  }

  async getJSON(path) {
    return this.#checked(JSON.parse(await this.#request(path)));
  }

  async #post(form) {
    return this.#checked(JSON.parse(await this.#request('/chat', { method: 'POST', body: form })));
  }

  async contacts() {
    return this.#checked(parseContacts(await this.#request('/contacts')));
  }

  // The server's clock minus this device's, in seconds.
  async clockOffset() {
    const reply = await this.getJSON(`/history?contact=${encodeURIComponent(CLOCK_PROBE_CONTACT)}`);
    return reply.lastTimestamp - Date.now() / 1000;
  }

  // A page of the conversation with `uid`, with identifiers and marks: the newest HISTORY_PAGE
  // messages, or those before the time `before`.
  history(uid, before = null) {
    const older = before === null ? '' : `&before=${before}`;
    return this.getJSON(
      `/history?contact=${encodeURIComponent(uid)}${older}&limit=${HISTORY_PAGE}&marks=1`,
    );
  }

  // Resolves with the reply ({timestamp, uid}) once the message is stored; throws Refused.
  async send(target, msgType, msgData) {
    const reply = await this.#post(chatForm(target, msgType, msgData));
    if (reply.code !== 0) throw new Refused(refusalText(reply), reply.code);
    return reply;
  }

  // For a page that is going away: the browser delivers it after the page has gone.
  beacon(target, msgType, msgData) {
    return navigator.sendBeacon('/chat', chatForm(target, msgType, msgData));
  }

  // The conversation with `contact` was seen up to its message `id`.
  markRead(contact, id) {
    return this.#post(new URLSearchParams({ type: 'markread', target: contact, msgData: id }));
  }
}

// The poll for new messages, with identifiers, marks and the receipts of one's own messages. Each
// run() is one request; nextMs says when the next should start.
export class MessagePoll {
  #server;
  #plainUntil = 0; // Date.now() before which the poll does not wait at the server
  nextMs = 0;

  constructor(server) {
    this.#server = server;
  }

  async run() {
    const waiting = Date.now() >= this.#plainUntil;
    const started = Date.now();
    this.nextMs = PLAIN_POLL_EVERY_MS;
    let reply;
    try {
      reply = await this.#server.getJSON(
        waiting ? `/newmessages?wait=${MESSAGES_WAIT_S}&marks=1` : '/newmessages?marks=1',
      );
    } catch (error) {
      if (waiting && !(error instanceof SessionGone)) {
        this.#plainUntil = Date.now() + PLAIN_POLLS_AFTER_FAILURE_MS;
      }
      throw error;
    }
    const news = reply.data.length > 0 || (reply.receipts ?? []).length > 0;
    if (waiting && (news || Date.now() - started >= PLAIN_POLL_EVERY_MS)) this.nextMs = 0;
    return reply;
  }
}

// Runs `task` again `everyMs()` after each run ends; `settled(error)` hears how each run went
// (null when it succeeded). The returned wake() starts the next run at once when none is running,
// so a new interval takes effect without waiting out the old one.
export function repeat(task, everyMs, settled = () => {}, stopped = () => false) {
  let timer = 0;
  let running = null;
  const run = async () => {
    clearTimeout(timer);
    timer = 0; // running now: a wake() meanwhile has nothing to cut short
    try {
      await task();
      settled(null);
    } catch (error) {
      settled(error);
    }
    if (!stopped()) timer = setTimeout(() => (running = run()), everyMs());
  };
  running = run();
  return {
    started: running,
    wake() {
      if (timer && !stopped()) {
        clearTimeout(timer);
        timer = 0;
        running = running.then(run);
      }
    },
  };
}
