// The main page: the wiring of its parts. Contacts (contacts.js), the conversation screen
// (chatscreen.js, conversation.js) and what arrives in it (arrivals.js), the message field
// (composer.js), the server and its poll (server.js), the routing of what arrives (inbox.js), the
// calls (calls.js) and file transfers (transfer/). Everything the server says is shown as text,
// never parsed as markup.
import { LOGIN_ATTEMPT_KEY } from './protocol.js';
import { TransferController } from './transfer/control.js';
import { SignalQueues } from './rtc/link.js';
import { Contacts } from './contacts.js';
import { Conversations } from './conversation.js';
import { Inbox } from './inbox.js';
import { MessagePoll, Server, SessionGone, repeat } from './server.js';
import { ServerClock } from './clock.js';
import { ReadMarks } from './readmarks.js';
import { Arrivals } from './arrivals.js';
import { BackNavigation } from './backnav.js';
import { ChatScreen } from './chatscreen.js';
import { Composer } from './composer.js';
import { Calls } from './calls.js';
import {
  Announcer,
  MessageSound,
  Sounds,
  SystemNotifications,
  TitleFlasher,
  Toasts,
} from './alerts.js';

const CONTACTS_EVERY_MS = 3000;

const $ = (id) => document.getElementById(id);

const me = { uid: '', displayName: '' };
const myUid = () => me.uid;
let leaving = false;
let messagePoll = null; // the repeat() of the new-messages poll, once it runs

// The server answers "code": 1 when the session is no longer valid; "/" then shows the login page.
function leave(path = '/') {
  if (leaving) return;
  leaving = true;
  location.replace(path);
}

const server = new Server({ onSessionGone: () => leave() });
const clock = new ServerClock();
const serverNow = () => clock.now();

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
  $('soundButton').setAttribute('aria-pressed', String(!messageSound.muted));
}

// ---- Contacts and conversations ----

const contacts = new Contacts({
  list: $('contacts'),
  none: $('noContacts'),
  title,
  onOpen: (uid) => chat.open(uid),
});
const nameOf = (uid) => contacts.nameOf(uid);

const conversations = new Conversations({
  list: $('messages'),
  empty: $('emptyConversation'),
  me: myUid,
  formatTime: (when) => clock.format(when),
  serverNow,
  currentCallId: () => calls.two.current?.id,
});

const readMarks = new ReadMarks({
  openUid: () => conversations.openUid,
  visible: () => !document.hidden,
  newestFrom: (uid) => conversations.newestFrom(uid),
  markRead: (uid, id) => server.markRead(uid, id),
});

const arrivals = new Arrivals({
  me: myUid,
  nameOf,
  contacts,
  conversations,
  readMarks,
  alerts: { announcer, messageSound, systemNotify },
  open: (uid) => chat.open(uid),
});

const inbox = new Inbox({
  me: myUid,
  on: {
    text: (peer, msg, how) => arrivals.text(peer, msg, how),
    signal(peer, msg, how) {
      calls.signal(msg, how);
      arrivals.signal(peer, msg);
    },
    file: (msg) => transfers.handleSignal(msg, serverNow()),
    groupCall: (msg) => calls.group.handleMessage(msg, serverNow()),
    state: (id, state) => conversations.setState(id, state),
  },
});

const back = new BackNavigation({
  callShown: () => !$('call').hidden || !$('groupCall').hidden,
  conversationOpen: () => Boolean(conversations.openUid),
  closeConversation: () => chat.close(),
  notify,
});

const chat = new ChatScreen({
  server,
  contacts,
  conversations,
  inbox,
  arrivals,
  readMarks,
  back,
  notify,
  callsBusy: () => calls.busy,
  onHistory(messages, uid) {
    calls.history(messages, uid);
    transfers.handleHistory(messages, uid, serverNow());
  },
});

new Composer({
  server,
  me: myUid,
  target: () => conversations.openUid,
  sent(peer, msg) {
    conversations.clearUnreadMark();
    arrivals.text(peer, inbox.sent(msg));
  },
  notify,
});

// ---- Calls and transfers ----

// Every signalling message to a person, of calls, group calls and transfers alike, waits for the
// ones before it to that person.
const signals = new SignalQueues((target, type, text) => server.send(target, type, text));
const transport = {
  send: (target, type, text) => signals.send(target, type, text),
  beacon: (target, type, text) => server.beacon(target, type, text),
};

const calls = new Calls({
  transport,
  me: myUid,
  nameOf,
  contacts: () => [...contacts.values()],
  notify,
  systemNotify,
  sounds,
  title,
  serverNow,
  changed() {
    back.syncCall();
    chat.renderPeer();
  },
  waiting: () => messagePoll?.wake(),
  ended: () => conversations.refreshCalls(),
  sent: (peer, msg) => arrivals.signal(peer, inbox.sent(msg)),
});

const transfers = new TransferController({
  transport,
  nameOf,
  isOnline: (uid) => contacts.get(uid)?.online === true,
  notify,
  addEntry: (peer, { when, outgoing, element }) =>
    arrivals.text(peer, { when, sender: outgoing ? me.uid : peer, element }),
  formatTime: (when) => clock.format(when),
  onWaiting: () => messagePoll?.wake(),
});
transfers.attach({
  button: $('attachButton'),
  input: $('fileInput'),
  dropZone: $('conversation'),
  pasteTarget: $('text'),
  currentPeer: () => conversations.openUid,
});

// ---- Start ----

sessionStorage.removeItem(LOGIN_ATTEMPT_KEY);
$('soundButton').addEventListener('click', () => {
  messageSound.muted = !messageSound.muted;
  renderSoundButton();
});
renderSoundButton();
for (const [id, video] of [
  ['callButton', true],
  ['audioCallButton', false],
]) {
  $(id).addEventListener('click', () => {
    const uid = conversations.openUid;
    if (uid && contacts.get(uid)?.online) calls.two.start(uid, { video });
  });
}
$('groupCallButton').addEventListener('click', () => calls.group.pick());
$('callInvite').addEventListener('click', () => calls.group.pick({ fromTwoPersonCall: true }));
$('logout').addEventListener('click', async () => {
  // The hang-up must reach the server while the session still exists.
  await Promise.all([calls.hangup(), transfers.cancelAll()]);
  leave('/logout');
});
addEventListener('pagehide', () => {
  calls.hangupOnUnload();
  transfers.cancelOnUnload();
});

async function refreshContacts() {
  const reply = await server.contacts();
  me.uid = reply.current.UID;
  me.displayName = reply.current.displayName;
  $('me').textContent = me.displayName;
  contacts.update(reply.data);
  chat.renderPeer();
  calls.group.contactsChanged();
  await clock.probe(server);
}

const poll = new MessagePoll(server);

// The banner says that the server cannot be reached; a gone session is no such thing.
const showBanner = (error) => {
  $('banner').hidden = error === null || error instanceof SessionGone;
};
const stopped = () => leaving;
// Contacts first: the new-messages poll needs the current user and the contact names.
repeat(refreshContacts, () => CONTACTS_EVERY_MS, showBanner, stopped).started.then(() => {
  calls.group.restore();
  const pollMessages = async () => inbox.fromPoll(await poll.run());
  messagePoll = repeat(pollMessages, () => poll.nextMs, showBanner, stopped);
});
