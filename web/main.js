// The main page: the wiring of its parts. Contacts (contacts.js), the conversations
// (conversation.js), the server and its poll (server.js), the routing of what arrives (inbox.js),
// calls, group calls and file transfers. Everything the server says is shown as text, never parsed
// as markup.
import {
  LOGIN_ATTEMPT_KEY,
  MsgType,
  decodeSignal,
  encodeSignal,
  isFreshOffer,
  pendingOfferIn,
} from './protocol.js';
import { CallController } from './call.js';
import { GroupCallController } from './group/session.js';
import { TransferController } from './transfer/control.js';
import { SignalQueues } from './rtc/link.js';
import { Contacts } from './contacts.js';
import { Conversations } from './conversation.js';
import { Inbox } from './inbox.js';
import { HISTORY_PAGE, MessagePoll, Refused, Server, SessionGone, repeat } from './server.js';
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
const CLOCK_PROBE_EVERY_MS = 60000;

const $ = (id) => document.getElementById(id);

const me = { uid: '', displayName: '' };
const olderHistory = new Map(); // uid -> { loading, done }: loading older history on scroll-up
const countedMissed = new Set(); // IDs of missed calls already counted as unread (or seen)
let clockOffset = NaN; // server clock minus this device's clock, in seconds
let lastClockProbe = 0;
let leaving = false;
let sending = false;
let messagePoll = null; // the repeat() of the new-messages poll, once it runs

// ---- Talking to the server ----

// The server answers "code": 1 when the session is no longer valid; "/" then shows the login page.
function leave(path = '/') {
  if (leaving) return;
  leaving = true;
  location.replace(path);
}

const server = new Server({ onSessionGone: () => leave() });

function serverNow() {
  return Math.floor(Date.now() / 1000 + clockOffset);
}

