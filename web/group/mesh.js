// The mesh of a group call: one connection (rtc/link.js) to every other participant, made,
// restarted and dropped here. In each pair the same side makes every offer (rules.js). The
// session (session.js) hands this the call and the connection messages that belong to it, and
// gets back what it needs to show and decide: the call changed, someone left, nobody is left.
import { GroupKind, RING_TIMEOUT_S } from '../protocol.js';
import { GROUP_MAX_PARTICIPANTS, makesOffer, uidsIn, videoLimits } from './rules.js';
import { StateChannel } from '../media.js';
import { PeerLink } from '../rtc/link.js';
import { PeerTile } from './tile.js';

// A connection that has not come up in this time is tried again, at most MAX_ATTEMPTS times in
// all: the offering side makes a new offer with fresh ICE credentials, whether or not its last one
// was answered (either may have been lost on its way, and each answer names its offer), and the
// other side, if no offer reached it, asks again with a join. Then the participant is dropped from
// one's own grid (the others decide for themselves).
// A connection that was up and drops follows the link's own restart policy (rtc/link.js).
const CONNECT_TIMEOUT_MS = 20000;
const MAX_ATTEMPTS = 3;
// A participant whose page closed or reloaded keeps a place this long, so that the call does not end
// while that person comes back.
const AWAY_GRACE_MS = RING_TIMEOUT_S * 1000;

export class GroupMesh {
  // { myUid(), nameOf(uid), notify(text), send(uid, kind, callId, fields) -> Promise,
  //   current(call): whether it is still the page's call, members(call), render(call),
  //   remember(call), checkAlone(call, reason), firstConnected(): the first connection is up }
  #session;

  constructor(session) {
    this.#session = session;
  }

  // ---- Connection messages ----

  // A connection message of `call` (joining, offer, answer, candidate, leaving) from msg.sender.
  handle(call, msg, payload) {
    switch (payload.kind) {
      case GroupKind.JOIN:
        return this.joined(call, msg, payload);
      case GroupKind.OFFER:
        return this.offered(call, msg, payload);
      case GroupKind.ANSWER:
        return this.answered(call, msg, payload);
      case GroupKind.ICE:
        return this.candidate(call, msg, payload);
      case GroupKind.LEAVE:
        return this.left(call, msg, payload);
      case GroupKind.MEMBERS:
        return this.told(call, msg, payload);
    }
  }

  // Someone in the call names who is in it with them now (see #tellOthers).
  told(call, msg, { sid, to, members }) {
    const peer = call.peers.get(msg.sender);
    if (!peer?.pc || peer.sid !== sid || to !== call.sid) return;
    this.#heard(call, peer, members);
  }

