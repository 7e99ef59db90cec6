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
} from '/protocol.js';
import { LocalMedia, StateChannel } from '/media.js';
import { CallClock, CallControls, RemoteTile } from '/callview.js';
import { CandidateQueue, gatheredSdp, lanPeerConnection, newId } from '/peer.js';

// A connection that drops is given this long to come back by itself before the caller restarts
// ICE, and this many restarts, each given RESTART_WAIT_MS, before the call is given up.
const DISCONNECT_GRACE_MS = 2000;
const RESTART_WAIT_MS = 8000;
const MAX_RESTARTS = 3;

// States in which the page waits for the other side's next signalling message.
const WAITING_STATES = new Set(['calling', 'connecting', 'reconnecting']);

// An offer without a video section is an audio-only call.
export function offersVideo(sdp) {
  return /^m=video /m.test(sdp ?? '');
}

// A soft two-tone ring while a call waits for an answer. Browsers may keep audio silent until the
// user has interacted with the page; then the ring is simply not heard.
export class Ringer {
  #ctx = null;
  #timer = 0;

  start() {
    if (this.#timer) return;
    try {
      this.#ctx = new AudioContext();
    } catch {
      return;
    }
    const beep = () => {
      const ctx = this.#ctx;
      const gain = ctx.createGain();
      gain.gain.value = 0.08;
      gain.connect(ctx.destination);
      [440, 480].forEach((frequency) => {
        const osc = ctx.createOscillator();
        osc.frequency.value = frequency;
        osc.connect(gain);
        osc.start();
        osc.stop(ctx.currentTime + 0.8);
      });
    };
    beep();
    this.#timer = setInterval(beep, 2500);
  }

  stop() {
    clearInterval(this.#timer);
    this.#timer = 0;
    this.#ctx?.close().catch(() => {});
    this.#ctx = null;
  }
}

export class CallController {
  #transport; // { send(target, type, text) -> Promise<reply>, beacon(target, type, text) }
  #nameOf; // uid -> display name
  #notify; // text -> shows a short notice
  #onChange; // called when a call starts, changes state or ends
  #onSignalSent; // (peer, type, text, reply) -> the page keeps its own signalling for call lines
  #ui;
  #tile;
  #controls;
  #clock;
  #ringer = new Ringer();
  #call = null;
  #queue = Promise.resolve(); // signalling messages leave in the order they were made

  constructor({ transport, nameOf, notify, onChange, onSignalSent = () => {} }) {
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
    };
    this.#tile = new RemoteTile($('remoteTile'));
    this.#controls = new CallControls({
      notify,
      speakerTargets: () => [this.#tile.video],
      fullscreenTarget: this.#ui.overlay,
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
      const pc = call.pc;
      const audio = pc.addTransceiver('audio', { direction: 'sendrecv' });
      await audio.sender.replaceTrack(call.media.audioTrack);
      if (video) {
        const picture = pc.addTransceiver('video', { direction: 'sendrecv' });
        await picture.sender.replaceTrack(call.media.videoTrack);
      }
      await pc.setLocalDescription(await pc.createOffer());
      const sdp = await this.#gathered(call);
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
        offer: payload.sdp,
        video: offersVideo(payload.sdp),
      });
      incoming.announced = true;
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
        this.#addCandidate(call, payload.candidate);
        break;
      case MsgType.CALL_UPDATE:
        this.#update(call, payload);
        break;
    }
    return null;
  }

  async accept() {
    const call = this.#call;
    if (!call || call.state !== 'ringing') return;
    clearTimeout(call.timer); // the ringing time is over
    this.#setState(call, 'connecting');
    try {
      await this.#connect(call);
      const pc = call.pc;
      await pc.setRemoteDescription({ type: 'offer', sdp: call.offer });
      for (const transceiver of pc.getTransceivers()) {
        const kind = transceiver.receiver.track.kind;
        transceiver.direction = 'sendrecv';
        await transceiver.sender.replaceTrack(
          kind === 'audio' ? call.media.audioTrack : call.media.videoTrack,
        );
      }
      this.#flushCandidates(call);
      await pc.setLocalDescription(await pc.createAnswer());
      const sdp = await this.#gathered(call);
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
      candidates: new CandidateQueue(),
      remote: new MediaStream(),
      restarts: 0,
    };
    this.#call = call;
    this.#tile.reset();
    this.#tile.setName(this.#nameOf(call.peer));
    this.#ui.overlay.dataset.video = call.video ? 'yes' : 'no';
    this.#ui.overlay.hidden = false;
    this.#setState(call, call.state);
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
    ui.hangup.textContent = state === 'calling' ? 'Отменить' : 'Завершить';
    if (state === 'ringing') this.#ringer.start();
    else this.#ringer.stop();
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
    const pc = lanPeerConnection();
    call.pc = pc;
    call.channel = new StateChannel(pc, (state) => {
      if (this.#call === call) this.#tile.setState(state);
    });
    call.channel.send(media.state);
    pc.ontrack = (event) => {
      call.remote.addTrack(event.track);
      this.#tile.setStream(call.remote);
    };
    pc.onicecandidate = (event) => {
      if (event.candidate && call.sdpSent) {
        this.#signal(call, MsgType.ICE_CANDIDATE, { candidate: event.candidate.toJSON() }).catch(
          () => {},
        );
      }
    };
    pc.onconnectionstatechange = () => this.#connectionChanged(call);
  }

  async #put(call, kind, track) {
    const transceiver = call.pc
      ?.getTransceivers()
      .find((t) => t.receiver.track.kind === kind && !t.stopped);
    await transceiver?.sender.replaceTrack(track);
  }

  #connectionChanged(call) {
    const pc = call.pc;
    if (this.#call !== call) return;
    clearTimeout(call.dropTimer);
    switch (pc.connectionState) {
      case 'connected':
        clearTimeout(call.restartTimer);
        if (call.state !== 'active') this.#activate(call);
        break;
      case 'disconnected':
        if (call.state !== 'active' && call.state !== 'reconnecting') break;
        this.#setState(call, 'reconnecting');
        call.dropTimer = setTimeout(() => this.#restartIce(call), DISCONNECT_GRACE_MS);
        break;
      case 'failed':
        if (call.state === 'active' || call.state === 'reconnecting') {
          this.#setState(call, 'reconnecting');
          this.#restartIce(call);
        } else {
          this.#end(call, 'Соединение потеряно', true);
        }
        break;
    }
  }

  // The caller renegotiates with fresh ICE credentials; the callee answers it (one side only, so the
  // two never offer at once). Each side gives up once the restarts have had their time.
  async #restartIce(call) {
    if (this.#call !== call || call.state !== 'reconnecting' || call.restartTimer) return;
    if (call.restarts >= MAX_RESTARTS) {
      this.#end(call, 'Соединение потеряно', true);
      return;
    }
    call.restarts += 1;
    call.restartTimer = setTimeout(() => {
      call.restartTimer = 0;
      if (call.pc.connectionState !== 'connected') this.#restartIce(call);
    }, RESTART_WAIT_MS);
    if (call.role !== 'caller') return;
    try {
      call.sdpSent = false;
      await call.pc.setLocalDescription(await call.pc.createOffer({ iceRestart: true }));
      const sdp = await this.#gathered(call);
      if (this.#call !== call) return;
      await this.#signal(call, MsgType.CALL_UPDATE, { kind: CallUpdate.RESTART_OFFER, sdp });
    } catch {
      // The next round tries again, or the call is given up.
    }
  }

  async #update(call, payload) {
    if (typeof payload.sdp !== 'string' || !call.pc) return;
    try {
      if (payload.kind === CallUpdate.RESTART_OFFER && call.role === 'callee') {
        if (call.state === 'active') this.#setState(call, 'reconnecting');
        call.sdpSent = false;
        await call.pc.setRemoteDescription({ type: 'offer', sdp: payload.sdp });
        await call.pc.setLocalDescription(await call.pc.createAnswer());
        const sdp = await this.#gathered(call);
        if (this.#call !== call) return;
        await this.#signal(call, MsgType.CALL_UPDATE, { kind: CallUpdate.RESTART_ANSWER, sdp });
      } else if (payload.kind === CallUpdate.RESTART_ANSWER && call.role === 'caller') {
        await call.pc.setRemoteDescription({ type: 'answer', sdp: payload.sdp });
      }
    } catch {
      // A restart that does not apply leaves the call to its own time-outs.
    }
  }

  #activate(call) {
    if (!this.#clock.seconds) this.#clock.start();
    this.#setState(call, 'active');
  }

  // The local SDP with the candidates found so far; from here on, new candidates travel on their own.
  async #gathered(call) {
    const sdp = await gatheredSdp(call.pc);
    call.sdpSent = true;
    return sdp;
  }

  async #answered(call, sdp) {
    clearTimeout(call.timer);
    this.#setState(call, 'connecting');
    try {
      await call.pc.setRemoteDescription({ type: 'answer', sdp });
      this.#flushCandidates(call);
    } catch {
      this.#end(call, 'Не удалось установить соединение', true);
    }
  }

  #addCandidate(call, candidate) {
    call.candidates.add(call.pc, candidate);
  }

  #flushCandidates(call) {
    call.candidates.flush(call.pc);
  }

  #signal(call, type, fields) {
    return this.#sendSignal(call.peer, type, { callId: call.id, ...fields });
  }

  #sendSignal(peer, type, payload) {
    const text = encodeSignal(payload);
    const sent = this.#queue.then(async () => {
      const reply = await this.#transport.send(peer, type, text);
      this.#onSignalSent(peer, type, text, reply);
      return reply;
    });
    this.#queue = sent.catch(() => {});
    return sent;
  }

  #end(call, notice, notifyPeer) {
    if (this.#call !== call) return Promise.resolve();
    this.#call = null;
    clearTimeout(call.timer);
    clearTimeout(call.dropTimer);
    clearTimeout(call.restartTimer);
    this.#clock.stop();
    this.#ringer.stop();
    let told = Promise.resolve();
    if (notifyPeer && call.announced) {
      const type = call.state === 'ringing' ? MsgType.CALL_DECLINE : MsgType.CALL_HANGUP;
      told = this.#signal(call, type, {}).catch(() => {});
    }
    call.media?.close();
    call.pc?.close();
    this.#controls.detach();
    this.#tile.reset();
    const ui = this.#ui;
    ui.overlay.hidden = true;
    delete ui.overlay.dataset.state;
    if (notice) this.#notify(notice);
    this.#onChange();
    return told;
  }
}