async function probeClock() {
  clockOffset = await server.clockOffset();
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

const nameOf = (uid) => contacts.nameOf(uid);

// Message times are the server's local wall-clock seconds, so they are shown without a time zone.
function formatTime(when) {
  const pad = (n) => String(n).padStart(2, '0');
  const date = new Date(when * 1000);
  const time = `${pad(date.getUTCHours())}:${pad(date.getUTCMinutes())}`;
  const sameDay = Math.floor(when / 86400) === Math.floor(serverNow() / 86400);
  return sameDay ? time : `${pad(date.getUTCDate())}.${pad(date.getUTCMonth() + 1)} ${time}`;
}

// ---- Contacts ----

const contacts = new Contacts({
  list: $('contacts'),
  none: $('noContacts'),
  title,
  onOpen: (uid) => openConversation(uid),
});

function renderPeer() {
  const contact = contacts.get(conversations.openUid);
  if (!contact) return;
  $('peerName').textContent = contact.displayName;
  $('peerState').textContent = contact.online ? 'в сети' : 'не в сети';
  for (const id of ['callButton', 'audioCallButton']) {
    $(id).disabled = !contact.online || calls.busy || groupCalls.busy;
  }
  $('callButton').title = contact.online ? 'Видеозвонок' : 'Пользователь не в сети';
}

async function refreshContacts() {
  const reply = await server.contacts();
  me.uid = reply.current.UID;
  me.displayName = reply.current.displayName;
  $('me').textContent = me.displayName;
  contacts.update(reply.data);
  renderPeer();
  groupCalls.contactsChanged();
  if (Date.now() - lastClockProbe > CLOCK_PROBE_EVERY_MS) await probeClock();
}

// ---- Conversations ----

const conversations = new Conversations({
  list: $('messages'),
  empty: $('emptyConversation'),
  me: () => me.uid,
  formatTime,
  serverNow,
  currentCallId: () => calls.current?.id,
});

const seenNow = (peer) => peer === conversations.openUid && !document.hidden;

// A message from `peer` that nobody has seen yet: counted on the badge and in the title, with
// «Новые сообщения» before the first of them in the conversation in view.
function countUnread(peer, msg) {
  if (seenNow(peer)) return;
  if (contacts.addUnread(peer) === 1 && peer === conversations.openUid && msg) {
    conversations.markUnreadFrom(msg);
  }
}

// The read mark of the conversation in view, once the page is seen: the newest text from the
// contact. One request at a time; the newest wins.
const readSent = new Map(); // uid -> id of the newest message marked read
let reading = null;
function sendReadMark() {
  const peer = conversations.openUid;
  if (!peer || document.hidden || reading) return;
  const newest = conversations.newestFrom(peer);
  if (!newest || readSent.get(peer) === newest.id) return;
  readSent.set(peer, newest.id);
  reading = server
    .markRead(peer, newest.id)
    .catch(() => readSent.delete(peer))
    .finally(() => {
      reading = null;
      if (conversations.newestFrom(peer) !== newest) sendReadMark();
    });
}

function addText(peer, msg, { own = false } = {}) {
  const mine = msg.sender === me.uid;
  conversations.add(peer, msg, mine && !own ? 'end' : 'follow');
  if (mine) return;
  countUnread(peer, msg);
  if (seenNow(peer)) sendReadMark();
  const body = msg.element ? 'Файл' : msg.text;
  announcer.say(`${nameOf(peer)}: ${body}`);
  if (document.hidden) messageSound.play();
  systemNotify(nameOf(peer), body, `message-${peer}`, () => openConversation(peer));
}

// A call message of a conversation, from /newmessages or sent from here (or from another of this
// person's devices). A call to this user that has just turned out missed counts as unread like a
// text.
function addSignal(peer, msg) {
  const payload = decodeSignal(msg);
  if (!payload) return;
  const entry = conversations.addSignal(peer, msg, payload);
  if (!entry?.missed || countedMissed.has(entry.callId)) return;
  countedMissed.add(entry.callId);
  countUnread(peer, null);
  systemNotify('Пропущенный звонок', nameOf(peer), `missed-${peer}`, () => openConversation(peer));
}

const inbox = new Inbox({
  me: () => me.uid,
  on: {
    text: addText,
    signal(peer, msg, { own }) {
      if (own) calls.handleOwnSignal(msg);
      else if (handleCallSignal(msg) === 'ringing') notifyIncomingCall(msg.sender);
      addSignal(peer, msg);
    },
    file: (msg) => transfers.handleSignal(msg, serverNow()),
    groupCall: (msg) => groupCalls.handleMessage(msg, serverNow()),
    state: (id, state) => conversations.setState(id, state),
  },
});

// A page of history: what was not held yet goes into the conversation, without counting as news;
// its missed calls are not counted again.
function mergeHistory(uid, messages) {
  const fresh = inbox.fromHistory(messages);
  for (const entry of conversations.merge(uid, fresh, decodeSignal)) {
    countedMissed.add(entry.callId);
  }
  return fresh.length;
}

// Loads the page of history before the oldest message held, when the user scrolls up to it (or
// while the conversation does not fill its space yet).
async function loadOlder(uid) {
  const state = olderHistory.get(uid) ?? { loading: false, done: false };
  olderHistory.set(uid, state);
  if (state.loading || state.done) return;
  const oldest = conversations.oldest(uid);
  if (!oldest) {
    state.done = true;
    return;
  }
  state.loading = true;
  try {
    // One second more than the oldest held: messages of that same second may not all be here.
    const reply = await server.history(uid, oldest.when + 1);
    const added = mergeHistory(uid, reply.data);
    state.done = added === 0 || reply.data.length < HISTORY_PAGE;
    if (conversations.openUid === uid) fillConversation(uid);
  } catch (error) {
    if (!(error instanceof SessionGone)) notify('Не удалось загрузить историю сообщений');
  } finally {
    state.loading = false;
  }
}

// Older history until the list can scroll (and so be scrolled up for more).
function fillConversation(uid) {
  const list = $('messages');
  if (conversations.openUid === uid && list.scrollHeight <= list.clientHeight + 40) loadOlder(uid);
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
  if (screen !== 'conversation' && conversations.openUid) closeConversation();
});

