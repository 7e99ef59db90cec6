// Calls between two users: WebRTC peer to peer, with the signalling carried as typed chat messages
// (see protocol.js). One call at a time; the overlay in main.html is its only view. This device's
// media and the controls live in media.js and callview.js; this file is the two-person signalling
// and the call's lifecycle.
import {
  CallUpdate,
  MsgType,
  RING_TIMEOUT_S,
  decodeSignal,
  encodeSignal,
  isFreshOffer,
} from './protocol.js';
import { LocalMedia, StateChannel } from './media.js';
import { CallClock, CallControls } from './callview.js';
import { RemoteTile } from './remotetile.js';
import { PeerLink, newId } from './rtc/link.js';
import { focusInto, hideScreen, lostFocus, showScreen } from './overlay.js';

// States in which the page waits for the other side's next signalling message.
const WAITING_STATES = new Set(['calling', 'connecting', 'reconnecting']);

// An offer without a video section is an audio-only call.
export function offersVideo(sdp) {
  return /^m=video /m.test(sdp ?? '');
}

export class CallController {
  // { send(target, type, text) -> Promise<reply>, beacon(target, type, text) }; messages to one
  // person leave in the order they were made.
  #transport;
  #nameOf; // uid -> display name
  #notify; // text -> shows a short notice
  #onChange; // called when a call starts, changes state or ends
  #onSignalSent; // (peer, type, text, reply) -> the page keeps its own signalling for call lines
  #ui;
  #tile;
  #controls;
  #clock;
  #ringer; // alerts.js Ringer
  #call = null;

