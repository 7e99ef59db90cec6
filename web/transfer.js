// Files and pictures sent straight from one browser to the other over a WebRTC data channel. The
// server carries only the short FILE messages that set a transfer up (see protocol.js); it never
// sees a byte of a file. The sender reads each file in slices, hashes it on the way and sends it in
// chunks, held back by the channel's buffered amount and by how much the recipient has written to
// disk; the recipient writes and hashes in a worker (transfer-sink.js) and compares the SHA-256
// that the sender sends after each file.
import {
  FILE_OFFER_TTL_S,
  FileKind,
  MsgType,
  decodeFileSignal,
  encodeSignal,
  isFreshFileOffer,
  pendingFileOffersIn,
} from './protocol.js';
import { PeerLink, newId } from './rtc/link.js';
import { ReceivedFiles, roomInStorage } from './transfer-storage.js';
import { TransferCard, formatSize, isPicture, withoutBidiControls } from './transfer-view.js';

// One data channel message, or less when the other browser takes less; larger messages cost less
// processor time per byte.
const CHUNK_BYTES = 256 * 1024;
const SMALL_CHUNK_BYTES = 64 * 1024; // when the channel does not say what it takes
const READ_BYTES = 1024 * 1024; // one read from the file
// The sender pauses above BUFFER_HIGH bytes queued in the channel and goes on below BUFFER_LOW
// (Chromium closes a channel whose queue passes 16 MiB), and never runs more than RECEIVER_WINDOW
// bytes ahead of what the recipient reports written to disk.
const BUFFER_HIGH = 8 * 1024 * 1024;
const BUFFER_LOW = 2 * 1024 * 1024;
const RECEIVER_WINDOW = 32 * 1024 * 1024;
const CONNECT_TIMEOUT_MS = 30000;
const CLOSE_WAIT_MS = 3000; // for the last messages on the channel to get through before it closes
const MAX_FILES_PER_OFFER = 20; // more files go out as several offers
const MAX_WAITING_OFFERS_PER_PEER = 10;
const MAX_NAME_CHARS = 255;
const MAX_TYPE_CHARS = 100;
const MAX_PREVIEWS = 3; // per offer, so that an offer stays a few kilobytes
const PREVIEW_PIXELS = 96;
const PREVIEW_MAX_CHARS = 4096;
const PREVIEW_FORM = /^data:image\/jpeg;base64,[A-Za-z0-9+/]+=*$/;
const PROGRESS_EVERY_MS = 250;
// Room left beside the files themselves for the file system's own records.
const STORAGE_SPARE_BYTES = 1024 * 1024;

const FINAL = new Set(['done', 'declined', 'cancelled', 'expired', 'failed']);
const ACTIVE = new Set(['connecting', 'sending', 'receiving', 'checking']);

// A small JPEG of a picture for the offer, or null.
async function previewOf(file) {
  try {
    const bitmap = await createImageBitmap(file);
    const scale = Math.min(1, PREVIEW_PIXELS / Math.max(bitmap.width, bitmap.height));
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(bitmap.width * scale));
    canvas.height = Math.max(1, Math.round(bitmap.height * scale));
    canvas.getContext('2d').drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    bitmap.close();
    for (const quality of [0.7, 0.5, 0.3]) {
      const url = canvas.toDataURL('image/jpeg', quality);
      if (url.length <= PREVIEW_MAX_CHARS) return url;
    }
  } catch {
    // Not a picture the browser can decode: offered without a preview.
  }
  return null;
}

// The file list of an offer from the other side, or null when it is not a usable one.
function offeredFiles(files) {
  if (!Array.isArray(files) || files.length < 1 || files.length > MAX_FILES_PER_OFFER) return null;
  const result = [];
  for (const f of files) {
    if (!f || typeof f.name !== 'string' || !Number.isSafeInteger(f.size) || f.size < 0) return null;
    const entry = {
      name: withoutBidiControls(f.name).slice(0, MAX_NAME_CHARS) || 'файл',
      size: f.size,
      type: typeof f.type === 'string' ? f.type.slice(0, MAX_TYPE_CHARS) : '',
    };
    if (
      typeof f.preview === 'string' &&
      f.preview.length <= PREVIEW_MAX_CHARS &&
      PREVIEW_FORM.test(f.preview)
    ) {
      entry.preview = f.preview;
    }
    result.push(entry);
  }
  return result;
}

