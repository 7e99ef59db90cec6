// One WebRTC link to one other browser, for every use the pages make of one: the two-person call,
// each connection of a group call's mesh, and a file transfer. It owns the peer connection (no STUN
// or TURN: peers on one LAN reach each other directly), the remote candidates that arrive before
// the remote description (a bounded number), the wait for the local candidates before an SDP goes
// out (or no wait, for an answer in a hurry) and the trickling of the later ones, the negotiation
// steps run one after another, and the one policy for a connection that drops: a short grace, then
// ICE restarts by the side that makes offers, each round given its time, until the link is given
// up.
//
// What the messages look like and where they go is the owner's business: the link hands out SDPs
// and candidates and takes those of the other side.

// How long to wait for the browser to find its ICE candidates before the SDP goes out with those it
// has; later ones follow as separate messages. On a LAN without STUN this is usually instant.
export const GATHER_WAIT_MS = 2000;
// A connection that drops is given this long to come back by itself before ICE restarts, then
// this many restarts, each given RESTART_WAIT_MS, before the link is given up.
export const DISCONNECT_GRACE_MS = 2000;
export const RESTART_WAIT_MS = 8000;
export const MAX_RESTARTS = 3;
// Remote candidates kept while the remote description is missing. A LAN host has a handful; more
// than this come from a confused or hostile page and are dropped.
export const MAX_PENDING_CANDIDATES = 32;

export function newId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function lanPeerConnection() {
  return new RTCPeerConnection({ iceServers: [] });
}

export class PeerLink {
  #pc;
  #offers;
  #restarts;
  #on;
  #pending = [];
  #sdpSent = false;
  #everConnected = false;
  #closed = false;
  #chain = Promise.resolve();
  #graceTimer = 0;
  #roundTimer = 0;
  #rounds = 0;
  #offerNumber = 0; // offers sent, a repeated one included
  #offerMade = 0; // the number under which the offer that waits for its answer first went out

  // offers: whether this side makes the offers, and so the ICE restarts (the other side answers).
  // restarts: false for a link that is simply given up when it drops (a file transfer).
  // on.candidate(candidateInit): a local candidate found after this side's SDP went out.
  // on.connected(), on.interrupted(): the connection came up (again), or stopped carrying data.
  // on.restartOffer(sdp): an offer with fresh ICE credentials, for the owner to send.
  // on.giveUp(): the connection failed before it ever came up, or every restart failed.
  constructor({ offers = true, restarts = true, on = {}, peerConnection = lanPeerConnection } = {}) {
    this.#offers = offers;
    this.#restarts = restarts;
    const nothing = () => {};
    this.#on = {
      candidate: nothing,
      connected: nothing,
      interrupted: nothing,
      restartOffer: nothing,
      giveUp: nothing,
      ...on,
    };
    const pc = peerConnection();
    this.#pc = pc;
    pc.addEventListener('icecandidate', (event) => {
      if (event.candidate && this.#sdpSent && !this.#closed) {
        this.#on.candidate(event.candidate.toJSON());
      }
    });
    pc.addEventListener('connectionstatechange', () => this.#changed());
  }

  get pc() {
    return this.#pc;
  }

  get closed() {
    return this.#closed;
  }

  // The number of this side's last offer sent (1 for the first): an answer names the offer it
  // answers.
  get offerNumber() {
    return this.#offerNumber;
  }

  // Whether the last offer of this side has its answer, so that a new one may follow.
  get answered() {
    return this.#pc.signalingState === 'stable' && this.#pc.currentRemoteDescription !== null;
  }

  // Runs the negotiation steps of this link one after another. The promise returned settles with
  // the step; a failed step does not stop the ones after it.
  run(step) {
    const done = this.#chain.then(() => (this.#closed ? undefined : step()));
    this.#chain = done.catch(() => {});
    return done;
  }

  // This side's offer, with the candidates found so far.
  async offer({ iceRestart = false } = {}) {
    this.#sdpSent = false;
    this.#offerNumber += 1;
    this.#offerMade = this.#offerNumber;
    await this.#pc.setLocalDescription(await this.#pc.createOffer({ iceRestart }));
    return this.#gathered();
  }

  // Takes the other side's offer and gives this side's answer. `prepare` runs between the two
  // (to put this side's tracks on the transceivers the offer made).
  async answer(sdp, prepare = async () => {}) {
    await this.receive(sdp);
    await prepare();
    return this.reply();
  }

  // Takes the other side's offer; reply() makes the answer. Nothing leaves this device until then:
  // the candidates are gathered and the checks begin only with this side's own description.
  async receive(sdp) {
    this.#sdpSent = false;
    await this.#pc.setRemoteDescription({ type: 'offer', sdp });
    this.#flush();
  }

  // This side's answer to the offer taken. after: what to wait for between making the answer and
  // setting it, where the gathering of candidates begins. gather: whether the SDP waits (a bounded
  // time) for the candidates; without it the SDP is ready at once, with the candidates found so
  // far, and each later one follows on its own.
  async reply({ after = null, gather = true } = {}) {
    const answer = await this.#pc.createAnswer();
    await after;
    await this.#pc.setLocalDescription(answer);
    return gather ? this.#gathered() : this.#described();
  }