async function openConversation(uid) {
  if (!contacts.get(uid)) return;
  pushScreen('conversation');
  const unread = contacts.unreadOf(uid);
  conversations.open(uid, unread);
  contacts.clearUnread(uid);
  contacts.setActive(uid);
  document.body.classList.add('show-chat');
  $('placeholder').hidden = true;
  $('conversation').hidden = false;
  renderPeer();
  // On a phone the focus would pop up the keyboard over the conversation the user wants to read.
  if (matchMedia('(pointer: fine)').matches) $('text').focus();
  try {
    const reply = await server.history(uid);
    mergeHistory(uid, reply.data);
    if (!olderHistory.has(uid) && reply.data.length < HISTORY_PAGE) {
      olderHistory.set(uid, { loading: false, done: true });
    }
    fillConversation(uid);
    sendReadMark();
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
  conversations.close();
  contacts.setActive(null);
  document.body.classList.remove('show-chat');
  $('conversation').hidden = true;
  $('placeholder').hidden = false;
}

const poll = new MessagePoll(server);

async function pollMessages() {
  inbox.fromPoll(await poll.run());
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
  const target = conversations.openUid;
  // Enter does not go through the disabled button: a second press would send the text twice.
  if (!target || text.trim() === '' || sending) return;
  sending = true;
  $('sendButton').disabled = true;
  try {
    const reply = await server.send(target, MsgType.TEXT, text);
    const msg = { when: reply.timestamp, text, msgType: 0, sender: me.uid, recipient: target };
    conversations.clearUnreadMark();
    addText(target, inbox.sent({ ...msg, id: reply.uid }));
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

// Every signalling message to a person, of calls, group calls and transfers alike, waits for the
// ones before it to that person.
const signals = new SignalQueues((target, type, text) => server.send(target, type, text));
const transport = {
  send: (target, type, text) => signals.send(target, type, text),
  beacon: (target, type, text) => server.beacon(target, type, text),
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
    if (!calls?.busy) conversations.refreshCalls();
  },
  onSignalSent: (peer, type, text, reply) =>
    addSignal(
      peer,
      inbox.sent({
        when: reply.timestamp,
        text,
        msgType: type,
        sender: me.uid,
        recipient: peer,
        id: reply.uid,
      }),
    ),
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
  currentPeer: () => conversations.openUid,
});

sessionStorage.removeItem(LOGIN_ATTEMPT_KEY);
$('composer').addEventListener('submit', sendText);
$('text').addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) sendText(event);
});
$('back').addEventListener('click', closeConversation);
$('messages').addEventListener('scroll', () => {
  const uid = conversations.openUid;
  if (uid && $('messages').scrollTop < 40) loadOlder(uid);
});
$('text').addEventListener('input', fitMessageField);
$('soundButton').addEventListener('click', () => {
  messageSound.muted = !messageSound.muted;
  renderSoundButton();
});
renderSoundButton();
// The conversation in view was read once the page is seen again.
document.addEventListener('visibilitychange', () => {
  const uid = conversations.openUid;
  if (document.hidden || !uid) return;
  contacts.clearUnread(uid);
  sendReadMark();
});
for (const [id, video] of [
  ['callButton', true],
  ['audioCallButton', false],
]) {
  $(id).addEventListener('click', () => {
    const uid = conversations.openUid;
    if (uid && contacts.get(uid)?.online) calls.start(uid, { video });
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

// The banner says that the server cannot be reached; a gone session is no such thing.
const showBanner = (error) => {
  $('banner').hidden = error === null || error instanceof SessionGone;
};
const stopped = () => leaving;
// Contacts first: the new-messages poll needs the current user and the contact names.
repeat(refreshContacts, () => CONTACTS_EVERY_MS, showBanner, stopped).started.then(() => {
  groupCalls.restore();
  messagePoll = repeat(pollMessages, () => poll.nextMs, showBanner, stopped);
});