// The SHA-256 of each of `files`, computed by a worker while the page sends them: of(index) is a
// promise of the hex digest; stop() ends the worker.
function hashInWorker(files) {
  const worker = new Worker(new URL('./transfer-hash.js', import.meta.url), { type: 'module' });
  const results = files.map(() => {
    const result = {};
    result.promise = new Promise((resolve, reject) => Object.assign(result, { resolve, reject }));
    result.promise.catch(() => {}); // a result nobody waits for any more
    return result;
  });
  worker.onmessage = ({ data }) => {
    const result = results[data.index];
    if (data.error) result?.reject(new Error(data.error));
    else result?.resolve(data.sha256);
  };
  worker.onerror = () => results.forEach((r) => r.reject(new Error('the hashing worker failed')));
  files.forEach((file, index) => worker.postMessage({ index, file }));
  return { of: (index) => results[index].promise, stop: () => worker.terminate() };
}

function readSlice(file, offset) {
  const read = file.slice(offset, offset + READ_BYTES).arrayBuffer();
  read.catch(() => {}); // a read nobody waits for any more must not surface as an unhandled error
  return read;
}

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
  #received = new ReceivedFiles(newId());

  constructor({ transport, nameOf, isOnline, notify, addEntry, formatTime, onWaiting }) {
    this.#transport = transport;
    this.#nameOf = nameOf;
    this.#isOnline = isOnline;
    this.#notify = notify;
    this.#addEntry = addEntry;
    this.#formatTime = formatTime;
    this.#onWaiting = onWaiting;
  }

  // The ways to offer files: the button with its file input, dropping them onto the conversation,
  // pasting them (a picture from the clipboard) into the text field.
  attach({ button, input, dropZone, pasteTarget, currentPeer }) {
    const offer = (files) => {
      const peer = currentPeer();
      if (peer && files.length > 0) this.offer(peer, files);
    };
    button.addEventListener('click', () => input.click());
    input.addEventListener('change', () => {
      const files = [...input.files];
      input.value = '';
      offer(files);
    });
    dropZone.addEventListener('dragover', (event) => {
      if (!event.dataTransfer?.types.includes('Files')) return;
      event.preventDefault();
      dropZone.classList.add('dropping');
    });
    dropZone.addEventListener('dragleave', (event) => {
      if (!dropZone.contains(event.relatedTarget)) dropZone.classList.remove('dropping');
    });
    dropZone.addEventListener('drop', (event) => {
      dropZone.classList.remove('dropping');
      const files = [...(event.dataTransfer?.files ?? [])];
      if (files.length === 0) return;
      event.preventDefault();
      offer(files);
    });
    pasteTarget.addEventListener('paste', (event) => {
      const files = [...(event.clipboardData?.files ?? [])];
      if (files.length === 0) return;
      event.preventDefault();
      offer(files);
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
    const entries = [];
    let previews = 0;
    for (const file of files) {
      const entry = {
        name: withoutBidiControls(file.name).slice(0, MAX_NAME_CHARS) || 'файл',
        size: file.size,
        type: file.type.slice(0, MAX_TYPE_CHARS),
        file,
      };
      if (isPicture(file.type) && previews < MAX_PREVIEWS) {
        entry.preview = await previewOf(file);
        if (entry.preview) previews += 1;
      }
      entries.push(entry);
    }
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
      wake: null, // the sender's pause, waiting for room in the channel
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
      t.sink = this.#openSink(t);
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

  // A transfer's link is not restarted: a transfer that loses its connection fails, and the files
  // are offered again.
  #connect(t) {
    t.link = new PeerLink({
      offers: !t.outgoing,
      restarts: false,
      on: {
        candidate: (candidate) => {
          if (!FINAL.has(t.state)) this.#signal(t, FileKind.ICE, { candidate }).catch(() => {});
        },
        giveUp: () => this.#fail(t, 'Соединение с собеседником потеряно'),
      },
    });
    const pc = t.link.pc;
    t.pc = pc;
    // Both sides open the same channel by its number, so neither waits for the other to announce it.
    const dc = pc.createDataChannel('files', { negotiated: true, id: 0, ordered: true });
    dc.binaryType = 'arraybuffer';
    dc.bufferedAmountLowThreshold = BUFFER_LOW;
    t.dc = dc;
    dc.onopen = () => {
      clearTimeout(t.timer);
      if (t.state !== 'connecting') return;
      if (t.outgoing) this.#sendFiles(t);
      else this.#receive(t);
    };
    dc.onmessage = (event) => {
      if (typeof event.data === 'string') this.#control(t, event.data);
      else this.#chunk(t, event.data);
    };
    dc.onbufferedamountlow = () => this.#wakeSender(t);
    dc.onclose = () => {
      this.#wakeSender(t);
      if (!FINAL.has(t.state)) this.#fail(t, 'Соединение прервано', { tell: false });
    };
  }

  // ---- Sending ----

  async #sendFiles(t) {
    this.#setState(t, 'sending', 'Отправка…', { cancel: true });
    this.#startProgress(t, 'Отправлено');
    const dc = t.dc;
    const chunkBytes = Math.min(CHUNK_BYTES, t.pc.sctp?.maxMessageSize || SMALL_CHUNK_BYTES);
    t.hashes = hashInWorker(t.files.map(({ file }) => file));
    try {
      for (const [index, { file }] of t.files.entries()) {
        let next = file.size > 0 ? readSlice(file, 0) : null;
        for (let offset = 0; offset < file.size; ) {
          const block = new Uint8Array(await next);
          if (t.state !== 'sending') return;
          if (block.length === 0) throw new Error('the file became shorter');
          offset += block.length;
          next = offset < file.size ? readSlice(file, offset) : null;
          for (let at = 0; at < block.length; at += chunkBytes) {
            while (dc.bufferedAmount > BUFFER_HIGH || t.moved - t.acked > RECEIVER_WINDOW) {
              await new Promise((resolve) => (t.wake = resolve));
              if (t.state !== 'sending') return;
            }
            const chunk = block.subarray(at, at + chunkBytes);
            dc.send(chunk);
            t.moved += chunk.length;
          }
        }
        const sha256 = await t.hashes.of(index);
        if (t.state !== 'sending') return;
        dc.send(JSON.stringify({ kind: 'end', index, sha256 }));
      }
      this.#stopProgress(t);
      this.#setState(t, 'checking', 'Получатель проверяет файлы…', { cancel: true });
    } catch {
      if (t.state === 'sending') this.#fail(t, 'Не удалось прочитать файл');
    } finally {
      t.hashes.stop();
    }
  }

  #wakeSender(t) {
    const wake = t.wake;
    t.wake = null;
    wake?.();
  }

  // ---- Receiving ----

  #openSink(t) {
    const sink = new Worker(new URL('./transfer-sink.js', import.meta.url), { type: 'module' });
    sink.onmessage = (event) => this.#sinkSays(t, event.data);
    sink.onerror = () => this.#fail(t, 'Не удалось записать файл на диск');
    sink.postMessage({ op: 'start', folder: this.#received.folderOf(t.id) });
    return sink;
  }

  #receive(t) {
    this.#setState(t, 'receiving', 'Получение…', { cancel: true });
    this.#startProgress(t, 'Получено');
    t.fileIndex = 0;
    t.fileBytes = 0;
    t.sink.postMessage({ op: 'open', index: 0, type: t.files[0].type });
  }

  #chunk(t, data) {
    if (t.outgoing || t.state !== 'receiving') return;
    const entry = t.files[t.fileIndex];
    if (!entry || t.fileBytes + data.byteLength > entry.size) {
      this.#fail(t, 'Отправитель прислал больше данных, чем обещал');
      return;
    }
    // A sender that ignores the window would fill this page's memory faster than the disk takes it.
    if (t.moved - t.acked > 2 * RECEIVER_WINDOW) {
      this.#fail(t, 'Отправитель не ждёт записи на диск');
      return;
    }
    t.fileBytes += data.byteLength;
    t.moved += data.byteLength;
    t.sink.postMessage({ op: 'chunk', data }, [data]);
  }

  #control(t, text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message?.kind === 'cancel') {
      this.#cancelledByPeer(t, message.reason);
    } else if (t.outgoing) {
      if (message?.kind === 'ack' && Number.isSafeInteger(message.bytes)) {
        t.acked = Math.max(t.acked, message.bytes);
        this.#wakeSender(t);
      } else if (message?.kind === 'verified') {
        this.#verifiedByPeer(t, message.index, message.ok === true);
      }
    } else if (message?.kind === 'end' && t.state === 'receiving') {
      this.#fileEnds(t, message);
    }
  }

  #fileEnds(t, { index, sha256 }) {
    const entry = t.files[t.fileIndex];
    if (index !== t.fileIndex || t.fileBytes !== entry.size || typeof sha256 !== 'string') {
      this.#fail(t, 'Файл пришёл не полностью');
      return;
    }
    t.expected[index] = sha256.toLowerCase();
    t.sink.postMessage({ op: 'finish' });
    t.fileIndex += 1;
    t.fileBytes = 0;
    if (t.fileIndex < t.files.length) {
      t.sink.postMessage({ op: 'open', index: t.fileIndex, type: t.files[t.fileIndex].type });
    } else {
      this.#stopProgress(t);
      t.card.showProgress(t.moved, 0, 'Получено');
    }
  }

  #sinkSays(t, message) {
    if (FINAL.has(t.state)) return;
    switch (message.op) {
      case 'written':
        t.acked = message.bytes;
        this.#tell(t, { kind: 'ack', bytes: message.bytes });
        break;
      case 'finished':
        this.#checked(t, message);
        break;
      case 'error':
        this.#fail(t, 'Не удалось записать файл на диск');
        break;
    }
  }

  // A received file is complete on disk: its SHA-256 against the sender's.
  #checked(t, { index, sha256, size, file }) {
    const entry = t.files[index];
    const ok = sha256 === t.expected[index] && size === entry.size;
    this.#tell(t, { kind: 'verified', index, ok });
    if (!ok) {
      t.sink.postMessage({ op: 'discard', index });
      t.card.showFile(index, { check: 'Ошибка: SHA-256 не совпадает, файл повреждён', ok: false });
      this.#fail(t, 'Файл пришёл повреждённым и удалён', { tell: false });
      return;
    }
    // The link serves the other side's bytes from this page's origin: never as anything a browser
    // would run or render as a page, only as a picture of a known kind or as plain bytes.
    const type = isPicture(entry.type) ? entry.type : 'application/octet-stream';
    const url = URL.createObjectURL(new Blob([file], { type }));
    t.card.showFile(index, {
      url,
      name: entry.name,
      type: entry.type,
      check: 'SHA-256 совпадает',
      ok,
      saved: () => this.#received.saved(t.id, index, entry.size),
    });
    t.card.rows[index].querySelector('.file-check').title = `SHA-256: ${sha256}`;
    t.verified += 1;
    if (t.verified === t.files.length) this.#finish(t, 'done', 'Файлы получены и проверены');
  }

  #verifiedByPeer(t, index, ok) {
    if (!Number.isInteger(index) || !t.files[index] || t.confirmed.has(index)) return;
    t.confirmed.add(index);
    if (!ok) {
      t.card.showFile(index, { check: 'Получатель: SHA-256 не совпадает', ok: false });
      this.#fail(t, 'Файл пришёл повреждённым', { tell: false });
      return;
    }
    t.card.showFile(index, { check: 'Доставлен, SHA-256 совпадает', ok: true });
    t.verified += 1;
    if (t.verified === t.files.length) this.#finish(t, 'done', 'Доставлено и проверено получателем');
  }

  // ---- Progress ----

  #startProgress(t, verb) {
    t.mark = { bytes: t.moved, time: performance.now() };
    t.rate = 0;
    const tick = () => {
      const now = performance.now();
      const seconds = (now - t.mark.time) / 1000;
      if (seconds >= 0.5) {
        const rate = (t.moved - t.mark.bytes) / seconds;
        t.rate = t.rate > 0 ? 0.6 * t.rate + 0.4 * rate : rate;
        t.mark = { bytes: t.moved, time: now };
      }
      t.card.showProgress(t.moved, t.rate, verb);
    };
    tick();
    t.progressTimer = setInterval(tick, PROGRESS_EVERY_MS);
  }

  #stopProgress(t) {
    clearInterval(t.progressTimer);
    t.progressTimer = 0;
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
    this.#stopProgress(t);
    const announced = t.card !== undefined;
    this.#setState(t, state, text);
    let told = Promise.resolve();
    if (tell && announced) {
      const reason = tell === 'cancel' ? {} : { reason: tell };
      this.#tell(t, { kind: 'cancel', ...reason }); // and through the server, in case it is not open
      told = this.#signal(t, FileKind.CANCEL, reason).catch(() => {});
    }
    this.#wakeSender(t);
    if (t.sink) {
      t.sink.postMessage({ op: 'close' });
      // What arrived of a transfer that did not complete is of no use.
      if (state !== 'done') this.#received.discard(t.id);
    }
    this.#hangUp(t);
    return told;
  }

  // A message on the channel, if it is still open.
  #tell(t, message) {
    if (t.dc?.readyState !== 'open') return;
    try {
      t.dc.send(JSON.stringify(message));
    } catch {
      // Closing meanwhile: the close itself ends the transfer on both sides.
    }
  }

  // Closes the channel after what is queued on it has gone out, then the connection.
  #hangUp(t) {
    const { link, dc } = t;
    if (!link) return;
    if (dc?.readyState !== 'open') {
      link.close();
      return;
    }
    const timer = setTimeout(() => link.close(), CLOSE_WAIT_MS);
    dc.addEventListener('close', () => {
      clearTimeout(timer);
      link.close();
    });
    dc.close();
  }

  #signal(t, kind, fields = {}) {
    const payload = { kind, id: t.id, ...fields };
    return this.#transport.send(t.peer, MsgType.FILE, encodeSignal(payload));
  }
}
