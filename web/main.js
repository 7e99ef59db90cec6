// The main page: contacts with their online state, conversations, polling for new messages, and the
// call controller. Everything the server says is shown as text, never parsed as markup.
import {
  CLOCK_PROBE_CONTACT,
  LOGIN_ATTEMPT_KEY,
  MsgType,
  decodeSignal,
  encodeSignal,
  isFreshOffer,
  isSignal,
  pendingOfferIn,
} from './protocol.js';
import { CallController } from './call.js';
import { GroupCallController } from './group/session.js';
import { TransferController } from './transfer/control.js';
import { callEntries } from './calllog.js';
import { SignalQueues } from './rtc/link.js';
import {
  Announcer,
  MessageSound,
  Ringer,
  Sounds,
  SystemNotifications,
  TitleFlasher,
  Toasts,
} from './alerts.js';

const CONTACTS_EVERY_MS = 3000;
// The new-messages poll waits at the server until a message comes (or this many seconds pass),
// and the next one starts as soon as it ends. After a failed waiting poll the page polls plainly
// every MESSAGES_EVERY_MS for a while; so it does after a waiting poll that came back at once
// with nothing (a server that stops, or one that does not wait).
const MESSAGES_WAIT_S = 25;
const MESSAGES_EVERY_MS = 1000;
const PLAIN_POLLS_AFTER_FAILURE_MS = 60000;
const CLOCK_PROBE_EVERY_MS = 60000;
// Messages of every kind per /history request: call signalling takes room beside the texts.
const HISTORY_PAGE = 50;

const $ = (id) => document.getElementById(id);

const me = { uid: '', displayName: '' };
const contacts = new Map(); // uid -> { uid, displayName, online, unread, item }
const conversations = new Map(); // uid -> messages (texts and call signalling), oldest first
const olderHistory = new Map(); // uid -> { loading, done }: loading older history on scroll-up
const countedMissed = new Set(); // IDs of missed calls already counted as unread (or seen)
let openUid = null;
let clockOffset = NaN; // server clock minus this device's clock, in seconds
let lastClockProbe = 0;
let leaving = false;
let sending = false;
let messagePoll = null; // the new-messages poll, once it runs
let plainPollsUntil = 0; // Date.now() before which the poll does not wait at the server
let nextPollMs = 0; // when the next poll starts after this one

// ---- Talking to the server ----

class SessionGone extends Error {}
// The server refused to store a message (code 3: too long; code 4: its message store is full) and
// says why in Russian; nothing of it was stored.
class Refused extends Error {}

// The server answers "code": 1 when the session is no longer valid; "/" then shows the login page.
function leave(path = '/') {
  if (leaving) return;
  leaving = true;
  location.replace(path);
}

async function request(path, options = {}) {
  const res = await fetch(path, { credentials: 'same-origin', cache: 'no-store', ...options });
  if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
  return res.text();
}

function checked(reply) {
  if (reply.code === 1) {
    leave();
    throw new SessionGone();
  }
  return reply;
}

const getJSON = async (path) => checked(JSON.parse(await request(path)));

function chatForm(target, msgType, msgData) {
  return new URLSearchParams({ type: 'asynctransmit', target, msgType: String(msgType), msgData });
}

async function send(target, msgType, msgData) {
  const body = chatForm(target, msgType, msgData);
  const reply = checked(JSON.parse(await request('/chat', { method: 'POST', body })));
  if (reply.code !== 0) throw new Refused(reply.message || 'Сообщение не отправлено');
  return reply;
}