  joined(call, msg, { sid, members }) {
    const peer = call.peers.get(msg.sender);
    if (peer?.sid === sid) {
      // That stay asks again: no offer of this side reached it in its time (unless the join crossed
      // the answer, which says that one did).
      const waiting = peer.pc && !peer.connected && !peer.link.answered;
      if (waiting && makesOffer(this.#session.myUid(), peer.uid)) {
        peer.link.restartIce({ unanswered: true }).catch(() => {});
      }
      return;
    }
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

  offered(call, msg, { sid, to, sdp, members, n }) {
    if (typeof sdp !== 'string' || (to != null && to !== call.sid)) return;
    const number = Number.isSafeInteger(n) ? n : null;
    let peer = call.peers.get(msg.sender);
    if (peer?.sid === sid && !(number === null ? to != null : number > peer.offerTaken)) {
      return; // an offer of this stay that is not newer than the last one taken
    }
    if (!peer || (peer.sid !== null && peer.sid !== sid)) {
      if (peer && msg.when < peer.since) return;
      peer = this.#takePeer(call, msg.sender, sid, msg.when);
      if (!peer) return;
    }
    peer.sid = sid;
    if (number !== null) peer.offerTaken = number;
    this.#heard(call, peer, members);
    this.#work(call, peer, async () => {
      const answer = await peer.link.answer(sdp, () => this.sendLocalTracks(call, peer));
      if (!this.#current(call, peer)) return;
      await this.#session.send(peer.uid, GroupKind.ANSWER, call.id, {
        sid: call.sid,
        to: peer.sid,
        sdp: answer,
        members: this.#session.members(call),
        ...(number === null ? {} : { n: number }),
      });
    });
  }

  answered(call, msg, { sid, to, sdp, members, n }) {
    const peer = call.peers.get(msg.sender);
    if (!peer || to !== call.sid || typeof sdp !== 'string') return;
    if (peer.sid !== null && peer.sid !== sid) return;
    peer.sid = sid;
    this.#heard(call, peer, members);
    const number = Number.isSafeInteger(n) ? n : null;
    this.#work(call, peer, () => peer.link.accept(sdp, number));
  }

  candidate(call, msg, { sid, to, candidate }) {
    const peer = call.peers.get(msg.sender);
    if (!peer?.pc || peer.sid !== sid || (to != null && to !== call.sid)) return;
    peer.link.addCandidate(candidate);
  }

  left(call, msg, { sid, away }) {
    const peer = call.peers.get(msg.sender);
    if (!peer || (peer.sid !== null && peer.sid !== sid)) return;
    call.left.set(msg.sender, Date.now());
    if (away === true) {
      this.#setAway(call, peer);
      return;
    }
    call.known.delete(msg.sender);
    this.dropPeer(call, peer);
    this.#session.notify(`${this.#session.nameOf(peer.uid)} выходит из звонка`);
    this.#session.checkAlone(call);
  }

  // ---- Connections ----

  // Someone this page has not met in this call: the one who makes the offer in the pair starts.
  contact(call, uid) {
    if (uid === this.#session.myUid() || call.peers.has(uid)) return;
    const peer = this.#takePeer(call, uid, null, 0);
    if (peer) this.#greet(call, peer);
  }

  #greet(call, peer) {
    if (makesOffer(this.#session.myUid(), peer.uid)) {
      this.#offer(call, peer);
    } else {
      this.#session.send(peer.uid, GroupKind.JOIN, call.id, {
        sid: call.sid,
        members: this.#session.members(call),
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
    for (const uid of uidsIn(members)) {
      if ((call.left.get(uid) ?? 0) > recent) continue; // a list written before that person left
      this.contact(call, uid);
    }
  }

  // A connection to `uid` for its stay `sid` (null while unknown), replacing an older one. Null when
  // the call is full.
  #takePeer(call, uid, sid, when) {
    const old = call.peers.get(uid);
    if (!old && call.peers.size + 1 >= GROUP_MAX_PARTICIPANTS) {
      if (sid !== null) this.#session.send(uid, GroupKind.FULL, call.id);
      return null;
    }
    if (old) this.dropPeer(call, old, { keepTile: true });
    const invitation = call.invited.get(uid);
    if (invitation) {
      clearTimeout(invitation.timer);
      call.invited.delete(uid);
    }
    call.left.delete(uid);
    const tile = old?.tile ?? invitation?.tile ?? new PeerTile(this.#session.nameOf(uid));
    tile.view.reset();
    tile.setState('connecting', 'Соединение…');
    const peer = {
      uid,
      sid,
      since: when,
      state: 'connecting',
      connected: false,
      attempts: 0,
      offerTaken: 0,
      link: null,
      pc: null,
      tracksSent: false,
      remote: new MediaStream(),
      tile,
      mic: true,
    };
    call.peers.set(uid, peer);
    this.#connect(call, peer);
    this.#session.render(call);
    if (invitation && sid !== null) this.#tellOthers(call, peer);
    return peer;
  }

  // Someone this page invited has come: the others in the call hear of it at once, so that they
  // connect to the newcomer side by side with this page instead of after it (the newcomer learns of
  // them only once its connection to someone in the call is up). Each takes the list from this
  // page only once connected to it, as any list of members. Only the inviter tells: the others
  // hear of the newcomer from it, and one who returns after a reload contacts everyone itself.
  #tellOthers(call, newcomer) {
    const members = this.#session.members(call);
    for (const peer of call.peers.values()) {
      if (peer === newcomer || peer.sid === null || !peer.pc) continue;
      this.#session.send(peer.uid, GroupKind.MEMBERS, call.id, {
        sid: call.sid,
        to: peer.sid,
        members,
      });
    }
  }

  #connect(call, peer) {
    // In each pair the same side makes every offer (rules.js), the ICE restarts included.
    const offers = makesOffer(this.#session.myUid(), peer.uid);
    const link = new PeerLink({
      offers,
      on: {
        candidate: (candidate) => {
          if (!this.#current(call, peer)) return;
          const fields = { sid: call.sid, to: peer.sid, candidate };
          this.#session.send(peer.uid, GroupKind.ICE, call.id, fields);
        },
        connected: () => this.#current(call, peer) && this.#connected(call, peer),
        interrupted: () => this.#current(call, peer) && this.#interrupted(call, peer),
        restartOffer: (sdp) => this.#current(call, peer) && this.#sendOffer(call, peer, sdp),
        giveUp: () => {
          if (!this.#current(call, peer)) return;
          // Before it ever came up, the connection's own attempts decide (see #giveUp).
          if (!peer.connected) {
            if (offers) link.restartIce({ unanswered: true }).catch(() => {});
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
    this.#session.firstConnected();
    this.#applyLimits(call);
    this.#session.render(call);
  }

  // A connection that was up stops carrying media: the link restarts ICE; if nothing comes back
  // in time the participant is dropped here (#lost).
  #interrupted(call, peer) {
    peer.state = 'reconnecting';
    peer.tile.setState('reconnecting', 'Переподключение…');
    clearTimeout(peer.timer);
    this.#session.render(call);
  }

  #lost(call, peer) {
    this.dropPeer(call, peer);
    this.#session.notify(`Связь с участником потеряна: ${this.#session.nameOf(peer.uid)}`);
    this.#session.checkAlone(call, 'lost');
  }

  // A connection that has not come up in its time: tried again, or given up.
  #giveUp(call, peer) {
    if (!this.#current(call, peer) || peer.pc.connectionState === 'connected') return;
    peer.attempts += 1;
    if (peer.attempts < MAX_ATTEMPTS) {
      peer.timer = setTimeout(() => this.#giveUp(call, peer), CONNECT_TIMEOUT_MS);
      if (makesOffer(this.#session.myUid(), peer.uid)) {
        peer.link.restartIce({ unanswered: true }).catch(() => {});
      } else if (!peer.pc.remoteDescription) {
        this.#greet(call, peer);
      }
      return;
    }
    this.dropPeer(call, peer);
    this.#session.checkAlone(call);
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
      if (call.peers.get(peer.uid) !== peer || !this.#session.current(call)) return;
      this.dropPeer(call, peer);
      this.#session.checkAlone(call);
    }, AWAY_GRACE_MS);
    this.#applyLimits(call);
    this.#session.render(call);
  }

  dropPeer(call, peer, { keepTile = false } = {}) {
    clearTimeout(peer.timer);
    peer.link?.close();
    peer.link = peer.pc = null;
    if (call.peers.get(peer.uid) === peer) call.peers.delete(peer.uid);
    if (!keepTile) peer.tile.root.remove();
    this.#applyLimits(call);
    this.#session.remember(call);
    this.#session.render(call);
  }

  // ---- Negotiation ----

  // The first offer of a connection; later ones are ICE restarts, which the link makes.
  #offer(call, peer) {
    this.#work(call, peer, async () => {
      if (!peer.tracksSent) await this.sendLocalTracks(call, peer);
      const sdp = await peer.link.offer();
      if (this.#current(call, peer)) await this.#sendOffer(call, peer, sdp);
    });
  }

  #sendOffer(call, peer, sdp) {
    return this.#session.send(peer.uid, GroupKind.OFFER, call.id, {
      sid: call.sid,
      to: peer.sid,
      sdp,
      members: this.#session.members(call),
      n: peer.link.offerNumber,
    });
  }

  // One audio and one video transceiver per connection, in that order, each sending this device's
  // track of its kind if it has one: a camera that opens later, another device or a shared screen
  // only replaces a track.
  async sendLocalTracks(call, peer) {
    const pc = peer.pc;
    if (pc.getTransceivers().length === 0) {
      pc.addTransceiver('audio', { direction: 'sendrecv' });
      pc.addTransceiver('video', { direction: 'sendrecv' });
    }
    for (const transceiver of pc.getTransceivers()) transceiver.direction = 'sendrecv';
    peer.tracksSent = true;
    await this.put(peer, 'audio', call.media?.audioTrack ?? null);
    await this.put(peer, 'video', call.media?.videoTrack ?? null);
  }

  async put(peer, kind, track) {
    await peer.link?.put(kind, track);
  }

  // This device's track of `kind` (or none) to everyone in the call.
  putAll(call, kind, track) {
    return Promise.all([...call.peers.values()].map((peer) => this.put(peer, kind, track)));
  }

  // The devices have opened: connections made meanwhile get the tracks now.
  async mediaOpened(call) {
    for (const peer of call.peers.values()) {
      if (peer.pc && peer.tracksSent) await this.sendLocalTracks(call, peer);
    }
  }

  // The steps of one connection's negotiation run one after another; a failure drops that person.
  #work(call, peer, step) {
    peer.link
      .run(() => (this.#current(call, peer) ? step() : undefined))
      .catch(() => {
        if (!this.#current(call, peer)) return;
        this.dropPeer(call, peer);
        this.#session.checkAlone(call);
      });
  }

  #current(call, peer) {
    return this.#session.current(call) && call.peers.get(peer.uid) === peer && peer.pc !== null;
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
}
