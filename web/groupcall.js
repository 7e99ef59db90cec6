// Group calls of up to six people as a mesh: one RTCPeerConnection to every other participant, the
// signalling carried as GROUP_CALL messages through the server (see protocol.js), the media directly
// between the browsers. One group call at a time; the #groupCall overlay in main.html is its view.
// This device's media and its controls are the same as in two-person calls (media.js, callview.js).
import { GroupKind, MsgType, RING_TIMEOUT_S, decodeGroupSignal } from './protocol.js';
import {
  GROUP_MAX_PARTICIPANTS,
  chooseSpeaker,
  gridColumns,
  makesOffer,
  meanLevel,
  refusalFor,
  videoLimits,
} from './grouprules.js';
import { focusInto, hideScreen, lostFocus, showScreen } from './overlay.js';
import { CallClock, CallControls, prefixedId } from './callview.js';
import { PeerTile, audioTotals, element } from './group/tile.js';
import { LocalMedia, StateChannel } from './media.js';
import { PeerLink, newId } from './rtc/link.js';

// Group messages older than this (server clock) belong to calls that are over.
const SIGNAL_MAX_AGE_S = 60;
// A connection that has not come up in this time is tried again (the offering side makes a new
// offer with fresh ICE credentials to someone who has answered), at most MAX_ATTEMPTS times in
// all; then the participant is dropped from one's own grid (the others decide for themselves).
// A connection that was up and drops follows the link's own restart policy (rtc/link.js).
const CONNECT_TIMEOUT_MS = 20000;
const MAX_ATTEMPTS = 3;
// A participant whose page closed or reloaded keeps a place this long, so that the call does not end
// while that person comes back.
const AWAY_GRACE_MS = RING_TIMEOUT_S * 1000;
// A page that reloads during a call offers to return to it if the call was seen this recently.
const REJOIN_WINDOW_MS = 120000;
const REJOIN_KEY = 'tilara.groupCall';
const LEVELS_EVERY_MS = 300;
const SEEN_MESSAGES_KEPT = 500;
// States of a connection in which the next signalling message is due soon.
const WAITING_STATES = new Set(['connecting', 'reconnecting']);
// The ids of the call screen's controls are copied with this prefix ("groupMicButton").
const ID_PREFIX = 'group';
const SHARED_CONTROLS = ['callSending', 'callControls', 'deviceMenu'];

// A copy of a part of the call screen whose ids get the group prefix.
function copyWithPrefix(original) {
  const copy = original.cloneNode(true);
  for (const el of [copy, ...copy.querySelectorAll('[id]')]) el.id = prefixedId(ID_PREFIX, el.id);
  return copy;
}

export class GroupCallController {
  // { send(target, type, text) -> Promise, beacon(target, type, text) }; messages to one person
  // leave in the order they were made.
  #transport;
  #myUid; // () -> own UID
  #nameOf; // uid -> display name
  #contacts; // () -> [{uid, displayName, online}]
  #notify; // text -> shows a short notice
  #onChange; // called when a group call starts, changes or ends
  #otherCallBusy; // () -> true while a two-person call runs
  #twoPersonCall; // () -> the two-person call in progress {id, peer, state}, or null
  #endTwoPersonCall; // (tell) -> ends it without a notice; tell: whether the other side is told
  #carry = null; // the two-person call that the picker's choice turns into a group call
  #serverNow; // () -> the server's clock, in the units of a message's "when"
  #ui;
  #controls;
  #clock;
  #ringer; // alerts.js Ringer
  #call = null;
  #seen = new Set(); // messages already handled: they may come again with a conversation's history