// The first line of the /contacts reply carries the current user's name with only its quotation
// marks escaped, so a backslash in the name would not survive JSON.parse; the lines after it are
// proper JSON objects, one contact each.
const CONTACTS_FIRST_LINE =
  /^\{"code": 0, "current": \{"UID": "(.*)", "displayName": "(.*)"\}, "data": \[$/;

function parseContacts(body) {
  const lines = body.split('\r\n').filter((line) => line !== '');
  const first = CONTACTS_FIRST_LINE.exec(lines[0] ?? '');
  if (!first) return JSON.parse(body);
  return {
    code: 0,
    current: { UID: first[1], displayName: first[2].replaceAll('\\"', '"') },
    data: lines.slice(1, -1).map((line) => JSON.parse(line.replace(/^,/, ''))),
  };
}

function serverNow() {
  return Math.floor(Date.now() / 1000 + clockOffset);
}

async function probeClock() {
  const reply = await getJSON(`/history?contact=${encodeURIComponent(CLOCK_PROBE_CONTACT)}`);
  clockOffset = reply.lastTimestamp - Date.now() / 1000;
  lastClockProbe = Date.now();
}

// ---- Alerts ----

const toasts = new Toasts($('toast'));
const notify = (text) => toasts.show(text);
const notifications = new SystemNotifications($('notifyButton'));
const systemNotify = (...args) => notifications.show(...args);
const sounds = new Sounds();
const title = new TitleFlasher();
const messageSound = new MessageSound(sounds);
const announcer = new Announcer($('announcer'));

function renderSoundButton() {
  const on = !messageSound.muted;
  const button = $('soundButton');
  button.setAttribute('aria-pressed', String(on));
}

let callNotification = null;

function notifyIncomingCall(uid) {
  callNotification = systemNotify('Входящий звонок', nameOf(uid), 'call', () => {}, {
    requireInteraction: true,
  });
}

function nameOf(uid) {
  return contacts.get(uid)?.displayName || uid;
}

// Message times are the server's local wall-clock seconds, so they are shown without a time zone.
function formatTime(when) {
  const pad = (n) => String(n).padStart(2, '0');
  const date = new Date(when * 1000);
  const time = `${pad(date.getUTCHours())}:${pad(date.getUTCMinutes())}`;
  const sameDay = Math.floor(when / 86400) === Math.floor(serverNow() / 86400);
  return sameDay ? time : `${pad(date.getUTCDate())}.${pad(date.getUTCMonth() + 1)} ${time}`;
}

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function contactItem(uid) {
  const button = element('button', 'contact');
  button.type = 'button';
  button.dataset.uid = uid;
  button.append(
    element('span', 'avatar'),
    element('span', 'name'),
    element('span', 'state'),
    element('span', 'badge'),
  );
  button.addEventListener('click', () => openConversation(uid));
  const item = element('li');
  item.append(button);
  return item;
}

function renderContact(contact) {
  const button = contact.item.firstChild;
  button.classList.toggle('online', contact.online);
  button.classList.toggle('active', contact.uid === openUid);
  const initial = /[\p{L}\p{N}]/u.exec(contact.displayName)?.[0] ?? '?';
  button.querySelector('.avatar').textContent = initial.toUpperCase();
  button.querySelector('.name').textContent = contact.displayName;
  button.querySelector('.state').textContent = contact.online ? 'в сети' : 'не в сети';
  const badge = button.querySelector('.badge');
  badge.textContent = String(contact.unread);
  badge.hidden = contact.unread === 0;
  badge.title = `Непрочитанных: ${contact.unread}`;
}

function renderTitle() {
  let unread = 0;
  for (const contact of contacts.values()) unread += contact.unread;
  title.base = unread > 0 ? `(${unread}) Тилара` : 'Тилара';
}

function renderPeer() {
  const contact = contacts.get(openUid);
  if (!contact) return;
  $('peerName').textContent = contact.displayName;
  $('peerState').textContent = contact.online ? 'в сети' : 'не в сети';
  for (const id of ['callButton', 'audioCallButton']) {
    $(id).disabled = !contact.online || calls.busy || groupCalls.busy;
  }
  $('callButton').title = contact.online ? 'Видеозвонок' : 'Пользователь не в сети';
}

function messageItem(msg) {
  if (msg.element) return msg.element; // a file transfer's card
  const item = element('li', msg.sender === me.uid ? 'msg out' : 'msg in');
  item.append(element('p', 'text', msg.text), element('time', '', formatTime(msg.when)));
  return item;
}

function callItem(entry) {
  const item = element('li', entry.missed ? 'call-line missed' : 'call-line');
  item.append(element('p', 'text', entry.text), element('time', '', formatTime(entry.when)));
  return item;
}

// A conversation's texts and one line per finished call, in order of time.
function conversationItems(uid) {
  const messages = conversations.get(uid) ?? [];
  const lines = [
    ...messages
      .filter((m) => m.msgType === MsgType.TEXT || m.element)
      .map((m) => [m.when, messageItem(m)]),
    ...callEntries(messages, me.uid, serverNow(), calls.current?.id).map((e) => [
      e.when,
      callItem(e),
    ]),
  ];
  return lines.sort((a, b) => a[0] - b[0]).map(([, item]) => item);
}

function scrolledToEnd(list) {
  return list.scrollHeight - list.scrollTop - list.clientHeight < 40;
}

// scroll: 'end' goes to the newest line, 'follow' only if the user was there already, 'keep'
// leaves the lines in view where they are (older ones were added above them).
function renderConversation(scroll = 'end') {
  const list = $('messages');
  const atEnd = scrolledToEnd(list);
  const fromBottom = list.scrollHeight - list.scrollTop;
  const items = conversationItems(openUid);
  list.replaceChildren(...items);
  $('emptyConversation').hidden = items.length > 0;
  if (scroll === 'end' || (scroll === 'follow' && atEnd)) list.scrollTop = list.scrollHeight;
  else list.scrollTop = list.scrollHeight - fromBottom;
}

// ---- Contacts ----

async function refreshContacts() {
  const reply = checked(parseContacts(await request('/contacts')));
  me.uid = reply.current.UID;
  me.displayName = reply.current.displayName;
  $('me').textContent = me.displayName;
  const seen = new Set();
  const items = [];
  for (const { uid, displayName, online } of reply.data) {
    seen.add(uid);
    let contact = contacts.get(uid);
    if (!contact) {
      contact = { uid, unread: 0, item: contactItem(uid) };
      contacts.set(uid, contact);
    }
    Object.assign(contact, { displayName, online });
    renderContact(contact);
    items.push(contact.item);
  }
  for (const uid of [...contacts.keys()]) if (!seen.has(uid)) contacts.delete(uid);
  const list = $('contacts');
  // Re-ordering moves nodes, which would take the focus away from a contact: only do it on change.
  if (items.some((item, i) => list.children[i] !== item) || list.children.length !== items.length) {
    list.replaceChildren(...items);
  }
  $('noContacts').hidden = items.length > 0;
  renderPeer();
  renderTitle();
  groupCalls.contactsChanged();
  if (Date.now() - lastClockProbe > CLOCK_PROBE_EVERY_MS) await probeClock();
}

// ---- Conversations ----

function conversationOf(uid) {
  if (!conversations.has(uid)) conversations.set(uid, []);
  return conversations.get(uid);
}

function countUnread(peer) {
  const contact = contacts.get(peer);
  if (!contact || (peer === openUid && !document.hidden)) return;
  contact.unread += 1;
  renderContact(contact);
  renderTitle();
}

function addText(peer, msg) {
  conversationOf(peer).push(msg);
  if (peer === openUid) renderConversation(msg.sender === me.uid ? 'end' : 'follow');
  if (msg.sender === peer) {
    // countUnread leaves out only the conversation in view on a visible page.
    countUnread(peer);
    const body = msg.element ? 'Файл' : msg.text;
    announcer.say(`${nameOf(peer)}: ${body}`);
    if (document.hidden) messageSound.play();
    systemNotify(nameOf(peer), body, `message-${peer}`, () => openConversation(peer));
  }
}

// A call message of a conversation, from /newmessages or sent from here. A call to this user that
// has just turned out missed counts as unread like a text.
function addSignal(peer, msg) {
  const list = conversationOf(peer);
  list.push(msg);
  for (const entry of callEntries(list, me.uid, serverNow(), calls.current?.id)) {
    if (!entry.missed || countedMissed.has(entry.callId)) continue;
    countedMissed.add(entry.callId);
    countUnread(peer);
    systemNotify('Пропущенный звонок', nameOf(peer), `missed-${peer}`, () =>
      openConversation(peer),
    );
  }
  if (peer === openUid) renderConversation('follow');
}

// History and what this page already holds overlap: a message counts once whether it came through
// /newmessages, was sent from here or is in the history. Messages carry no ID, so equal time,
// type, sender and text count as the same message (as often as they occur on both sides).
// Returns how many messages were new.
function mergeHistory(list, history) {
  const key = (m) => `${m.when}\u0000${m.msgType}\u0000${m.sender}\u0000${m.text}`;
  const held = new Map();
  for (const m of list) if (!m.element) held.set(key(m), (held.get(key(m)) ?? 0) + 1);
  let added = 0;
  for (const m of history) {
    const count = held.get(key(m)) ?? 0;
    if (count > 0) {
      held.set(key(m), count - 1);
    } else {
      list.push(m);
      added += 1;
    }
  }
  list.sort((a, b) => a.when - b.when);
  return added;
}

// Messages that the history brings are not news: their missed calls are not counted again.
function mergeKnownHistory(uid, messages) {
  const list = conversationOf(uid);
  const added = mergeHistory(
    list,
    messages.filter((m) => m.msgType === MsgType.TEXT || isSignal(m)),
  );
  for (const entry of callEntries(list, me.uid, serverNow())) countedMissed.add(entry.callId);
  return added;
}

// Loads the page of history before the oldest message held, when the user scrolls up to it (or
// while the conversation does not fill its space yet).
async function loadOlder(uid) {
  const state = olderHistory.get(uid) ?? { loading: false, done: false };
  olderHistory.set(uid, state);
  if (state.loading || state.done) return;
  const oldest = conversationOf(uid)[0];
  if (!oldest) {
    state.done = true;
    return;
  }
  state.loading = true;
  try {
    // One second more than the oldest held: messages of that same second may not all be here.
    const reply = await getJSON(
      `/history?contact=${encodeURIComponent(uid)}&before=${oldest.when + 1}&limit=${HISTORY_PAGE}`,
    );
    const added = mergeKnownHistory(uid, reply.data);
    state.done = added === 0 || reply.data.length < HISTORY_PAGE;
    if (openUid === uid) {
      renderConversation('keep');
      fillConversation(uid);
    }
  } catch (error) {
    if (!(error instanceof SessionGone)) notify('Не удалось загрузить историю сообщений');
  } finally {
    state.loading = false;
  }
}

// Older history until the list can scroll (and so be scrolled up for more).
function fillConversation(uid) {
  const list = $('messages');
  if (openUid === uid && list.scrollHeight <= list.clientHeight + 40) loadOlder(uid);
}

// The phone's back gesture (and the browser's back button) closes the conversation, and leaves a
// call screen as it is, instead of leaving the app: each of them is a step of the page's history.
function pushScreen(screen) {
  if (history.state?.screen !== screen) history.pushState({ screen }, '');
}

function callScreenShown() {
  return !$('call').hidden || !$('groupCall').hidden;
}

function syncCallScreen() {
  if (callScreenShown()) pushScreen('call');
  else if (history.state?.screen === 'call') history.back();
}

addEventListener('popstate', (event) => {
  const screen = event.state?.screen;
  if (callScreenShown()) {
    if (screen !== 'call') {
      pushScreen('call');
      notify('Идёт звонок: чтобы выйти из него, нажмите «Завершить»');
    }
    return;
  }
  if (screen !== 'conversation' && openUid) closeConversation();
});

async function openConversation(uid) {
  const contact = contacts.get(uid);
  if (!contact) return;
  pushScreen('conversation');
  openUid = uid;
  contact.unread = 0;
  for (const c of contacts.values()) renderContact(c);
  renderTitle();
  document.body.classList.add('show-chat');
  $('placeholder').hidden = true;
  $('conversation').hidden = false;
  renderPeer();
  renderConversation();
  // On a phone the focus would pop up the keyboard over the conversation the user wants to read.
  if (matchMedia('(pointer: fine)').matches) $('text').focus();
  try {
    const reply = await getJSON(
      `/history?contact=${encodeURIComponent(uid)}&limit=${HISTORY_PAGE}`,
    );
    const added = mergeKnownHistory(uid, reply.data);
    if (!olderHistory.has(uid) && reply.data.length < HISTORY_PAGE) {
      olderHistory.set(uid, { loading: false, done: true });
    }
    if (openUid === uid && added > 0) renderConversation();
    fillConversation(uid);
    // The history delivers the messages it shows to this user, so a call that is ringing right now
    // would never reach /newmessages: take its offer from here.
    const offer = pendingOfferIn(reply.data, uid, serverNow());
    if (offer && handleCallSignal(offer) === 'ringing') notifyIncomingCall(uid);
    transfers.handleHistory(reply.data, uid, serverNow());
    groupCalls.handleHistory(reply.data, serverNow());
  } catch (error) {
    if (!(error instanceof SessionGone)) notify('Не удалось загрузить историю сообщений');
  }
}

function closeConversation() {
  if (history.state?.screen === 'conversation') {
    history.back(); // the popstate that follows closes it
    return;
  }
  openUid = null;
  document.body.classList.remove('show-chat');
  $('conversation').hidden = true;
  $('placeholder').hidden = false;
  for (const c of contacts.values()) renderContact(c);
}

async function pollMessages() {
  const waiting = Date.now() >= plainPollsUntil;
  const started = Date.now();
  nextPollMs = MESSAGES_EVERY_MS;
  let reply;
  try {
    reply = await getJSON(waiting ? `/newmessages?wait=${MESSAGES_WAIT_S}` : '/newmessages');
  } catch (error) {
    if (waiting && !(error instanceof SessionGone)) {
      plainPollsUntil = Date.now() + PLAIN_POLLS_AFTER_FAILURE_MS;
    }
    throw error;
  }
  if (waiting && (reply.data.length > 0 || Date.now() - started >= MESSAGES_EVERY_MS)) {
    nextPollMs = 0;
  }
  for (const msg of reply.data) {
    if (msg.msgType === MsgType.TEXT) {
      addText(msg.sender, msg);
    } else if (isSignal(msg)) {
      if (handleCallSignal(msg) === 'ringing') notifyIncomingCall(msg.sender);
      addSignal(msg.sender, msg);
    } else if (msg.msgType === MsgType.FILE) {
      transfers.handleSignal(msg, serverNow());
    } else if (msg.msgType === MsgType.GROUP_CALL) {
      groupCalls.handleMessage(msg, serverNow());
    }
  }
}

// A two-person call cannot ring during a group call: the caller hears "busy" at once.
function handleCallSignal(msg) {
  const callId = decodeSignal(msg)?.callId;
  if (callId && groupCalls.busy && isFreshOffer(msg, serverNow())) {
    transport
      .send(msg.sender, MsgType.CALL_DECLINE, encodeSignal({ callId, reason: 'busy' }))
      .catch(() => {});
    return 'busy';
  }
  return calls.handleSignal(msg, serverNow());
}

// The message field grows with its text up to the height the style sheet allows, then scrolls.
function fitMessageField() {
  const field = $('text');
  field.style.height = 'auto';
  field.style.height = `${field.scrollHeight + field.offsetHeight - field.clientHeight}px`;
}

async function sendText(event) {
  event.preventDefault();
  const input = $('text');
  const text = input.value;
  const target = openUid;
  // Enter does not go through the disabled button: a second press would send the text twice.
  if (!target || text.trim() === '' || sending) return;
  sending = true;
  $('sendButton').disabled = true;
  try {
    const reply = await send(target, MsgType.TEXT, text);
    addText(target, { when: reply.timestamp, text, msgType: 0, sender: me.uid, recipient: target });
    if (input.value === text) input.value = '';
    fitMessageField();
  } catch (error) {
    if (error instanceof Refused) notify(error.message);
    else if (!(error instanceof SessionGone)) notify('Сообщение не отправлено');
  } finally {
    sending = false;
    $('sendButton').disabled = false;
    input.focus();
  }
}

// ---- Start ----

// Runs `task` again `everyMs()` after each run ends. The returned wake() starts the next run at
// once when none is running, so a new interval takes effect without waiting out the old one.
function repeat(task, everyMs) {
  let timer = 0;
  let running = null;
  const run = async () => {
    clearTimeout(timer);
    timer = 0; // running now: a wake() meanwhile has nothing to cut short
    try {
      await task();
      $('banner').hidden = true;
    } catch (error) {
      if (!(error instanceof SessionGone)) $('banner').hidden = false;
    }
    if (!leaving) timer = setTimeout(() => (running = run()), everyMs());
  };
  running = run();
  return {
    started: running,
    wake() {
      if (timer && !leaving) {
        clearTimeout(timer);
        timer = 0;
        running = running.then(run);
      }
    },
  };
}

// Every signalling message to a person, of calls, group calls and transfers alike, waits for the
// ones before it to that person.
const signals = new SignalQueues(send);
const transport = {
  send: (target, type, text) => signals.send(target, type, text),
  beacon: (target, type, text) => navigator.sendBeacon('/chat', chatForm(target, type, text)),
};

function ringer(notice) {
  const ring = new Ringer(sounds, title);
  ring.addNotice(notice);
  return ring;
}

const calls = new CallController({
  transport,
  nameOf,
  notify,
  ringer: ringer($('callSoundOff')),
  onChange: () => {
    syncCallScreen();
    renderPeer();
    if (calls?.waiting) messagePoll?.wake();
    if (calls?.current?.state !== 'ringing') callNotification?.close();
    // A call that ended gets its line in the conversation.
    if (openUid && !calls?.busy) renderConversation('follow');
  },
  onSignalSent: (peer, type, text, reply) =>
    addSignal(peer, {
      when: reply.timestamp,
      text,
      msgType: type,
      sender: me.uid,
      recipient: peer,
    }),
});

const groupCalls = new GroupCallController({
  transport,
  myUid: () => me.uid,
  nameOf,
  contacts: () => [...contacts.values()],
  notify,
  ringer: ringer($('groupSoundOff')),
  onChange: () => {
    syncCallScreen();
    renderPeer();
    if (groupCalls?.waiting) messagePoll?.wake();
  },
  otherCallBusy: () => calls.busy,
  twoPersonCall: () => calls.current,
  endTwoPersonCall: (tell) => calls.endQuietly(tell),
  serverNow,
});

const transfers = new TransferController({
  transport,
  nameOf,
  isOnline: (uid) => contacts.get(uid)?.online === true,
  notify,
  addEntry: (peer, { when, outgoing, element }) =>
    addText(peer, { when, sender: outgoing ? me.uid : peer, element }),
  formatTime,
  onWaiting: () => messagePoll?.wake(),
});
transfers.attach({
  button: $('attachButton'),
  input: $('fileInput'),
  dropZone: $('conversation'),
  pasteTarget: $('text'),
  currentPeer: () => openUid,
});

sessionStorage.removeItem(LOGIN_ATTEMPT_KEY);
$('composer').addEventListener('submit', sendText);
$('text').addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) sendText(event);
});
$('back').addEventListener('click', closeConversation);
$('messages').addEventListener('scroll', () => {
  if (openUid && $('messages').scrollTop < 40) loadOlder(openUid);
});
$('text').addEventListener('input', fitMessageField);
$('soundButton').addEventListener('click', () => {
  messageSound.muted = !messageSound.muted;
  renderSoundButton();
});
renderSoundButton();
// The conversation in view was read once the page is seen again.
document.addEventListener('visibilitychange', () => {
  const contact = contacts.get(openUid);
  if (document.hidden || !contact || contact.unread === 0) return;
  contact.unread = 0;
  renderContact(contact);
  renderTitle();
});
for (const [id, video] of [
  ['callButton', true],
  ['audioCallButton', false],
]) {
  $(id).addEventListener('click', () => {
    if (openUid && contacts.get(openUid)?.online) calls.start(openUid, { video });
  });
}
$('logout').addEventListener('click', async () => {
  // The hang-up must reach the server while the session still exists.
  await Promise.all([calls.hangup(), groupCalls.leave(), transfers.cancelAll()]);
  leave('/logout');
});
addEventListener('pagehide', () => {
  calls.hangupOnUnload();
  groupCalls.leaveOnUnload();
  transfers.cancelOnUnload();
});
$('groupCallButton').addEventListener('click', () => groupCalls.pick());
$('callInvite').addEventListener('click', () => groupCalls.pick({ fromTwoPersonCall: true }));

// Contacts first: the new-messages poll needs the current user and the contact names.
repeat(refreshContacts, () => CONTACTS_EVERY_MS).started.then(() => {
  groupCalls.restore();
  messagePoll = repeat(pollMessages, () => nextPollMs);
});