  constructor({ transport, nameOf, notify, ringer, onChange, onSignalSent = () => {} }) {
    this.#ringer = ringer;
    this.#transport = transport;
    this.#nameOf = nameOf;
    this.#notify = notify;
    this.#onChange = onChange;
    this.#onSignalSent = onSignalSent;
    const $ = (id) => document.getElementById(id);
    this.#ui = {
      overlay: $('call'),
      title: $('callTitle'),
      status: $('callStatus'),
      accept: $('callAccept'),
      decline: $('callDecline'),
      hangup: $('callHangup'),
      invite: $('callInvite'),
    };
    this.#tile = new RemoteTile($('remoteTile'));
    this.#controls = new CallControls({
      notify,
      speakerTargets: () => [this.#tile.video],
      fullscreenTarget: this.#ui.overlay,
      place: $('callButtons'),
      local: $('localVideo'),
      localOff: $('localOff'),
    });
    this.#clock = new CallClock((text) => {
      if (this.#call?.state === 'active') this.#ui.status.textContent = `Идёт разговор · ${text}`;
    });
    this.#ui.accept.addEventListener('click', () => this.accept());
    this.#ui.decline.addEventListener('click', () => this.decline());
    this.#ui.hangup.addEventListener('click', () => this.hangup());
  }

  get busy() {
    return this.#call !== null;
  }

  // True while an answer or another signalling message is due soon: the page then polls faster.
  get waiting() {
    return WAITING_STATES.has(this.#call?.state);
  }

  // The call's peer and state, or null.
  get current() {
    return this.#call && { peer: this.#call.peer, state: this.#call.state, id: this.#call.id };
  }

  async start(peer, { video = true } = {}) {
    if (this.#call) return;
    const call = this.#begin({ id: newId(), peer, role: 'caller', state: 'calling', video });
    try {
      await this.#connect(call);
      const pc = call.link.pc;
      const audio = pc.addTransceiver('audio', { direction: 'sendrecv' });
      await audio.sender.replaceTrack(call.media.audioTrack);
      if (video) {
        const picture = pc.addTransceiver('video', { direction: 'sendrecv' });
        await picture.sender.replaceTrack(call.media.videoTrack);
      }
      const sdp = await call.link.run(() => call.link.offer());
      if (this.#call !== call) return;
      call.announced = true;
      await this.#signal(call, MsgType.CALL_OFFER, { sdp });
      call.timer = setTimeout(() => this.#end(call, 'Нет ответа', true), RING_TIMEOUT_S * 1000);
    } catch {
      this.#end(call, 'Не удалось начать звонок', true);
    }
  }

  // A signalling message from /newmessages, or a pending offer found in a conversation's history.
  // Returns 'busy' when an offer was refused because a call is going on.
  handleSignal(msg, serverNow) {
    const payload = decodeSignal(msg);
    if (!payload) return null;
    const call = this.#call;
    if (msg.msgType === MsgType.CALL_OFFER) {
      if (call?.id === payload.callId || !isFreshOffer(msg, serverNow)) return null;
      if (call) {
        this.#sendSignal(msg.sender, MsgType.CALL_DECLINE, {
          callId: payload.callId,
          reason: 'busy',
        });
        this.#notify(`Пропущенный звонок: ${this.#nameOf(msg.sender)}`);
        return 'busy';
      }
      const incoming = this.#begin({
        id: payload.callId,
        peer: msg.sender,
        role: 'callee',
        state: 'ringing',
        video: offersVideo(payload.sdp),
      });
      incoming.announced = true;
      // The offer is taken while it rings, so that the answer is all that is left after the
      // accept. No candidate is gathered and no device opened before the person accepts.
      incoming.link.run(() => incoming.link.receive(payload.sdp)).catch(() => {});
      incoming.timer = setTimeout(
        () => this.#end(incoming, `Пропущенный звонок: ${this.#nameOf(incoming.peer)}`, false),
        RING_TIMEOUT_S * 1000,
      );
      return 'ringing';
    }
    if (!call || call.id !== payload.callId || call.peer !== msg.sender) return null;
    switch (msg.msgType) {
      case MsgType.CALL_ANSWER:
        if (call.role === 'caller' && call.state === 'calling') this.#answered(call, payload.sdp);
        break;
      case MsgType.CALL_DECLINE:
        this.#end(call, payload.reason === 'busy' ? 'Абонент занят' : 'Звонок отклонён', false);
        break;
      case MsgType.CALL_HANGUP:
        this.#end(
          call,
          call.state === 'ringing'
            ? `Пропущенный звонок: ${this.#nameOf(call.peer)}`
            : 'Звонок завершён',
          false,
        );
        break;
      case MsgType.ICE_CANDIDATE:
        call.link.addCandidate(payload.candidate);
        break;
      case MsgType.CALL_UPDATE:
        this.#update(call, payload);
        break;
    }
    return null;
  }

  // This person's own signalling, sent from another of their devices: an answer or a decline there
  // settles the call that rings here.
  handleOwnSignal(msg) {
    const payload = decodeSignal(msg);
    const call = this.#call;
    if (!payload || call?.state !== 'ringing' || call.id !== payload.callId) return;
    if (call.peer !== msg.recipient) return;
    if (msg.msgType === MsgType.CALL_ANSWER) this.#end(call, 'Принят на другом устройстве', false);
    if (msg.msgType === MsgType.CALL_DECLINE) this.#end(call, 'Отклонён на другом устройстве', false);
  }

  async accept() {
    const call = this.#call;
    if (!call || call.state !== 'ringing') return;
    clearTimeout(call.timer); // the ringing time is over
    this.#setState(call, 'connecting');
    try {
      const link = call.link;
      const opened = this.#connect(call).then(() =>
        Promise.all([
          link.put('audio', call.media.audioTrack),
          link.put('video', call.media.videoTrack),
        ]),
      );
      opened.catch(() => {}); // seen by the answer, unless the call is over first
      // The offer was taken while it rang (a failure there fails the answer). The answer is made
      // while the devices open, and set (which starts the gathering of candidates) only once
      // they are open: a browser offers its real addresses only to a page allowed to capture.
      // It goes out without waiting for the candidates: this side's own checks show the caller
      // where it is, and the candidates found later follow as messages of their own.
      const sdp = await link.run(() => {
        for (const transceiver of link.pc.getTransceivers()) transceiver.direction = 'sendrecv';
        return link.reply({ after: opened, gather: false });
      });
      if (this.#call !== call) return;
      await this.#signal(call, MsgType.CALL_ANSWER, { sdp });
    } catch {
      this.#end(call, 'Не удалось установить соединение', true);
    }
  }

  decline() {
    const call = this.#call;
    if (!call || call.state !== 'ringing') return;
    this.#signal(call, MsgType.CALL_DECLINE, { reason: 'declined' }).catch(() => {});
    this.#end(call, null, false);
  }

  // Ends the call without a notice, as it becomes a group call; `tell`: whether the other side is
  // told (the side that turned it into a group call tells; the other side is the one told).
  endQuietly(tell) {
    return this.#call ? this.#end(this.#call, null, tell) : Promise.resolve();
  }

  // Resolves once the other side has been told (or telling it failed).
  hangup() {
    return this.#call ? this.#end(this.#call, 'Звонок завершён', true) : Promise.resolve();
  }

  // The page is going away: a fetch would be cancelled, a beacon still reaches the server.
  hangupOnUnload() {
    const call = this.#call;
    if (!call?.announced) return;
    const type = call.state === 'ringing' ? MsgType.CALL_DECLINE : MsgType.CALL_HANGUP;
    this.#transport.beacon(call.peer, type, encodeSignal({ callId: call.id }));
  }

  #begin(fields) {
    const call = {
      ...fields,
      announced: false,
      remote: new MediaStream(),
    };
    call.link = this.#link(call);
    this.#wire(call);
    this.#call = call;
    this.#tile.reset();
    this.#tile.setName(this.#nameOf(call.peer));
    this.#ui.overlay.dataset.video = call.video ? 'yes' : 'no';
    showScreen(this.#ui.overlay);
    this.#setState(call, call.state);
    focusInto(this.#ui.overlay, call.state === 'ringing' ? this.#ui.accept : this.#ui.hangup);
    return call;
  }

  #setState(call, state) {
    call.state = state;
    const ui = this.#ui;
    ui.overlay.dataset.state = state;
    const name = this.#nameOf(call.peer);
    const kind = call.video ? 'видеозвонок' : 'аудиозвонок';
    ui.title.textContent =
      { calling: `Вызов: ${name}`, ringing: `Входящий ${kind}: ${name}` }[state] ?? name;
    ui.status.textContent = {
      calling: 'Ожидание ответа…',
      ringing: 'Вас вызывают',
      connecting: 'Соединение…',
      reconnecting: 'Переподключение…',
      active: `Идёт разговор · ${this.#clock.text}`,
    }[state];
    ui.accept.hidden = ui.decline.hidden = state !== 'ringing';
    ui.hangup.hidden = state === 'ringing';
    ui.invite.hidden = state !== 'active';
    ui.hangup.textContent = state === 'calling' ? 'Отменить' : 'Завершить';
    if (state === 'ringing') this.#ringer.start(`Входящий ${kind}: ${name}`);
    else this.#ringer.stop();
    // «Принять» and «Отклонить» give way to «Завершить»: the focus follows.
    if (state !== 'ringing' && lostFocus()) ui.hangup.focus();
    this.#onChange();
  }

  async #connect(call) {
    const media = new LocalMedia({
      put: (kind, track) => this.#put(call, kind, track),
      changed: () => {
        if (this.#call !== call) return;
        this.#controls.render();
        call.channel?.send(media.state);
      },
    });
    call.media = media;
    this.#controls.attach(media, { video: call.video });
    await media.open({ video: call.video });
    if (this.#call !== call) {
      media.close();
      throw new Error('call ended while the devices were opening');
    }
    call.channel.send(media.state);
  }

  // What comes from the other side: its tracks and its state. Set up with the link, before either
  // description, so that no track event is missed (the callee takes the offer while it rings).
  #wire(call) {
    const pc = call.link.pc;
    call.channel = new StateChannel(pc, (state) => {
      if (this.#call === call) this.#tile.setState(state);
    });
    pc.ontrack = (event) => {
      call.remote.addTrack(event.track);
      this.#tile.setStream(call.remote);
    };
  }

  #link(call) {
    // The caller makes the offers, so it also restarts ICE when the connection drops; the callee
    // answers (one side only, so the two never offer at once).
    const link = new PeerLink({
      offers: call.role === 'caller',
      on: {
        candidate: (candidate) =>
          this.#signal(call, MsgType.ICE_CANDIDATE, { candidate }).catch(() => {}),
        connected: () => {
          if (this.#call === call && call.state !== 'active') this.#activate(call);
        },
        interrupted: () => {
          if (this.#call === call && call.state === 'active') this.#setState(call, 'reconnecting');
        },
        restartOffer: (sdp) =>
          this.#call === call &&
          this.#signal(call, MsgType.CALL_UPDATE, { kind: CallUpdate.RESTART_OFFER, sdp }),
        giveUp: () => this.#end(call, 'Соединение потеряно', true),
      },
    });
    return link;
  }

  async #put(call, kind, track) {
    await call.link?.put(kind, track);
  }

  async #update(call, payload) {
    const link = call.link;
    if (typeof payload.sdp !== 'string' || !link) return;
    try {
      if (payload.kind === CallUpdate.RESTART_OFFER && call.role === 'callee') {
        if (call.state === 'active') this.#setState(call, 'reconnecting');
        const sdp = await link.run(() => link.answer(payload.sdp));
        if (this.#call !== call) return;
        await this.#signal(call, MsgType.CALL_UPDATE, { kind: CallUpdate.RESTART_ANSWER, sdp });
      } else if (payload.kind === CallUpdate.RESTART_ANSWER && call.role === 'caller') {
        await link.run(() => link.accept(payload.sdp));
      }
    } catch {
      // A restart that does not apply leaves the call to its own time-outs.
    }
  }

  #activate(call) {
    if (!this.#clock.seconds) this.#clock.start();
    this.#setState(call, 'active');
  }

  async #answered(call, sdp) {
    clearTimeout(call.timer);
    this.#setState(call, 'connecting');
    try {
      await call.link.run(() => call.link.accept(sdp));
    } catch {
      this.#end(call, 'Не удалось установить соединение', true);
    }
  }

  #signal(call, type, fields) {
    return this.#sendSignal(call.peer, type, { callId: call.id, ...fields });
  }

  async #sendSignal(peer, type, payload) {
    const text = encodeSignal(payload);
    const reply = await this.#transport.send(peer, type, text);
    this.#onSignalSent(peer, type, text, reply);
    return reply;
  }

  #end(call, notice, notifyPeer) {
    if (this.#call !== call) return Promise.resolve();
    this.#call = null;
    clearTimeout(call.timer);
    this.#clock.stop();
    this.#ringer.stop();
    let told = Promise.resolve();
    if (notifyPeer && call.announced) {
      const type = call.state === 'ringing' ? MsgType.CALL_DECLINE : MsgType.CALL_HANGUP;
      told = this.#signal(call, type, {}).catch(() => {});
    }
    call.media?.close();
    call.link?.close();
    this.#controls.detach();
    this.#tile.reset();
    const ui = this.#ui;
    hideScreen(ui.overlay);
    delete ui.overlay.dataset.state;
    if (notice) this.#notify(notice);
    this.#onChange();
    return told;
  }
}
