// The receiving side of a transfer: the offer from the other side checked, then the files written
// to disk by a worker (sink.js) as their chunks arrive. A file that comes over the channel is hashed
// there and compared with the SHA-256 that the sender sends after it; one that comes through the
// server's relay is checked chunk by chunk as it is opened (relayfile.js). The checks go back to the
// sender on the channel.
import {
  MAX_FILES_PER_OFFER,
  MAX_NAME_CHARS,
  MAX_TYPE_CHARS,
  PREVIEW_MAX_CHARS,
  RECEIVER_WINDOW,
} from './send.js';
import { RelayRefused, isRelayId, relayBroke } from './relay.js';
import { isPicture, withoutBidiControls } from './view.js';

// Chunks of a relayed file asked for at once: one being answered while the next waits at the server.
const RELAY_DEPTH = 3;
// Chunks from the channel go to the sink this many bytes at a time (and at the end of a file): one
// message to the worker costs the page about as much whether it carries one chunk or several.
const SINK_BATCH_BYTES = 1024 * 1024;
const PREVIEW_FORM = /^data:image\/jpeg;base64,[A-Za-z0-9+/]+=*$/;

// The file list of an offer from the other side, or null when it is not a usable one.
export function offeredFiles(files) {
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

export class Receiver {
  // { setState(t, state, text, buttons), fail(t, text, options), finish(t, state, text),
  //   ended(t), tell(t, message): on the channel } of the transfer's control (control.js), and
  // `received`, the files in the browser's storage (storage.js), and the server's relay (relay.js).
  #control;
  #received;
  #relays;

  constructor(control, received, relays) {
    this.#control = control;
    this.#received = received;
    this.#relays = relays;
  }

  // The worker that will write the transfer's files, started before the connection.
  openSink(t) {
    const sink = new Worker(new URL('./sink.js', import.meta.url), { type: 'module' });
    sink.onmessage = (event) => this.#sinkSays(t, event.data);
    sink.onerror = () => this.#control.fail(t, 'Не удалось записать файл на диск');
    sink.postMessage({ op: 'start', folder: this.#received.folderOf(t.id) });
    return sink;
  }

  // The channel is open: the first file is awaited.
  start(t) {
    this.#control.setState(t, 'receiving', 'Получение…', { cancel: true });
    t.card.followProgress(() => t.moved, 'Получено');
    t.fileIndex = 0;
    t.fileBytes = 0;
    t.batch = [];
    t.batchBytes = 0;
    t.sink.postMessage({ op: 'open', index: 0, type: t.files[0].type });
  }

  chunk(t, data) {
    if (t.outgoing || t.state !== 'receiving') return;
    const entry = t.files[t.fileIndex];
    if (!entry || t.relay || t.fileBytes + data.byteLength > entry.size) {
      this.#control.fail(t, 'Отправитель прислал больше данных, чем обещал');
      return;
    }
    // A sender that ignores the window would fill this page's memory faster than the disk takes it.
    if (t.moved - t.acked > 2 * RECEIVER_WINDOW) {
      this.#control.fail(t, 'Отправитель не ждёт записи на диск');
      return;
    }
    t.fileBytes += data.byteLength;
    t.moved += data.byteLength;
    t.batch.push(data);
    t.batchBytes += data.byteLength;
    if (t.batchBytes >= SINK_BATCH_BYTES || t.fileBytes === entry.size) this.#flush(t);
  }

  // The chunks held back go to the sink, in one message.
  #flush(t) {
    if (t.batch.length === 0) return;
    t.sink.postMessage({ op: 'chunks', list: t.batch }, t.batch);
    t.batch = [];
    t.batchBytes = 0;
  }

  // A message from the sender on the channel.
  hears(t, message) {
    if (t.state !== 'receiving') return;
    if (message?.kind === 'end') this.#fileEnds(t, message);
    else if (message?.kind === 'relay') this.#relayed(t, message);
  }

  // The sender puts the next file into the relay `relay`, sealed with `key`, in `chunks` chunks.
  #relayed(t, { index, relay, key, chunks }) {
    const entry = t.files[t.fileIndex];
    if (!entry || t.relay || index !== t.fileIndex || t.fileBytes !== 0 || !isRelayId(relay)) {
      this.#control.fail(t, 'Отправитель нарушил порядок передачи');
      return;
    }
    const abort = new AbortController();
    // base: the bytes of the files before this one, which the sink has all written.
    t.relay = { id: relay, abort, base: t.moved };
    t.relayed.add(index);
    // The sink downloads, opens and writes the chunks itself; the page follows its progress.
    abort.signal.addEventListener('abort', () => t.sink.postMessage({ op: 'stop' }), { once: true });
    t.sink.postMessage({ op: 'unhashed' });
    t.sink.postMessage({
      op: 'relay',
      relay,
      key,
      where: { transfer: t.id, index },
      size: entry.size,
      chunks,
      depth: RELAY_DEPTH,
    });
  }

  // The sink has written the relayed file, or failed to.
  #relayEnds(t, failed) {
    const index = t.fileIndex;
    if (!t.relay || t.state !== 'receiving') return;
    if (failed) {
      t.relay.abort.abort();
      this.#relayFailed(t, index, failed);
      return;
    }
    this.#relays.close(t.relay.id).catch(() => {});
    t.moved = t.relay.base + t.files[index].size;
    t.relay = null;
    t.authentic.add(index);
    this.#fileDone(t);
  }

  // The disk has caught up, or the transfer ended.
  #wake(t) {
    const wake = t.wake;
    t.wake = null;
    wake?.();
  }

  #relayFailed(t, index, { kind, code, message }) {
    if (kind !== 'check') {
      const lost = { message: 'связь с сервером потеряна' };
      const broke = kind === 'refused' ? new RelayRefused(code, message) : lost;
      this.#control.fail(t, relayBroke(broke));
      return;
    }
    this.#control.tell(t, { kind: 'verified', index, ok: false });
    t.card.showFile(index, { check: 'Ошибка: файл изменён в пути и удалён', ok: false });
    this.#control.fail(t, 'Файл пришёл повреждённым и удалён', { tell: false });
  }

  #fileEnds(t, { index, sha256 }) {
    const entry = t.files[t.fileIndex];
    if (index !== t.fileIndex || t.fileBytes !== entry.size || typeof sha256 !== 'string') {
      this.#control.fail(t, 'Файл пришёл не полностью');
      return;
    }
    t.expected[index] = sha256.toLowerCase();
    this.#fileDone(t);
  }

  // The file being received is complete: on to the next one.
  #fileDone(t) {
    this.#flush(t);
    t.sink.postMessage({ op: 'finish' });
    t.fileIndex += 1;
    t.fileBytes = 0;
    if (t.fileIndex < t.files.length) {
      t.sink.postMessage({ op: 'open', index: t.fileIndex, type: t.files[t.fileIndex].type });
    } else {
      t.card.stopProgress();
      t.card.showProgress(t.moved, 0, 'Получено');
    }
  }

  #sinkSays(t, message) {
    if (this.#control.ended(t)) return;
    switch (message.op) {
      case 'written':
        t.acked = message.bytes;
        // A relayed file's bytes arrive in the sink, not here.
        if (t.relay) t.moved = Math.max(t.moved, message.bytes);
        this.#wake(t);
        this.#control.tell(t, { kind: 'ack', bytes: message.bytes });
        break;
      case 'relayed':
        this.#relayEnds(t, message.failed);
        break;
      case 'finished':
        this.#checked(t, message);
        break;
      case 'error':
        this.#control.fail(t, 'Не удалось записать файл на диск');
        break;
    }
  }

  // A received file is complete on disk: its SHA-256 against the sender's.
  #checked(t, { index, sha256, size, file }) {
    const entry = t.files[index];
    const relayed = t.relayed.has(index);
    const authentic = relayed ? t.authentic.has(index) : sha256 === t.expected[index];
    const ok = authentic && size === entry.size;
    this.#control.tell(t, { kind: 'verified', index, ok });
    if (!ok) {
      t.sink.postMessage({ op: 'discard', index });
      t.card.showFile(index, { check: 'Ошибка: SHA-256 не совпадает, файл повреждён', ok: false });
      this.#control.fail(t, 'Файл пришёл повреждённым и удалён', { tell: false });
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
      check: relayed ? 'Проверен: каждая часть подлинная' : 'SHA-256 совпадает',
      ok,
      saved: () => this.#received.saved(t.id, index, entry.size),
    });
    if (!relayed) t.card.rows[index].querySelector('.file-check').title = `SHA-256: ${sha256}`;
    t.verified += 1;
    if (t.verified === t.files.length) this.#control.finish(t, 'done', 'Файлы получены и проверены');
  }
}
