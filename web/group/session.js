// Group calls of up to six people as a mesh: one RTCPeerConnection to every other participant, the
// signalling carried as GROUP_CALL messages through the server (see protocol.js), the media directly
// between the browsers. One group call at a time.
//
// This is the call's session: its state and its lifecycle (start, rejoin after a reload, end). Its
// parts are put together by parts.js: the invitations it sends are outgoing.js's, those it receives
// incoming.js's, the connections the mesh's (mesh.js), the screen the view's (view.js), the choice
// of people picker.js's. Who speaks is speaker.js's, which messages count and where they go is
// signals.js's, what the others hear when this page leaves is farewell.js's and what a reloaded
// page returns to is rejoin.js's. This device's media and its controls are the same as in
// two-person calls (media.js, callview.js).
import { GroupKind, MsgType } from '../protocol.js';
import { LocalMedia } from '../media.js';
import { newId } from '../rtc/link.js';
import { farewells } from './farewell.js';
import { groupParts } from './parts.js';
import { RejoinRecord, returnTo } from './rejoin.js';
import { GROUP_MAX_PARTICIPANTS } from './rules.js';
import { GroupSignals, routeGroupMessage, unsettledInHistory } from './signals.js';
import { watchSpeaker } from './speaker.js';

// States of a connection in which the next signalling message is due soon.
const WAITING_STATES = new Set(['connecting', 'reconnecting']);

export class GroupCallController {
  // { send(target, type, text) -> Promise, beacon(target, type, text) }; messages to one person
  // leave in the order they were made.
  #transport;
  #myUid; // () -> own UID
  #notify; // text -> shows a short notice
  #onChange; // called when a group call starts, changes or ends
  #otherCallBusy; // () -> true while a two-person call runs
  #twoPersonCall; // () -> the two-person call in progress {id, peer, state}, or null
  #endTwoPersonCall; // (tell) -> ends it without a notice; tell: whether the other side is told
  #serverNow; // () -> the server's clock, in the units of a message's "when"
  #ringer; // alerts.js Ringer
  #view;
  #picker;
  #mesh;
  #outgoing;
  #incoming;
  #call = null;
  #signals = new GroupSignals();
  #rejoin = new RejoinRecord();

