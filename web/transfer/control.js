// Files and pictures sent from one browser to the other: through the server's relay when it offers
// one, sealed with a key that only the two pages know (relay.js, seal.js), else straight over a
// WebRTC data channel. The server carries the short FILE messages that set a transfer up (see
// protocol.js) and, when relayed, ciphertext; it never sees a byte of a file in the clear.
//
// This is a transfer's control: the offers and the answers to them, the FILE messages, what
// happens on the connection and its channel (channel.js), and the one way a transfer ends. The
// bytes go out in send.js and come in in receive.js; received files wait in the browser's storage
// (storage.js); the card in the conversation is view.js's.
import {
  FILE_OFFER_TTL_S,
  FileKind,
  MsgType,
  decodeFileSignal,
  encodeSignal,
  isFreshFileOffer,
  pendingFileOffersIn,
} from '../protocol.js';
import { newId } from '../rtc/link.js';
import * as channel from './channel.js';
import { Receiver, offeredFiles } from './receive.js';
import { RelayClient } from './relay.js';
import { MAX_FILES_PER_OFFER, Sender, describeFiles } from './send.js';
import { ReceivedFiles, roomInStorage } from './storage.js';
import { TransferCard, formatSize, isPicture, offerFilesFrom } from './view.js';

const CONNECT_TIMEOUT_MS = 30000;
const MAX_WAITING_OFFERS_PER_PEER = 10;
// Room left beside the files themselves for the file system's own records.
const STORAGE_SPARE_BYTES = 1024 * 1024;

const FINAL = new Set(['done', 'declined', 'cancelled', 'expired', 'failed']);
const ACTIVE = new Set(['connecting', 'sending', 'receiving', 'checking']);

export class TransferController {
  // { send(target, type, text) -> Promise of the reply, beacon(target, type, text) }; messages to
  // one person leave in the order they were made.
  #transport;
  #nameOf; // uid -> display name
  #isOnline; // uid -> whether the contact is online now
  #notify; // text -> shows a short notice
  #addEntry; // (peer, {when, outgoing, element}) -> puts a card into the conversation
  #formatTime; // server time -> text
  #onWaiting; // called when a transfer starts to wait for the other side's SDP
  #transfers = new Map(); // id -> transfer
  #sender;
  #receiver;
  #received = new ReceivedFiles(newId());
  #relays = new RelayClient();

  constructor({ transport, nameOf, isOnline, notify, addEntry, formatTime, onWaiting }) {
    this.#transport = transport;
    this.#nameOf = nameOf;
    this.#isOnline = isOnline;
    this.#notify = notify;
    this.#addEntry = addEntry;
    this.#formatTime = formatTime;
    this.#onWaiting = onWaiting;
    const control = {
      setState: (...args) => this.#setState(...args),
      fail: (...args) => this.#fail(...args),
      finish: (...args) => this.#finish(...args),
      ended: (t) => FINAL.has(t.state),
      tell: channel.tell,
    };
    this.#sender = new Sender(control, this.#relays);
    this.#receiver = new Receiver(control, this.#received, this.#relays);
  }

  // The ways to offer files (see offerFilesFrom) to the person whose conversation is open
  // (currentPeer()).
  attach({ currentPeer, ...places }) {
    offerFilesFrom(places, (files) => {
      const peer = currentPeer();
      if (peer && files.length > 0) this.offer(peer, files);
    });
  }