  constructor({
    transport,
    myUid,
    nameOf,
    contacts,
    notify,
    ringer,
    onChange,
    otherCallBusy,
    twoPersonCall = () => null,
    endTwoPersonCall = () => {},
    serverNow,
  }) {
    this.#twoPersonCall = twoPersonCall;
    this.#endTwoPersonCall = endTwoPersonCall;
    this.#ringer = ringer;
    this.#transport = transport;
    this.#myUid = myUid;
    this.#nameOf = nameOf;
    this.#contacts = contacts;
    this.#notify = notify;
    this.#onChange = onChange;
    this.#otherCallBusy = otherCallBusy;
    this.#serverNow = serverNow;
    const $ = (id) => document.getElementById(id);
    const ui = {
      overlay: $('groupCall'),
      grid: $('groupGrid'),
      self: $('groupSelf'),
      title: $('groupTitle'),
      status: $('groupStatus'),
      buttons: $('groupButtons'),
      accept: $('groupAccept'),
      decline: $('groupDecline'),
      rejoin: $('groupRejoin'),
      dismiss: $('groupDismiss'),
      invite: $('groupInvite'),
      leave: $('groupLeave'),
      picker: $('groupPicker'),
      pickerForm: $('groupPickerForm'),
      pickerTitle: $('groupPickerTitle'),
      pickerList: $('groupPickerList'),
      pickerError: $('groupPickerError'),
      pickerOk: $('groupPickerOk'),
      pickerCancel: $('groupPickerCancel'),
    };
    this.#ui = ui;
    ui.buttons.before(...SHARED_CONTROLS.map((id) => copyWithPrefix($(id))));
    ui.selfMicOff = ui.self.querySelector('.mic-off');
    this.#controls = new CallControls({
      notify,
      speakerTargets: () => [...ui.grid.querySelectorAll('.remote-video')],
      fullscreenTarget: ui.overlay,
      idPrefix: ID_PREFIX,
    });
    this.#clock = new CallClock(() => this.#renderStatus());
    ui.accept.addEventListener('click', () => this.accept());
    ui.decline.addEventListener('click', () => this.decline());
    ui.rejoin.addEventListener('click', () => this.rejoin());
    ui.dismiss.addEventListener('click', () => this.#end(this.#call, null));
    ui.invite.addEventListener('click', () => this.pick());
    ui.leave.addEventListener('click', () => this.leave());
    ui.pickerForm.addEventListener('submit', (event) => {
      event.preventDefault();
      this.#picked();
    });
    ui.pickerCancel.addEventListener('click', () => ui.picker.close());
    addEventListener('resize', () => this.#layout());
  }

  // True while this page rings, calls or takes part in a group call.
  get busy() {
    return this.#call !== null && this.#call.state !== 'rejoin';
  }

  // True while a signalling message is due soon (someone is being rung, connected or reconnected):
  // the page then polls faster.
  get waiting() {
    const call = this.#call;
    if (call?.state !== 'active') return false;
    if (call.invited.size > 0) return true;
    return [...call.peers.values()].some((peer) => WAITING_STATES.has(peer.state));
  }

  // ---- Starting, inviting, answering ----

  // Opens the choice of people: for a new call, or to add people to the call in progress.
  // From a two-person call in progress (`fromTwoPersonCall`), the people chosen join the two in a
  // group call that takes the two-person call's place.
  pick({ fromTwoPersonCall = false } = {}) {
    const call = this.#call;
    const carry = fromTwoPersonCall && !call ? this.#twoPersonCall() : null;
    if (fromTwoPersonCall && carry?.state !== 'active') return;
    if (!carry && (call ? call.state !== 'active' : this.#otherCallBusy())) return;
    this.#carry = carry;
    const ui = this.#ui;
    ui.pickerTitle.textContent = call || carry ? 'Пригласить в звонок' : 'Групповой звонок';
    ui.pickerOk.textContent = call || carry ? 'Пригласить' : 'Позвонить';
    ui.pickerError.textContent = '';
    ui.pickerList.replaceChildren();
    this.#renderPicker();
    ui.picker.showModal();
  }

  // The people who can be chosen: online, not in the call and not invited to it. Called again when
  // the contact list changes while the choice is open, keeping what was ticked.
  #renderPicker() {
    const ui = this.#ui;
    const call = this.#call;
    const taken = new Set(call ? [...call.peers.keys(), ...call.invited.keys()] : []);
    if (this.#carry) taken.add(this.#carry.peer);
    const people = this.#contacts().filter((c) => c.online && !taken.has(c.uid));
    const ticked = new Set(
      [...ui.pickerList.querySelectorAll('input:checked')].map((box) => box.value),
    );
    ui.pickerList.replaceChildren(
      ...people.map(({ uid, displayName }) => {
        const box = element('input');
        box.type = 'checkbox';
        box.value = uid;
        box.checked = ticked.has(uid);
        const label = element('label');
        label.append(box, element('span', '', displayName));
        const item = element('li');
        item.append(label);
        return item;
      }),
    );
    if (people.length === 0) ui.pickerList.append(element('li', 'muted', 'Никого нет в сети'));
    ui.pickerOk.disabled = people.length === 0;
  }

  // The contact list was refreshed: an open choice of people follows who is online.
  contactsChanged() {
    if (this.#ui.picker.open) this.#renderPicker();
  }

  #picked() {
    const ui = this.#ui;
    const uids = [...ui.pickerList.querySelectorAll('input:checked')].map((box) => box.value);
    if (uids.length === 0) {
      ui.pickerError.textContent = 'Выберите, кого позвать';
      return;
    }
    const call = this.#call;
    const carry = call ? null : this.#carry;
    const refusal = call
      ? refusalFor(uids.length, call.peers.size + 1, call.invited.size)
      : refusalFor(uids.length + (carry ? 1 : 0), 1, 0);
    if (refusal) {
      ui.pickerError.textContent = refusal;
      return;
    }
    ui.picker.close();
    if (call) this.invite(uids);
    else if (carry) this.#carryOn(carry, uids);
    else this.start(uids);
  }

  // The two-person call becomes a group call: the other person is invited with the two-person
  // call's id, which that page takes as its consent, and the two-person call ends without a notice
  // once the invitation is on its way (the same queue carries both, in this order).
  #carryOn(carry, uids) {
    const current = this.#twoPersonCall();
    if (this.#call || current?.id !== carry.id || current.state !== 'active') return;
    const call = this.#begin({ id: newId(), state: 'active' });
    call.sid = newId();
    this.#remember(call);
    this.invite([carry.peer], { from: carry.id });
    this.invite(uids);
    this.#endTwoPersonCall(true);
    this.#openMedia(call);
  }

  async start(uids) {
    if (this.#call || this.#otherCallBusy()) return;
    const call = this.#begin({ id: newId(), state: 'active' });
    call.sid = newId();
    this.#remember(call);
    this.invite(uids);
    await this.#openMedia(call);
  }

  // Rings each of `uids` on behalf of the call in progress; refused beyond six people. `extra`:
  // more fields of the invitation.
  invite(uids, extra = {}) {
    const call = this.#call;
    if (call?.state !== 'active') return;
    const fresh = uids.filter(
      (uid) => uid !== this.#myUid() && !call.peers.has(uid) && !call.invited.has(uid),
    );
    const refusal = refusalFor(fresh.length, call.peers.size + 1, call.invited.size);
    if (refusal) {
      this.#notify(refusal);
      return;
    }
    for (const uid of fresh) {
      const tile = new PeerTile(this.#nameOf(uid));
      tile.setState('invited', 'Вызов…');
      const timer = setTimeout(() => {
        if (this.#call !== call || !call.invited.has(uid)) return;
        this.#uninvite(call, uid);
        this.#notify(`Нет ответа: ${this.#nameOf(uid)}`);
        this.#checkAlone(call);
      }, RING_TIMEOUT_S * 1000);
      call.invited.set(uid, { tile, timer });
      this.#send(uid, GroupKind.INVITE, call.id, { members: this.#members(call), ...extra });
    }
    this.#render(call);
  }

  async accept() {
    const call = this.#call;
    if (call?.state !== 'ringing') return;
    this.#ringer.stop();
    clearTimeout(call.timer);
    // Only the inviter is contacted: the invitation's list of members is the inviter's word alone
    // and is shown, never dialled. Who else is in the call this page learns from the call itself,
    // in the members that the inviter's connection messages carry.
    await this.#enter(call, [call.inviter]);
  }

  decline() {
    const call = this.#call;
    if (call?.state !== 'ringing') return;
    this.#send(call.inviter, GroupKind.DECLINE, call.id, { reason: 'declined' });
    this.#end(call, null);
  }

  // Returns to the call that this page was in before a reload or a lost connection.
  async rejoin() {
    const call = this.#call;
    if (call?.state !== 'rejoin') return;
    await this.#enter(call, call.members);
  }

  // Leaves the call for good; resolves once the others have been told (or telling them failed).
  leave() {
    const call = this.#call;
    if (!call) return Promise.resolve();
    if (call.state === 'ringing') {
      this.decline();
      return Promise.resolve();
    }
    const told = [];
    if (call.state === 'active') {
      for (const peer of call.peers.values()) {
        if (peer.state === 'away') continue;
        told.push(this.#send(peer.uid, GroupKind.LEAVE, call.id, { sid: call.sid, away: false }));
      }
      for (const uid of call.invited.keys()) told.push(this.#send(uid, GroupKind.CANCEL, call.id));
    }
    this.#end(call, null);
    return Promise.all(told).then(() => {});
  }

  // The page is going away, maybe only reloading: the others keep a place for this person for a
  // while, and the next page of this tab offers to return.
  leaveOnUnload() {
    const call = this.#call;
    if (!call) return;
    const beacon = (uid, kind, fields = {}) =>
      this.#transport.beacon(
        uid,
        MsgType.GROUP_CALL,
        JSON.stringify({ kind, callId: call.id, ...fields }),
      );
    if (call.state === 'ringing') beacon(call.inviter, GroupKind.DECLINE);
    if (call.state !== 'active') return;
    this.#remember(call);
    for (const peer of call.peers.values()) {
      if (peer.state !== 'away') beacon(peer.uid, GroupKind.LEAVE, { sid: call.sid, away: true });
    }
    for (const uid of call.invited.keys()) beacon(uid, GroupKind.CANCEL);
  }

  // After a reload: offers to return to a call that this tab was in a moment ago.
  restore() {
    if (this.#call) return;
    let saved = null;
    try {
      saved = JSON.parse(sessionStorage.getItem(REJOIN_KEY));
    } catch {
      // A damaged record offers nothing.
    }
    if (typeof saved?.id !== 'string' || !Array.isArray(saved.members)) return;
    if (!(Date.now() - saved.at <= REJOIN_WINDOW_MS)) {
      sessionStorage.removeItem(REJOIN_KEY);
      return;
    }
    const members = this.#uids(saved.members);
    const call = this.#begin({ id: saved.id, state: 'rejoin', members });
    call.notice = 'Вы вышли из звонка, когда страница перезагрузилась';
    this.#render(call);
  }

  // ---- Messages ----

  // A GROUP_CALL message from /newmessages (or from a conversation's history).
  handleMessage(msg, serverNow) {
    const payload = decodeGroupSignal(msg);
    if (!payload || serverNow - msg.when > SIGNAL_MAX_AGE_S) return;
    const key = `${msg.when}\u0000${msg.sender}\u0000${msg.text}`;
    if (this.#seen.has(key)) return;
    this.#seen.add(key);
    if (this.#seen.size > SEEN_MESSAGES_KEPT) this.#seen.delete(this.#seen.values().next().value);
    if (msg.sender === this.#myUid()) {
      this.#fromOtherDevice(payload);
      return;
    }
    if (payload.kind === GroupKind.INVITE) {
      this.#invited(msg, payload);
      return;
    }
    const call = this.#call;
    if (call?.id !== payload.callId) return;
    switch (payload.kind) {
      case GroupKind.CANCEL:
        if (call.state === 'ringing' && call.inviter === msg.sender) {
          this.#end(call, `Пропущенный групповой звонок: ${this.#nameOf(msg.sender)}`);
        }
        return;
      case GroupKind.DECLINE:
        this.#declined(call, msg.sender, payload.reason);
        return;
      case GroupKind.FULL:
        if (call.state === 'active' && !call.peers.get(msg.sender)?.connected) {
          this.#end(call, `Звонок заполнен: в нём уже ${GROUP_MAX_PARTICIPANTS} человек`);
        }
        return;
    }
    if (call.state !== 'active' || typeof payload.sid !== 'string') return;
    // Sent to an earlier stay of this page (before a reload): the others answer the new one anew.
    if (msg.when < call.since) return;
    switch (payload.kind) {
      case GroupKind.JOIN:
        this.#joined(call, msg, payload);
        break;
      case GroupKind.OFFER:
        this.#offered(call, msg, payload);
        break;
      case GroupKind.ANSWER:
        this.#answered(call, msg, payload);
        break;
      case GroupKind.ICE:
        this.#candidate(call, msg, payload);
        break;
      case GroupKind.LEAVE:
        this.#left(call, msg, payload);
        break;
    }
  }

  // This person's own message, sent from another of their devices: there the invitation that rings
  // here was declined, or accepted (the device then contacts the others).
  #fromOtherDevice(payload) {
    const call = this.#call;
    if (call?.state !== 'ringing' || call.id !== payload.callId) return;
    if (payload.kind === GroupKind.DECLINE) this.#end(call, 'Отклонён на другом устройстве');
    else if (payload.kind !== GroupKind.INVITE) this.#end(call, 'Принят на другом устройстве');
  }

  // A conversation's history: its group messages may not have come through /newmessages (opening a
  // conversation marks them delivered). An invitation there still rings unless something later in
  // the same history belongs to that call: an answer to it, or its withdrawal.
  handleHistory(messages, serverNow) {
    messages.forEach((msg, i) => {
      const payload = decodeGroupSignal(msg);
      if (!payload) return;
      const settled =
        payload.kind === GroupKind.INVITE &&
        messages.slice(i + 1).some((later) => decodeGroupSignal(later)?.callId === payload.callId);
      if (!settled) this.handleMessage(msg, serverNow);
    });
  }

  #invited(msg, payload) {
    const call = this.#call;
    const rejoinOffer = call?.state === 'rejoin';
    if (call?.id === payload.callId && !rejoinOffer) return;
    // The person this page is in a two-person call with turns it into a group call.
    const current = this.#twoPersonCall();
    const carried =
      !call &&
      typeof payload.from === 'string' &&
      current?.state === 'active' &&
      current.id === payload.from &&
      current.peer === msg.sender;
    if (carried) {
      this.#endTwoPersonCall(false);
      const members = this.#uids(payload.members).filter((uid) => uid !== this.#myUid());
      const joined = this.#begin({ id: payload.callId, state: 'ringing', inviter: msg.sender, members });
      this.#enter(joined, [msg.sender]);
      return;
    }
    if ((call && !rejoinOffer) || this.#otherCallBusy()) {
      this.#send(msg.sender, GroupKind.DECLINE, payload.callId, { reason: 'busy' });
      this.#notify(`Пропущенный групповой звонок: ${this.#nameOf(msg.sender)}`);
      return;
    }
    if (call) this.#end(call, null);
    const members = this.#uids(payload.members).filter((uid) => uid !== this.#myUid());
    if (!members.includes(msg.sender)) members.unshift(msg.sender);
    const ringing = this.#begin({
      id: payload.callId,
      state: 'ringing',
      inviter: msg.sender,
      members,
    });
    ringing.timer = setTimeout(
      () => this.#end(ringing, `Пропущенный групповой звонок: ${this.#nameOf(msg.sender)}`),
      RING_TIMEOUT_S * 1000,
    );
    this.#ringer.start(`Групповой звонок: ${this.#nameOf(msg.sender)}`);
    focusInto(this.#ui.overlay, this.#ui.accept);
  }

  #declined(call, uid, reason) {
    if (call.state !== 'active' || !call.invited.has(uid)) return;
    this.#uninvite(call, uid);
    const name = this.#nameOf(uid);
    if (reason === 'busy') this.#notify(`${name}: занят другим звонком`);
    else if (reason === 'declined') this.#notify(`${name}: приглашение отклонено`);
    this.#checkAlone(call);
  }

  #joined(call, msg, { sid, members }) {
    const peer = call.peers.get(msg.sender);
    if (peer?.sid === sid) return; // already connected or connecting to this stay
    if (peer?.sid === null && peer.pc) {
      // Both learned of each other at once: the offer made from here will reach that stay.
      peer.sid = sid;
      return;
    }
    if (peer && msg.when < peer.since) return; // an earlier stay's message
    const fresh = this.#takePeer(call, msg.sender, sid, msg.when);
    if (!fresh) return;
    this.#heard(call, fresh, members);
    this.#greet(call, fresh);
  }

  #offered(call, msg, { sid, to, sdp, members }) {
    if (typeof sdp !== 'string' || (to != null && to !== call.sid)) return;
    let peer = call.peers.get(msg.sender);
    if (peer?.sid === sid && to == null) return; // a first offer seen again
    if (!peer || (peer.sid !== null && peer.sid !== sid)) {
      if (peer && msg.when < peer.since) return;
      peer = this.#takePeer(call, msg.sender, sid, msg.when);
      if (!peer) return;
    }
    peer.sid = sid;
    this.#heard(call, peer, members);
    this.#work(peer, async () => {
      const answer = await peer.link.answer(sdp, () => this.#sendLocalTracks(call, peer));
      if (!this.#current(call, peer)) return;
      await this.#send(peer.uid, GroupKind.ANSWER, call.id, {
        sid: call.sid,
        to: peer.sid,
        sdp: answer,
        members: this.#members(call),
      });
    });
  }

  #answered(call, msg, { sid, to, sdp, members }) {
    const peer = call.peers.get(msg.sender);
    if (!peer || to !== call.sid || typeof sdp !== 'string') return;
    if (peer.sid !== null && peer.sid !== sid) return;
    peer.sid = sid;
    this.#heard(call, peer, members);
    this.#work(peer, () => peer.link.accept(sdp));
  }

  #candidate(call, msg, { sid, to, candidate }) {
    const peer = call.peers.get(msg.sender);
    if (!peer?.pc || peer.sid !== sid || (to != null && to !== call.sid)) return;
    peer.link.addCandidate(candidate);
  }

  #left(call, msg, { sid, away }) {
    const peer = call.peers.get(msg.sender);
    if (!peer || (peer.sid !== null && peer.sid !== sid)) return;
    call.left.set(msg.sender, Date.now());
    if (away === true) {
      this.#setAway(call, peer);
      return;
    }
    call.known.delete(msg.sender);
    this.#dropPeer(call, peer);
    this.#notify(`${this.#nameOf(peer.uid)} выходит из звонка`);
    this.#checkAlone(call);
  }

  // ---- The mesh ----

  async #enter(call, members) {
    call.state = 'active';
    call.sid = newId();
    // The estimate of the server's clock may run up to a second behind it.
    call.since = this.#serverNow() - 1;
    this.#remember(call);
    this.#render(call);
    await this.#openMedia(call);
    if (this.#call !== call) return;
    for (const uid of members) this.#contact(call, uid);
    this.#checkAlone(call);
  }

  async #openMedia(call) {
    const media = new LocalMedia({
      put: (kind, track) =>
        Promise.all([...call.peers.values()].map((peer) => this.#put(peer, kind, track))),
      changed: () => {
        if (this.#call !== call) return;
        this.#controls.render();
        this.#ui.selfMicOff.hidden = media.state.mic;
        for (const peer of call.peers.values()) peer.channel?.send(media.state);
      },
    });
    call.media = media;
    this.#controls.attach(media);
    await media.open();
    if (this.#call !== call) return;
    this.#controls.render(); // also when no device opened and nothing changed
    // Connections made while the devices were opening get the tracks now.
    for (const peer of call.peers.values()) {
      if (peer.pc && peer.tracksSent) await this.#sendLocalTracks(call, peer);
    }
  }

  // Someone this page has not met in this call: the one who makes the offer in the pair starts.
  #contact(call, uid) {
    if (uid === this.#myUid() || call.peers.has(uid)) return;
    const peer = this.#takePeer(call, uid, null, 0);
    if (peer) this.#greet(call, peer);
  }

  #greet(call, peer) {
    if (makesOffer(this.#myUid(), peer.uid)) {
      this.#offer(call, peer);
    } else {
      this.#send(peer.uid, GroupKind.JOIN, call.id, {
        sid: call.sid,
        members: this.#members(call),
      });
    }
  }

  // The members that `peer` names count once this page is connected to that person: a list from
  // someone this page has no connection with (a forged invitation, a stray message) makes it
  // contact nobody.
  #heard(call, peer, members) {
    if (peer.connected) this.#learn(call, members);
    else peer.members = members;
  }

  // Members named by someone else: they are in the call, maybe unknown here yet.
  #learn(call, members) {
    const recent = Date.now() - AWAY_GRACE_MS;
    for (const uid of this.#uids(members)) {
      if ((call.left.get(uid) ?? 0) > recent) continue; // a list written before that person left
      this.#contact(call, uid);
    }
  }

  // A connection to `uid` for its stay `sid` (null while unknown), replacing an older one. Null when
  // the call is full.
  #takePeer(call, uid, sid, when) {
    const old = call.peers.get(uid);
    if (!old && call.peers.size + 1 >= GROUP_MAX_PARTICIPANTS) {
      if (sid !== null) this.#send(uid, GroupKind.FULL, call.id);
      return null;
    }
    if (old) this.#dropPeer(call, old, { keepTile: true });
    const invitation = call.invited.get(uid);
    if (invitation) {
      clearTimeout(invitation.timer);
      call.invited.delete(uid);
    }
    call.left.delete(uid);
    const tile = old?.tile ?? invitation?.tile ?? new PeerTile(this.#nameOf(uid));
    tile.view.reset();
    tile.setState('connecting', 'Соединение…');
    const peer = {
      uid,
      sid,
      since: when,
      state: 'connecting',
      connected: false,
      attempts: 0,
      link: null,
      pc: null,
      tracksSent: false,
      remote: new MediaStream(),
      tile,
      mic: true,
    };
    call.peers.set(uid, peer);
    this.#connect(call, peer);
    this.#render(call);
    return peer;
  }

  #connect(call, peer) {
    // In each pair the same side makes every offer (grouprules.js), the ICE restarts included.
    const offers = makesOffer(this.#myUid(), peer.uid);
    const link = new PeerLink({
      offers,
      on: {
        candidate: (candidate) => {
          if (!this.#current(call, peer)) return;
          this.#send(peer.uid, GroupKind.ICE, call.id, { sid: call.sid, to: peer.sid, candidate });
        },
        connected: () => this.#current(call, peer) && this.#connected(call, peer),
        interrupted: () => this.#current(call, peer) && this.#interrupted(call, peer),
        restartOffer: (sdp) => this.#current(call, peer) && this.#sendOffer(call, peer, sdp),
        giveUp: () => {
          if (!this.#current(call, peer)) return;
          // Before it ever came up, the connection's own attempts decide (see #giveUp).
          if (!peer.connected) {
            if (offers) link.restartIce().catch(() => {});
            return;
          }
          this.#lost(call, peer);
        },
      },
    });
    peer.link = link;
    const pc = link.pc;
    peer.pc = pc;
    // Microphone and camera marks travel directly between the two browsers, not through the server.
    peer.channel = new StateChannel(pc, (state) => {
      peer.mic = state.mic;
      peer.tile.view.setState(state);
    });
    if (call.media) peer.channel.send(call.media.state);
    pc.ontrack = (event) => {
      peer.remote.addTrack(event.track);
      peer.tile.view.setStream(peer.remote);
    };
    peer.timer = setTimeout(() => this.#giveUp(call, peer), CONNECT_TIMEOUT_MS);
  }

  #connected(call, peer) {
    clearTimeout(peer.timer);
    peer.attempts = 0;
    peer.state = 'connected';
    peer.connected = true;
    peer.tile.setState('connected');
    call.known.add(peer.uid);
    call.connected = true;
    if (peer.members) this.#learn(call, peer.members);
    peer.members = null;
    if (!this.#clock.seconds) this.#clock.start();
    this.#applyLimits(call);
    this.#render(call);
  }

  // A connection that was up stops carrying media: the link restarts ICE; if nothing comes back
  // in time the participant is dropped here (#lost).
  #interrupted(call, peer) {
    peer.state = 'reconnecting';
    peer.tile.setState('reconnecting', 'Переподключение…');
    clearTimeout(peer.timer);
    this.#render(call);
  }

  #lost(call, peer) {
    this.#dropPeer(call, peer);
    this.#notify(`Связь с участником потеряна: ${this.#nameOf(peer.uid)}`);
    this.#checkAlone(call, 'lost');
  }

  // A connection that has not come up in its time: tried again, or given up.
  #giveUp(call, peer) {
    if (!this.#current(call, peer) || peer.pc.connectionState === 'connected') return;
    peer.attempts += 1;
    if (peer.attempts < MAX_ATTEMPTS) {
      peer.timer = setTimeout(() => this.#giveUp(call, peer), CONNECT_TIMEOUT_MS);
      peer.link.restartIce().catch(() => {});
      return;
    }
    this.#dropPeer(call, peer);
    this.#checkAlone(call);
  }

  // The page of this participant closed or reloaded: keep the place for a while.
  #setAway(call, peer) {
    clearTimeout(peer.timer);
    peer.link?.close();
    peer.link = peer.pc = null;
    peer.state = 'away';
    peer.remote = new MediaStream();
    peer.tile.view.reset();
    peer.tile.setState('away', 'Отключился, ждём возвращения…');
    peer.timer = setTimeout(() => {
      if (call.peers.get(peer.uid) !== peer || this.#call !== call) return;
      this.#dropPeer(call, peer);
      this.#checkAlone(call);
    }, AWAY_GRACE_MS);
    this.#applyLimits(call);
    this.#render(call);
  }

  #dropPeer(call, peer, { keepTile = false } = {}) {
    clearTimeout(peer.timer);
    peer.link?.close();
    peer.link = peer.pc = null;
    if (call.peers.get(peer.uid) === peer) call.peers.delete(peer.uid);
    if (!keepTile) peer.tile.root.remove();
    this.#applyLimits(call);
    this.#remember(call);
    this.#render(call);
  }

  #uninvite(call, uid) {
    const invitation = call.invited.get(uid);
    if (!invitation) return;
    clearTimeout(invitation.timer);
    invitation.tile.root.remove();
    call.invited.delete(uid);
    this.#render(call);
  }

  // The call ends for this page when nobody else is in it or being rung.
  #checkAlone(call, reason = null) {
    if (this.#call !== call || call.state !== 'active') return;
    if (call.peers.size > 0 || call.invited.size > 0) return;
    if (reason === 'lost') {
      this.#offerRejoin(call, 'Связь потеряна');
      return;
    }
    this.#end(
      call,
      call.connected ? 'Групповой звонок завершён' : 'Никто не присоединился к звонку',
    );
  }

  #offerRejoin(call, notice) {
    const members = this.#returnTo(call);
    this.#teardown(call);
    Object.assign(call, { state: 'rejoin', members, notice });
    this.#remember(call);
    this.#render(call);
  }

  // The first offer of a connection; later ones are ICE restarts, which the link makes.
  #offer(call, peer) {
    this.#work(peer, async () => {
      if (!peer.tracksSent) await this.#sendLocalTracks(call, peer);
      const sdp = await peer.link.offer();
      if (this.#current(call, peer)) await this.#sendOffer(call, peer, sdp);
    });
  }

  #sendOffer(call, peer, sdp) {
    return this.#send(peer.uid, GroupKind.OFFER, call.id, {
      sid: call.sid,
      to: peer.sid,
      sdp,
      members: this.#members(call),
    });
  }

  // One audio and one video transceiver per connection, in that order, each sending this device's
  // track of its kind if it has one: a camera that opens later, another device or a shared screen
  // only replaces a track.
  async #sendLocalTracks(call, peer) {
    const pc = peer.pc;
    if (pc.getTransceivers().length === 0) {
      pc.addTransceiver('audio', { direction: 'sendrecv' });
      pc.addTransceiver('video', { direction: 'sendrecv' });
    }
    for (const transceiver of pc.getTransceivers()) transceiver.direction = 'sendrecv';
    peer.tracksSent = true;
    await this.#put(peer, 'audio', call.media?.audioTrack ?? null);
    await this.#put(peer, 'video', call.media?.videoTrack ?? null);
  }

  async #put(peer, kind, track) {
    await peer.link?.put(kind, track);
  }

  // The steps of one connection's negotiation run one after another; a failure drops that person.
  #work(peer, step) {
    const call = this.#call;
    peer.link
      .run(() => (this.#current(call, peer) ? step() : undefined))
      .catch(() => {
        if (!this.#current(call, peer)) return;
        this.#dropPeer(call, peer);
        this.#checkAlone(call);
      });
  }

  #current(call, peer) {
    return this.#call === call && call.peers.get(peer.uid) === peer && peer.pc !== null;
  }

  // Each copy of the picture gets a share of the upload that shrinks as the call grows.
  #applyLimits(call) {
    const live = [...call.peers.values()].filter((peer) => peer.pc);
    const limits = videoLimits(live.length);
    for (const peer of live) {
      const sender = peer.pc
        .getTransceivers()
        .find((t) => t.receiver.track.kind === 'video')?.sender;
      const params = sender?.getParameters();
      // Before the first negotiation a sender has no encodings; it is limited once it connects.
      if (!params?.encodings?.length) continue;
      Object.assign(params.encodings[0], limits);
      sender.setParameters(params).catch(() => {});
    }
  }

  // ---- Who speaks ----

  // Each level is the mean over the time since the last measurement, from the running totals of
  // audio energy in the statistics: a single packet's level, read now and then, would miss most
  // short sounds and catch the pauses between words.
  async #measureLevels(call) {
    const me = this.#myUid();
    const reads = [];
    let ownRead = !call.media?.state.mic || !call.media.audioTrack;
    for (const peer of call.peers.values()) {
      if (!peer.pc || peer.state !== 'connected') continue;
      const received = peer.pc.getReceivers().find((r) => r.track.kind === 'audio')?.track;
      if (received) {
        reads.push(audioTotals(peer.pc, received, 'inbound-rtp').then((t) => [peer, t]));
      }
      if (ownRead) continue;
      // One's own, as the microphone's source reports it to any of the connections.
      const sent = call.media.audioTrack;
      if (!peer.pc.getSenders().some((sender) => sender.track === sent)) continue;
      ownRead = true;
      reads.push(audioTotals(peer.pc, sent, 'media-source').then((t) => [call, t]));
    }
    const levels = new Map([[me, 0]]);
    for (const [holder, totals] of await Promise.all(reads)) {
      // Totals of another connection (a new one, or another one reporting) start afresh.
      const before = holder.audioTotals?.pc === totals?.pc ? holder.audioTotals : null;
      const level = meanLevel(before, totals);
      holder.audioTotals = totals;
      if (holder === call) levels.set(me, level);
      else levels.set(holder.uid, holder.mic ? level : 0);
    }
    if (this.#call !== call) return;
    call.speaker = chooseSpeaker(levels, call.speaker, Date.now());
    const speaking = call.speaker?.id;
    this.#ui.self.classList.toggle('speaking', speaking === me);
    for (const peer of call.peers.values()) {
      peer.tile.root.classList.toggle('speaking', speaking === peer.uid);
    }
  }

  // ---- Lifecycle and view ----

  #begin(fields) {
    const call = {
      ...fields,
      sid: null,
      since: -Infinity,
      peers: new Map(),
      invited: new Map(),
      left: new Map(), // uid -> when that person left (Date.now())
      known: new Set(), // everyone connected to in this call who has not left it for good
      connected: false, // whether this page was ever connected to someone in this call
      media: null,
      speaker: null,
    };
    this.#call = call;
    call.levels = setInterval(() => this.#measureLevels(call), LEVELS_EVERY_MS);
    showScreen(this.#ui.overlay);
    this.#render(call);
    return call;
  }

  // Everything of the call that holds a device, a connection or a timer.
  #teardown(call) {
    clearTimeout(call.timer);
    this.#clock.stop();
    this.#ringer.stop();
    for (const peer of [...call.peers.values()]) this.#dropPeer(call, peer);
    for (const uid of [...call.invited.keys()]) this.#uninvite(call, uid);
    call.media?.close();
    call.media = null;
    this.#controls.detach();
  }

  #end(call, notice) {
    if (!call || this.#call !== call) return;
    this.#teardown(call);
    clearInterval(call.levels);
    this.#call = null;
    sessionStorage.removeItem(REJOIN_KEY);
    const ui = this.#ui;
    ui.picker.close();
    hideScreen(ui.overlay);
    delete ui.overlay.dataset.state;
    ui.grid.replaceChildren(ui.self);
    if (notice) this.#notify(notice);
    this.#onChange();
  }

  // What a reloaded page needs to come back: the call and who was in it.
  #remember(call) {
    if (call.state !== 'active' && call.state !== 'rejoin') return;
    const members = call.state === 'active' ? this.#returnTo(call) : call.members;
    sessionStorage.setItem(REJOIN_KEY, JSON.stringify({ id: call.id, members, at: Date.now() }));
  }

  // The UIDs in the call as this page knows them, oneself included; those whose page closed a moment
  // ago are left out, so that a newcomer does not try them.
  #members(call) {
    const here = [...call.peers.values()].filter((peer) => peer.state !== 'away');
    return [this.#myUid(), ...here.map((peer) => peer.uid)];
  }

  // Whom to contact on coming back: those in the call now and those met in it who did not leave.
  #returnTo(call) {
    return [...new Set([...call.peers.keys(), ...call.known])];
  }

  #uids(list) {
    return Array.isArray(list) ? list.filter((uid) => typeof uid === 'string' && uid !== '') : [];
  }

  #send(uid, kind, callId, fields = {}) {
    const text = JSON.stringify({ kind, callId, ...fields });
    return this.#transport.send(uid, MsgType.GROUP_CALL, text).catch(() => {});
  }

  #render(call) {
    if (this.#call !== call) return;
    const ui = this.#ui;
    const { state } = call;
    ui.overlay.dataset.state = state;
    ui.accept.hidden = ui.decline.hidden = state !== 'ringing';
    ui.rejoin.hidden = ui.dismiss.hidden = state !== 'rejoin';
    ui.invite.hidden = ui.leave.hidden = state !== 'active';
    ui.invite.disabled = call.peers.size + 1 + call.invited.size >= GROUP_MAX_PARTICIPANTS;
    if (state === 'ringing') {
      const others = call.members.filter((uid) => uid !== call.inviter).map(this.#nameOf);
      ui.title.textContent = `Групповой звонок: ${this.#nameOf(call.inviter)}`;
      ui.status.textContent = others.length
        ? `Приглашает вас. В звонке также: ${others.join(', ')}`
        : 'Приглашает вас';
    } else {
      ui.title.textContent = 'Групповой звонок';
      if (state === 'rejoin') ui.status.textContent = call.notice;
      else this.#renderStatus();
    }
    const tiles = [
      ui.self,
      ...[...call.peers.values()].map((peer) => peer.tile.root),
      ...[...call.invited.values()].map((invitation) => invitation.tile.root),
    ];
    const grid = ui.grid;
    if (tiles.length !== grid.children.length || tiles.some((t, i) => grid.children[i] !== t)) {
      grid.replaceChildren(...tiles);
    }
    this.#layout();
    if (lostFocus()) focusInto(ui.overlay);
    this.#onChange();
  }

  #layout() {
    const grid = this.#ui.grid;
    const narrow = innerWidth < innerHeight && innerWidth <= 700;
    grid.style.setProperty('--columns', String(gridColumns(grid.children.length, narrow)));
  }

  #renderStatus() {
    const call = this.#call;
    if (call?.state !== 'active') return;
    const connected = [...call.peers.values()].filter((peer) => peer.state === 'connected');
    let status = 'Соединение…';
    if (connected.length > 0) status = `Участников: ${connected.length + 1} · ${this.#clock.text}`;
    else if (call.invited.size > 0 && call.peers.size === 0) status = 'Ожидание ответа…';
    this.#ui.status.textContent = status;
  }
}