  // { transport, myUid, nameOf(uid), contacts() -> the contacts to choose from, notify, ringer,
  //   onChange, otherCallBusy, twoPersonCall, endTwoPersonCall, serverNow }
  constructor(options) {
    const deps = { twoPersonCall: () => null, endTwoPersonCall: () => {}, ...options };
    this.#transport = deps.transport;
    this.#myUid = deps.myUid;
    this.#notify = deps.notify;
    this.#ringer = deps.ringer;
    this.#onChange = deps.onChange;
    this.#otherCallBusy = deps.otherCallBusy;
    this.#twoPersonCall = deps.twoPersonCall;
    this.#endTwoPersonCall = deps.endTwoPersonCall;
    this.#serverNow = deps.serverNow;
    const parts = groupParts(deps, {
      controller: this,
      call: () => this.#call,
      current: (call) => this.#call === call,
      begin: (fields) => this.#begin(fields),
      enter: (call, members) => this.#enter(call, members),
      end: (call, notice) => this.#end(call, notice),
      send: (...args) => this.#send(...args),
      members: (call) => this.#members(call),
      render: (call) => this.#render(call),
      remember: (call) => this.#rejoin.remember(call),
      checkAlone: (call, reason) => this.#checkAlone(call, reason),
      carryOn: (carry, uids) => this.#carryOn(carry, uids),
    });
    this.#view = parts.view;
    this.#picker = parts.picker;
    this.#mesh = parts.mesh;
    this.#outgoing = parts.outgoing;
    this.#incoming = parts.incoming;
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

  // Opens the choice of people (picker.js).
  pick(options) {
    this.#picker.open(options);
  }

  contactsChanged() {
    this.#picker.contactsChanged();
  }

  // The two-person call becomes a group call: the other person is invited with the two-person
  // call's id, which that page takes as its consent, and the two-person call ends without a notice
  // once the invitation is on its way (the same queue carries both, in this order).
  #carryOn(carry, uids) {
    const current = this.#twoPersonCall();
    if (this.#call || current?.id !== carry.id || current.state !== 'active') return;
    const call = this.#begin({ id: newId(), state: 'active' });
    call.sid = newId();
    this.#rejoin.remember(call);
    this.invite([carry.peer], { from: carry.id });
    this.invite(uids);
    this.#endTwoPersonCall(true);
    this.#openMedia(call);
  }

  async start(uids) {
    if (this.#call || this.#otherCallBusy()) return;
    const call = this.#begin({ id: newId(), state: 'active' });
    call.sid = newId();
    this.#rejoin.remember(call);
    this.invite(uids);
    await this.#openMedia(call);
  }

  // Rings each of `uids` on behalf of the call in progress (outgoing.js).
  invite(uids, extra = {}) {
    this.#outgoing.invite(this.#call, uids, extra);
  }

  accept() {
    return this.#incoming.accept(this.#call);
  }

  decline() {
    this.#incoming.decline(this.#call);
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
    const tell = ([uid, kind, fields]) => this.#send(uid, kind, call.id, fields);
    const told = call.state === 'active' ? farewells(call, false).map(tell) : [];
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
    this.#rejoin.remember(call);
    for (const [uid, kind, fields] of farewells(call, true)) beacon(uid, kind, fields);
  }

  // After a reload: offers to return to a call that this tab was in a moment ago.
  restore() {
    if (this.#call) return;
    const saved = this.#rejoin.load();
    if (!saved) return;
    const call = this.#begin({ ...saved, state: 'rejoin' });
    call.notice = 'Вы вышли из звонка, когда страница перезагрузилась';
    this.#render(call);
  }

  // ---- Messages ----

  // A GROUP_CALL message from /newmessages (or from a conversation's history).
  handleMessage(msg, serverNow) {
    const payload = this.#signals.take(msg, serverNow);
    if (!payload) return;
    const call = this.#call;
    routeGroupMessage(msg, payload, {
      myUid: this.#myUid(),
      call,
      on: {
        otherDevice: (notice) => this.#end(call, notice),
        invite: () => this.#incoming.arrived(msg, payload),
        cancelled: () => this.#incoming.cancelled(call, msg.sender),
        declined: (reason) => this.#outgoing.declined(call, msg.sender, reason),
        full: () => this.#end(call, `Звонок заполнен: в нём уже ${GROUP_MAX_PARTICIPANTS} человек`),
        mesh: () => this.#mesh.handle(call, msg, payload),
      },
    });
  }

  // A conversation's history (see unsettledInHistory).
  handleHistory(messages, serverNow) {
    for (const msg of unsettledInHistory(messages)) this.handleMessage(msg, serverNow);
  }

  // ---- Entering and leaving ----

  async #enter(call, members) {
    call.state = 'active';
    call.sid = newId();
    // The estimate of the server's clock may run up to a second behind it.
    call.since = this.#serverNow() - 1;
    this.#rejoin.remember(call);
    this.#render(call);
    await this.#openMedia(call);
    if (this.#call !== call) return;
    for (const uid of members) this.#mesh.contact(call, uid);
    this.#checkAlone(call);
  }

  async #openMedia(call) {
    const media = new LocalMedia({
      put: (kind, track) => this.#mesh.putAll(call, kind, track),
      changed: () => {
        if (this.#call !== call) return;
        this.#view.controls.render();
        this.#view.showOwnMic(media.state.mic);
        for (const peer of call.peers.values()) peer.channel?.send(media.state);
      },
    });
    call.media = media;
    this.#view.controls.attach(media);
    await media.open();
    if (this.#call !== call) return;
    this.#view.controls.render(); // also when no device opened and nothing changed
    await this.#mesh.mediaOpened(call);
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
    const members = returnTo(call);
    this.#teardown(call);
    Object.assign(call, { state: 'rejoin', members, notice });
    this.#rejoin.remember(call);
    this.#render(call);
  }

  // ---- Lifecycle ----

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
    call.stopWatching = watchSpeaker(call, {
      myUid: this.#myUid,
      selfTile: this.#view.selfTile,
      current: () => this.#call === call,
    });
    this.#view.open();
    this.#render(call);
    return call;
  }

  // Everything of the call that holds a device, a connection or a timer.
  #teardown(call) {
    clearTimeout(call.timer);
    this.#view.clock.stop();
    this.#ringer.stop();
    for (const peer of [...call.peers.values()]) this.#mesh.dropPeer(call, peer);
    for (const uid of [...call.invited.keys()]) this.#outgoing.withdraw(call, uid);
    call.media?.close();
    call.media = null;
    this.#view.controls.detach();
  }

  #end(call, notice) {
    if (!call || this.#call !== call) return;
    this.#teardown(call);
    call.stopWatching();
    this.#call = null;
    this.#rejoin.forget();
    this.#view.close();
    if (notice) this.#notify(notice);
    this.#onChange();
  }

  // The UIDs in the call as this page knows them, oneself included; those whose page closed a moment
  // ago are left out, so that a newcomer does not try them.
  #members(call) {
    const here = [...call.peers.values()].filter((peer) => peer.state !== 'away');
    return [this.#myUid(), ...here.map((peer) => peer.uid)];
  }

  #send(uid, kind, callId, fields = {}) {
    const text = JSON.stringify({ kind, callId, ...fields });
    return this.#transport.send(uid, MsgType.GROUP_CALL, text).catch(() => {});
  }

  #render(call) {
    if (this.#call !== call) return;
    this.#view.render(call);
    this.#onChange();
  }
}