  // Takes the answer to this side's offer; false when no offer of this side waits for one, or when
  // `number` (if given) names another offer than the one that waits (it may have gone out more
  // than once: an answer to any of those fits).
  async accept(sdp, number = null) {
    if (this.#pc.signalingState !== 'have-local-offer') return false;
    if (number !== null && !(number >= this.#offerMade && number <= this.#offerNumber)) {
      return false;
    }
    await this.#pc.setRemoteDescription({ type: 'answer', sdp });
    this.#flush();
    return true;
  }

  // A candidate of the other side: used at once, or kept until the remote description is set.
  addCandidate(candidate) {
    if (this.#closed || !candidate || typeof candidate !== 'object') return;
    if (this.#pc.remoteDescription) {
      this.#pc.addIceCandidate(candidate).catch(() => {});
    } else if (this.#pending.length < MAX_PENDING_CANDIDATES) {
      this.#pending.push(candidate);
    }
  }

  // Sends `track` (or nothing) on the transceiver of its kind.
  async put(kind, track) {
    const transceiver = this.#pc
      .getTransceivers()
      .find((t) => t.receiver.track.kind === kind && !t.stopped);
    await transceiver?.sender.replaceTrack(track);
  }

  // A new offer with fresh ICE credentials, when this side makes the offers and its last offer has
  // been answered (a second offer before that answer would take the place of the one it answers).
  // unanswered: when it has not, the offer that waits goes out again under a new number (with the
  // candidates found since), for an owner whose answers name their offer (accept): so an offer or
  // answer lost on its way is made good. A new offer in its place would have to withdraw it, and
  // the other side may already have taken it: its sections then no longer match.
  restartIce({ unanswered = false } = {}) {
    if (!this.#offers) return Promise.resolve();
    return this.run(async () => {
      let sdp;
      if (this.answered) {
        sdp = await this.offer({ iceRestart: true });
      } else if (unanswered && this.#pc.signalingState === 'have-local-offer') {
        this.#offerNumber += 1;
        sdp = this.#described();
      } else {
        return;
      }
      if (!this.#closed) await this.#on.restartOffer(sdp);
    });
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#stopTimers();
    this.#pending = [];
    this.#pc.close();
  }

  #flush() {
    for (const candidate of this.#pending.splice(0)) {
      this.#pc.addIceCandidate(candidate).catch(() => {});
    }
  }

  // The local SDP with the candidates found so far, after at most GATHER_WAIT_MS; from here on, new
  // candidates travel on their own.
  async #gathered() {
    const pc = this.#pc;
    if (pc.iceGatheringState !== 'complete') {
      await new Promise((resolve) => {
        const check = () => {
          if (pc.iceGatheringState !== 'complete') return;
          clearTimeout(timer);
          pc.removeEventListener('icegatheringstatechange', check);
          resolve();
        };
        const timer = setTimeout(() => {
          pc.removeEventListener('icegatheringstatechange', check);
          resolve();
        }, GATHER_WAIT_MS);
        pc.addEventListener('icegatheringstatechange', check);
      });
    }
    return this.#described();
  }

  // The local SDP as it goes out: candidates found from here on travel on their own.
  #described() {
    this.#sdpSent = true;
    return this.#pc.localDescription.sdp;
  }

  #stopTimers() {
    clearTimeout(this.#graceTimer);
    clearTimeout(this.#roundTimer);
    this.#graceTimer = this.#roundTimer = 0;
  }

  #changed() {
    if (this.#closed) return;
    switch (this.#pc.connectionState) {
      case 'connected':
        this.#stopTimers();
        this.#rounds = 0;
        this.#everConnected = true;
        this.#on.connected();
        break;
      case 'disconnected':
        // A link without restarts waits for 'failed': a blip may still pass by itself.
        if (!this.#everConnected || !this.#restarts) break;
        clearTimeout(this.#graceTimer);
        this.#on.interrupted();
        this.#graceTimer = setTimeout(() => this.#round(), DISCONNECT_GRACE_MS);
        break;
      case 'failed':
        clearTimeout(this.#graceTimer);
        if (!this.#everConnected) {
          this.#on.giveUp();
          break;
        }
        this.#on.interrupted();
        this.#round();
        break;
    }
  }

  // One round of the restart policy: both sides count the rounds; the offering side restarts.
  #round() {
    this.#graceTimer = 0;
    if (this.#closed || this.#roundTimer || this.#pc.connectionState === 'connected') return;
    if (!this.#restarts || this.#rounds >= MAX_RESTARTS) {
      this.#on.giveUp();
      return;
    }
    this.#rounds += 1;
    this.#roundTimer = setTimeout(() => {
      this.#roundTimer = 0;
      if (!this.#closed && this.#pc.connectionState !== 'connected') this.#round();
    }, RESTART_WAIT_MS);
    this.restartIce().catch(() => {
      // The next round tries again, or the link is given up.
    });
  }
}

// Signalling messages to one person leave one at a time, in the order they were made (a candidate
// must not overtake the offer it belongs to); to different people, side by side. All the page's
// signalling to a person, of every kind, goes through the one queue of that person.
export class SignalQueues {
  #send;
  #queues = new Map(); // uid -> the promise of the last message to that person

  constructor(send) {
    this.#send = send;
  }

  send(uid, type, text) {
    const previous = this.#queues.get(uid) ?? Promise.resolve();
    const sent = previous.then(() => this.#send(uid, type, text));
    const settled = sent.catch(() => {});
    this.#queues.set(uid, settled);
    settled.then(() => {
      if (this.#queues.get(uid) === settled) this.#queues.delete(uid);
    });
    return sent;
  }

  // How many people have messages under way (for tests).
  get busyPeers() {
    return this.#queues.size;
  }
}