  // True while a transfer is being connected: its next signalling message is due soon, so the page
  // polls faster.
  get waiting() {
    for (const t of this.#transfers.values()) if (t.state === 'connecting') return true;
    return false;
  }

  async offer(peer, files) {
    if (!this.#isOnline(peer)) {
      this.#notify(`${this.#nameOf(peer)} не в сети: файлы можно передать, только пока собеседник в сети`);
      return;
    }
    for (let i = 0; i < files.length; i += MAX_FILES_PER_OFFER) {
      await this.#offerGroup(peer, files.slice(i, i + MAX_FILES_PER_OFFER));
    }
  }

  // A FILE message from /newmessages.
  handleSignal(msg, serverNow) {
    const signal = decodeFileSignal(msg);
    if (!signal) return;
    if (signal.kind === FileKind.OFFER) {
      this.#offered(msg, signal, serverNow);
      return;
    }
    const t = this.#transfers.get(signal.id);
    if (!t || t.peer !== msg.sender || FINAL.has(t.state)) return;
    const sdp = typeof signal.sdp === 'string' ? signal.sdp : null;
    switch (signal.kind) {
      case FileKind.ACCEPT:
        if (t.outgoing && t.state === 'offered' && sdp) this.#accepted(t, sdp);
        break;
      case FileKind.ANSWER:
        if (!t.outgoing && t.state === 'connecting' && sdp && !t.answered) this.#answered(t, sdp);
        break;
      case FileKind.ICE:
        t.link?.addCandidate(signal.candidate);
        break;
      case FileKind.DECLINE:
        if (t.outgoing && t.state === 'offered') this.#finish(t, 'declined', 'Получатель отказался');
        break;
      case FileKind.CANCEL:
        this.#cancelledByPeer(t, signal.reason);
        break;
    }
  }

  // The history of a conversation that was just opened: it delivers the messages it returns that
  // were sent to this user, so offers and replies that arrived just now are taken from here.
  handleHistory(messages, peer, serverNow) {
    const pending = new Set(pendingFileOffersIn(messages, peer, serverNow));
    for (const msg of messages) {
      const signal = decodeFileSignal(msg);
      if (!signal) continue;
      if (signal.kind === FileKind.OFFER ? pending.has(msg) : this.#transfers.has(signal.id)) {
        this.handleSignal(msg, serverNow);
      }
    }
  }

  // Logout: cancels every transfer under way and resolves once the other sides have been told.
  cancelAll() {
    const active = [...this.#transfers.values()].filter((t) => this.#mayCancel(t));
    return Promise.all(active.map((t) => this.#cancel(t)));
  }

  // The page is going away: a fetch would be cancelled, a beacon still reaches the server.
  cancelOnUnload() {
    for (const t of this.#transfers.values()) {
      if (!this.#mayCancel(t)) continue;
      const payload = { kind: FileKind.CANCEL, id: t.id };
      this.#transport.beacon(t.peer, MsgType.FILE, encodeSignal(payload));
    }
  }

  // ---- Offers ----

  async #offerGroup(peer, files) {
    const entries = await describeFiles(files);
    const t = this.#create({ id: newId(), peer, outgoing: true, files: entries });
    let reply;
    try {
      const offered = entries.map(({ name, size, type, preview }) =>
        preview ? { name, size, type, preview } : { name, size, type },
      );
      reply = await this.#signal(t, FileKind.OFFER, { files: offered });
    } catch {
      this.#transfers.delete(t.id);
      this.#notify('Не удалось предложить файлы');
      return;
    }
    // The sender shows its own pictures in full at once.
    const shown = entries.map((e) => ({
      ...e,
      preview: isPicture(e.type) ? URL.createObjectURL(e.file) : undefined,
    }));
    this.#show(t, shown, reply.timestamp);
    this.#setState(t, 'offered', 'Ожидание ответа…', { cancel: true });
    t.timer = setTimeout(
      () => this.#finish(t, 'expired', 'Предложение истекло: получатель не ответил', { tell: 'expired' }),
      FILE_OFFER_TTL_S * 1000,
    );
  }

  #offered(msg, signal, serverNow) {
    if (this.#transfers.has(signal.id)) return;
    const files = offeredFiles(signal.files);
    if (!files) return;
    // A flood of offers from one person would add a card and a timer each: beyond a few waiting
    // at once, more are dropped until those are answered.
    let waiting = 0;
    for (const other of this.#transfers.values()) {
      if (!other.outgoing && other.peer === msg.sender && other.state === 'offered') waiting += 1;
    }
    if (waiting >= MAX_WAITING_OFFERS_PER_PEER) return;
    const t = this.#create({ id: signal.id, peer: msg.sender, outgoing: false, files });
    this.#show(t, files, msg.when);
    if (!isFreshFileOffer(msg, serverNow)) {
      this.#finish(t, 'expired', 'Предложение истекло, пока вас не было: файлы не получены');
      return;
    }
    this.#setState(t, 'offered', 'Принять файлы?', { accept: true, decline: true });
    const left = msg.when + FILE_OFFER_TTL_S - serverNow;
    t.timer = setTimeout(() => this.#finish(t, 'expired', 'Предложение истекло'), left * 1000);
  }

  #create(fields) {
    const t = {
      ...fields,
      total: fields.files.reduce((sum, f) => sum + f.size, 0),
      state: 'new',
      moved: 0, // bytes sent or received
      acked: 0, // sender: bytes that the recipient has written; recipient: bytes on disk
      verified: 0, // files checked by the recipient
      confirmed: new Set(), // sender: indexes of the files that the recipient has confirmed
      expected: [], // recipient: SHA-256 announced for each file
      wake: null, // a pause, waiting for room in the channel or on the recipient's disk
      relayed: new Set(), // indexes of the files that go through the server's relay
      authentic: new Set(), // recipient: relayed files whose every chunk opened
      relay: null, // {id, abort: AbortController} of the file in the relay now
    };
    this.#transfers.set(t.id, t);
    return t;
  }

  #show(t, files, when) {
    t.card = new TransferCard({
      id: t.id,
      files,
      outgoing: t.outgoing,
      peerName: this.#nameOf(t.peer),
      time: this.#formatTime(when),
      actions: {
        accept: () => this.#accept(t),
        decline: () => this.#decline(t),
        cancel: () => this.#cancel(t),
      },
    });
    this.#addEntry(t.peer, { when, outgoing: t.outgoing, element: t.card.item });
  }

  #setState(t, state, text, buttons) {
    t.state = state;
    t.card.set(state, text, buttons);
    if (state === 'connecting') this.#onWaiting();
  }

  #mayCancel(t) {
    return t.outgoing ? !FINAL.has(t.state) : ACTIVE.has(t.state);
  }

  // ---- Connection ----

  async #accept(t) {
    if (t.state !== 'offered') return;
    clearTimeout(t.timer);
    this.#setState(t, 'connecting', 'Соединение…', { cancel: true });
    const room = await roomInStorage();
    if (t.state !== 'connecting') return;
    if (room < t.total + STORAGE_SPARE_BYTES) {
      this.#fail(
        t,
        `Не хватает места в хранилище браузера: нужно ${formatSize(t.total)}, ` +
          `свободно ${formatSize(Math.max(0, room))}. Освободите место и попросите отправить файлы снова`,
      );
      return;
    }
    try {
      t.sink = this.#receiver.openSink(t);
      this.#connect(t);
      const sdp = await t.link.run(() => t.link.offer());
      if (t.state !== 'connecting') return;
      await this.#signal(t, FileKind.ACCEPT, { sdp });
      this.#connectTimeout(t);
    } catch {
      this.#fail(t, 'Не удалось соединиться с отправителем');
    }
  }

  async #accepted(t, offerSdp) {
    clearTimeout(t.timer);
    this.#setState(t, 'connecting', 'Соединение…', { cancel: true });
    try {
      this.#connect(t);
      const sdp = await t.link.run(() => t.link.answer(offerSdp));
      if (t.state !== 'connecting') return;
      await this.#signal(t, FileKind.ANSWER, { sdp });
      this.#connectTimeout(t);
    } catch {
      this.#fail(t, 'Не удалось соединиться с получателем');
    }
  }

  async #answered(t, sdp) {
    t.answered = true;
    try {
      await t.link.run(() => t.link.accept(sdp));
    } catch {
      this.#fail(t, 'Не удалось соединиться с отправителем');
    }
  }

  #connectTimeout(t) {
    if (t.dc.readyState === 'open') return;
    t.timer = setTimeout(
      () => this.#fail(t, 'Не удалось соединиться: собеседник недоступен напрямую'),
      CONNECT_TIMEOUT_MS,
    );
  }

  #connect(t) {
    channel.connect(t, {
      candidate: (candidate) => {
        if (!FINAL.has(t.state)) this.#signal(t, FileKind.ICE, { candidate }).catch(() => {});
      },
      giveUp: () => this.#fail(t, 'Соединение с собеседником потеряно'),
      open: () => {
        clearTimeout(t.timer);
        if (t.state !== 'connecting') return;
        if (t.outgoing) this.#sender.send(t);
        else this.#receiver.start(t);
      },
      text: (text) => this.#heard(t, text),
      chunk: (data) => this.#receiver.chunk(t, data),
      drained: () => this.#sender.wake(t),
      closed: () => {
        this.#sender.wake(t);
        if (!FINAL.has(t.state)) this.#fail(t, 'Соединение прервано', { tell: false });
      },
    });
  }

  // A message on the channel: a cancellation from either side, or one for the sender or the
  // recipient.
  #heard(t, text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message?.kind === 'cancel') this.#cancelledByPeer(t, message.reason);
    else if (t.outgoing) this.#sender.hears(t, message);
    else this.#receiver.hears(t, message);
  }

  // ---- Ending ----

  #decline(t) {
    if (t.state !== 'offered') return;
    this.#signal(t, FileKind.DECLINE).catch(() => {});
    this.#finish(t, 'declined', 'Вы отказались от файлов');
  }

  #cancel(t) {
    if (!this.#mayCancel(t)) return Promise.resolve();
    const text = t.state === 'offered' ? 'Вы отменили предложение' : 'Вы отменили передачу';
    return this.#finish(t, 'cancelled', text, { tell: 'cancel' });
  }

  #cancelledByPeer(t, reason) {
    if (reason === 'expired') {
      this.#finish(t, 'expired', 'Предложение истекло');
    } else if (reason === 'failed') {
      this.#finish(t, 'failed', 'Передача не удалась у собеседника');
    } else {
      const who = t.outgoing ? 'Получатель' : 'Отправитель';
      const what = t.state === 'offered' ? 'предложение' : 'передачу';
      this.#finish(t, 'cancelled', `${who} отменил ${what}`);
    }
  }

  #fail(t, text, { tell = true } = {}) {
    return this.#finish(t, 'failed', text, { tell: tell ? 'failed' : null });
  }

  // The one way a transfer ends. tell: null, or the reason to send to the other side
  // ("cancel" sends none).
  #finish(t, state, text, { tell = null } = {}) {
    if (FINAL.has(t.state)) return Promise.resolve();
    clearTimeout(t.timer);
    t.card.stopProgress();
    const announced = t.card !== undefined;
    this.#setState(t, state, text);
    let told = Promise.resolve();
    if (tell && announced) {
      const reason = tell === 'cancel' ? {} : { reason: tell };
      channel.tell(t, { kind: 'cancel', ...reason }); // and through the server, in case it is not open
      told = this.#signal(t, FileKind.CANCEL, reason).catch(() => {});
    }
    this.#sender.wake(t);
    if (t.relay) {
      // Either side may end the relay: the server frees its chunks at once.
      t.relay.abort.abort();
      this.#relays.close(t.relay.id).catch(() => {});
      t.relay = null;
    }
    if (t.sink) {
      t.sink.postMessage({ op: 'close' });
      // What arrived of a transfer that did not complete is of no use.
      if (state !== 'done') this.#received.discard(t.id);
    }
    channel.hangUp(t);
    return told;
  }

  #signal(t, kind, fields = {}) {
    const payload = { kind, id: t.id, ...fields };
    return this.#transport.send(t.peer, MsgType.FILE, encodeSignal(payload));
  }
}
