// Video calls between two users: WebRTC peer to peer, with the signalling carried as typed chat
// messages (see protocol.js). One call at a time; the overlay in main.html is its only view.
import { MsgType, RING_TIMEOUT_S, decodeSignal, encodeSignal, isFreshOffer } from '/protocol.js';

// How long to wait for the browser to find its ICE candidates before the SDP goes out with those it
// has; later ones follow as ICE_CANDIDATE messages. On a LAN without STUN this is usually instant.
const GATHER_WAIT_MS = 2000;

function newCallId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

async function openCameraAndMicrophone() {
  if (!navigator.mediaDevices?.getUserMedia) return null;
  for (const constraints of [{ video: true, audio: true }, { audio: true }]) {
    try {
      return await navigator.mediaDevices.getUserMedia(constraints);
    } catch {
      // Try with less; without any device the call still receives the other side.
    }
  }
  return null;
}

function stopTracks(stream) {
  stream?.getTracks().forEach((track) => track.stop());
}

function formatDuration(seconds) {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}`;
}

// A soft two-tone ring while a call waits for an answer. Browsers may keep audio silent until the
// user has interacted with the page; then the ring is simply not heard.
class Ringer {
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
  #transport; // { send(target, type, text) -> Promise, beacon(target, type, text) }
  #nameOf; // uid -> display name
  #notify; // text -> shows a short notice
  #onChange; // called when a call starts or ends
  #ui;
  #ringer = new Ringer();
  #call = null;
  #queue = Promise.resolve(); // signalling messages leave in the order they were made

  constructor({ transport, nameOf, notify, onChange }) {
    this.#transport = transport;
    this.#nameOf = nameOf;
    this.#notify = notify;
    this.#onChange = onChange;
    const $ = (id) => document.getElementById(id);
    this.#ui = {
      overlay: $('call'),
      title: $('callTitle'),
      status: $('callStatus'),
      accept: $('callAccept'),
      decline: $('callDecline'),
      hangup: $('callHangup'),
      local: $('localVideo'),
      remote: $('remoteVideo'),
    };
    this.#ui.accept.addEventListener('click', () => this.accept());
    this.#ui.decline.addEventListener('click', () => this.decline());
    this.#ui.hangup.addEventListener('click', () => this.hangup());
  }

  get busy() {
    return this.#call !== null;
  }

  async start(peer) {
    if (this.#call) return;
    const call = this.#begin({ id: newCallId(), peer, role: 'caller', state: 'calling' });
    try {
      await this.#connect(call);
      await call.pc.setLocalDescription(await call.pc.createOffer());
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
  handleSignal(msg, serverNow) {
    const payload = decodeSignal(msg);
    if (!payload) return;
    const call = this.#call;
    if (msg.msgType === MsgType.CALL_OFFER) {
      if (call?.id === payload.callId || !isFreshOffer(msg, serverNow)) return;
      if (call) {
        this.#sendSignal(msg.sender, MsgType.CALL_DECLINE, {
          callId: payload.callId,
          reason: 'busy',
        });
        this.#notify(`Пропущенный звонок: ${this.#nameOf(msg.sender)}`);
        return;
      }
      const incoming = this.#begin({
        id: payload.callId,
        peer: msg.sender,
        role: 'callee',
        state: 'ringing',
        offer: payload.sdp,
      });
      incoming.announced = true;
      incoming.timer = setTimeout(
        () => this.#end(incoming, `Пропущенный звонок: ${this.#nameOf(incoming.peer)}`, false),
        RING_TIMEOUT_S * 1000,
      );
      return;
    }
    if (!call || call.id !== payload.callId || call.peer !== msg.sender) return;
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
    }
  }

  async accept() {
    const call = this.#call;
    if (!call || call.state !== 'ringing') return;
    this.#setState(call, 'connecting');
    try {
      await this.#connect(call);
      await call.pc.setRemoteDescription({ type: 'offer', sdp: call.offer });
      this.#flushCandidates(call);
      await call.pc.setLocalDescription(await call.pc.createAnswer());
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
    const call = { ...fields, announced: false, candidates: [], remote: new MediaStream() };
    this.#call = call;
    this.#ui.overlay.hidden = false;
    this.#setState(call, call.state);
    this.#onChange();
    return call;
  }

  #setState(call, state) {
    call.state = state;
    const ui = this.#ui;
    ui.overlay.dataset.state = state;
    const name = this.#nameOf(call.peer);
    ui.title.textContent =
      { calling: `Вызов: ${name}`, ringing: `Входящий видеозвонок: ${name}` }[state] ?? name;
    ui.status.textContent = {
      calling: 'Ожидание ответа…',
      ringing: 'Вас вызывают',
      connecting: 'Соединение…',
      active: 'Идёт разговор',
    }[state];
    ui.accept.hidden = ui.decline.hidden = state !== 'ringing';
    ui.hangup.hidden = state === 'ringing';
    ui.hangup.textContent = state === 'calling' ? 'Отменить' : 'Завершить';
    if (state === 'ringing') this.#ringer.start();
    else this.#ringer.stop();
  }

  async #connect(call) {
    const stream = await openCameraAndMicrophone();
    if (this.#call !== call) {
      stopTracks(stream);
      throw new Error('call ended while the camera was opening');
    }
    if (!stream) this.#notify('Камера и микрофон недоступны: вас не увидят и не услышат');
    call.stream = stream;
    this.#play(this.#ui.local, stream);
    const pc = new RTCPeerConnection({ iceServers: [] });
    call.pc = pc;
    if (stream) stream.getTracks().forEach((track) => pc.addTrack(track, stream));
    else if (call.role === 'caller') {
      pc.addTransceiver('audio', { direction: 'recvonly' });
      pc.addTransceiver('video', { direction: 'recvonly' });
    }
    pc.ontrack = (event) => {
      call.remote.addTrack(event.track);
      this.#play(this.#ui.remote, call.remote);
    };
    pc.onicecandidate = (event) => {
      if (event.candidate && call.sdpSent) {
        this.#signal(call, MsgType.ICE_CANDIDATE, { candidate: event.candidate.toJSON() }).catch(
          () => {},
        );
      }
    };
    pc.onconnectionstatechange = () => {
      if (this.#call !== call) return;
      if (pc.connectionState === 'connected' && call.state !== 'active') this.#activate(call);
      else if (pc.connectionState === 'failed') this.#end(call, 'Соединение потеряно', true);
    };
  }

  #play(video, stream) {
    if (video.srcObject !== stream) video.srcObject = stream;
    if (stream) video.play().catch(() => {});
  }

  #activate(call) {
    this.#setState(call, 'active');
    const started = Date.now();
    call.clock = setInterval(() => {
      const seconds = Math.floor((Date.now() - started) / 1000);
      this.#ui.status.textContent = `Идёт разговор · ${formatDuration(seconds)}`;
    }, 1000);
  }

  // The local SDP with the candidates found so far; from here on, new candidates travel on their own.
  async #gathered(call) {
    const pc = call.pc;
    if (pc.iceGatheringState !== 'complete') {
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, GATHER_WAIT_MS);
        pc.addEventListener('icegatheringstatechange', () => {
          if (pc.iceGatheringState === 'complete') {
            clearTimeout(timer);
            resolve();
          }
        });
      });
    }
    call.sdpSent = true;
    return pc.localDescription.sdp;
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
    if (call.pc?.remoteDescription) call.pc.addIceCandidate(candidate).catch(() => {});
    else call.candidates.push(candidate);
  }

  #flushCandidates(call) {
    for (const candidate of call.candidates.splice(0)) {
      call.pc.addIceCandidate(candidate).catch(() => {});
    }
  }

  #signal(call, type, fields) {
    return this.#sendSignal(call.peer, type, { callId: call.id, ...fields });
  }

  #sendSignal(peer, type, payload) {
    const sent = this.#queue.then(() => this.#transport.send(peer, type, encodeSignal(payload)));
    this.#queue = sent.catch(() => {});
    return sent;
  }

  #end(call, notice, notifyPeer) {
    if (this.#call !== call) return Promise.resolve();
    this.#call = null;
    clearTimeout(call.timer);
    clearInterval(call.clock);
    this.#ringer.stop();
    let told = Promise.resolve();
    if (notifyPeer && call.announced) {
      const type = call.state === 'ringing' ? MsgType.CALL_DECLINE : MsgType.CALL_HANGUP;
      told = this.#signal(call, type, {}).catch(() => {});
    }
    stopTracks(call.stream);
    call.pc?.close();
    const ui = this.#ui;
    ui.overlay.hidden = true;
    delete ui.overlay.dataset.state;
    ui.local.srcObject = null;
    ui.remote.srcObject = null;
    if (notice) this.#notify(notice);
    this.#onChange();
    return told;
  }
}
