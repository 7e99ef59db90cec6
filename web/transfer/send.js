// The sending side of a transfer: the offer's description of the files (names, sizes, small
// previews of pictures), then the files themselves. Through the server's relay when it offers one,
// each file sealed chunk by chunk (relayfile.js); else over the channel: a worker (reader.js) reads
// each file once and hashes it on the way, and the page sends its blocks in chunks, held back by
// the channel's buffered amount and by how much the recipient has written to disk, then its
// SHA-256. The recipient's answers (bytes written, each file checked) come back here.
import { RelayCode, RelayRefused, relayBroke } from './relay.js';
import { chunkCount } from './relayfile.js';
import { exportKey, newKey } from './seal.js';
import { isPicture, withoutBidiControls } from './view.js';

// One data channel message, or less when the other browser takes less; larger messages cost less
// processor time per byte.
const CHUNK_BYTES = 256 * 1024;
const SMALL_CHUNK_BYTES = 64 * 1024; // when the channel does not say what it takes
// The sender pauses above BUFFER_HIGH bytes queued in the channel and goes on below BUFFER_LOW
// (Chromium closes a channel whose queue passes 16 MiB), and never runs more than RECEIVER_WINDOW
// bytes ahead of what the recipient reports written to disk.
const BUFFER_HIGH = 8 * 1024 * 1024;
export const BUFFER_LOW = 2 * 1024 * 1024;
export const RECEIVER_WINDOW = 32 * 1024 * 1024;
// What one offer may hold, on both sides: more files go out as several offers.
export const MAX_FILES_PER_OFFER = 20;
export const MAX_NAME_CHARS = 255;
export const MAX_TYPE_CHARS = 100;
export const PREVIEW_MAX_CHARS = 4096;
const MAX_PREVIEWS = 3; // per offer, so that an offer stays a few kilobytes
const PREVIEW_PIXELS = 96;
// The relay's refusals after which a file goes over the channel instead.
const FALL_BACK = new Set([RelayCode.OFF, RelayCode.TOO_MANY, RelayCode.FULL]);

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

// The entries of an offer of `files` (at most MAX_FILES_PER_OFFER): name, size, type, a preview of
// the first few pictures, and the File itself (which stays here).
export async function describeFiles(files) {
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
  return entries;
}

// The files that go over the data channel, read and hashed by a worker (reader.js) beside the page:
// read(file) gives { next(): a promise of the file's next block (a Uint8Array), or of null after
// its last one, when `sha256` holds its hex digest }, one file after another; stop() ends the
// worker.
function readInWorker() {
  let worker = null;
  const arrived = []; // the worker's messages not yet taken
  let wake = null;
  const hear = (message) => {
    arrived.push(message);
    const resume = wake;
    wake = null;
    resume?.();
  };
  return {
    read(file) {
      if (!worker) {
        worker = new Worker(new URL('./reader.js', import.meta.url), { type: 'module' });
        worker.onmessage = ({ data }) => hear(data);
        worker.onerror = () => hear({ error: 'the reading worker failed' });
      }
      worker.postMessage({ op: 'file', file });
      const reading = {
        sha256: null,
        async next() {
          while (arrived.length === 0) await new Promise((resolve) => (wake = resolve));
          const message = arrived.shift();
          if (message.error) throw new Error(message.error);
          if (message.sha256) {
            reading.sha256 = message.sha256;
            return null;
          }
          worker.postMessage({ op: 'more' });
          return new Uint8Array(message.block);
        },
      };
      return reading;
    },
    stop: () => worker?.terminate(),
  };
}

// One file into the server's relay by a worker of its own (uploader.js), so that the chunks'
// reading, sealing and upload bodies stay off the page's thread. `job`: the worker's message.
// sent(bytes) hears of each chunk the server holds. Resolves once the server holds them all;
// throws RelayRefused, a TypeError when the network failed, an Error when the file could not be
// read, or an AbortError after `signal` fires (the worker and its uploads end with it).
function uploadInWorker(job, signal, sent) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./uploader.js', import.meta.url), { type: 'module' });
    const end = (error) => {
      worker.terminate();
      signal.removeEventListener('abort', stop);
      if (error) reject(error);
      else resolve();
    };
    const stop = () => end(signal.reason);
    signal.addEventListener('abort', stop, { once: true });
    worker.onerror = () => end(new Error('the relay worker failed'));
    worker.onmessage = ({ data }) => {
      const { sent: bytes, done, failed } = data;
      if (bytes !== undefined) sent(bytes);
      else if (done) end(null);
      else if (failed?.kind === 'refused') end(new RelayRefused(failed.code, failed.message));
      else if (failed?.kind === 'network') end(new TypeError(failed.message));
      else if (failed) end(new Error(failed.message));
    };
    worker.postMessage(job);
  });
}

export class Sender {
  // { setState(t, state, text, buttons), fail(t, text, options), finish(t, state, text),
  //   tell(t, message): on the channel } of the transfer's control (control.js), and the server's
  // relay (relay.js).
  #control;
  #relays;

  constructor(control, relays) {
    this.#control = control;
    this.#relays = relays;
  }

  // The channel is open: the files go out one after another, through the server's relay when it
  // offers one, else over the channel.
  async send(t) {
    const control = this.#control;
    control.setState(t, 'sending', 'Отправка…', { cancel: true });
    t.card.followProgress(() => t.moved, 'Отправлено');
    t.reader = readInWorker();
    try {
      const relay = await this.#relays.info();
      for (const [index, { file }] of t.files.entries()) {
        if (t.state !== 'sending') return;
        if (relay && file.size > 0 && (await this.#sendRelayed(t, index, relay))) continue;
        if (t.state !== 'sending') return;
        await this.#sendOnChannel(t, index, file);
      }
      if (t.state !== 'sending') return;
      t.card.stopProgress();
      control.setState(t, 'checking', 'Получатель проверяет файлы…', { cancel: true });
    } catch (error) {
      if (t.state !== 'sending') return;
      control.fail(t, error instanceof RelayRefused ? relayBroke(error) : 'Не удалось прочитать файл');
    } finally {
      t.reader.stop();
    }
  }

  async #sendOnChannel(t, index, file) {
    const dc = t.dc;
    const chunkBytes = Math.min(CHUNK_BYTES, t.pc.sctp?.maxMessageSize || SMALL_CHUNK_BYTES);
    const reading = t.reader.read(file);
    for (let block; (block = await reading.next()); ) {
      if (t.state !== 'sending') return;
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
    if (t.state !== 'sending') return;
    dc.send(JSON.stringify({ kind: 'end', index, sha256: reading.sha256 }));
  }

  // One file through the relay, sealed with the transfer's key: true once the recipient has it,
  // false when the server will not relay it (it then goes over the channel). Throws RelayRefused
  // when the relay ends under way.
  async #sendRelayed(t, index, { chunkSize, window }) {
    const { file } = t.files[index];
    let relay;
    try {
      relay = await this.#relays.open(t.peer, t.id, file.size);
    } catch (error) {
      if (error instanceof RelayRefused && !FALL_BACK.has(error.code)) throw error;
      return false; // nothing of the file has left yet
    }
    const abort = new AbortController();
    t.relay = { id: relay, abort };
    t.relayed.add(index);
    t.key ??= await newKey();
    const key = await exportKey(t.key);
    const chunks = chunkCount(file.size, chunkSize);
    this.#control.tell(t, { kind: 'relay', index, relay, key, chunks });
    try {
      await uploadInWorker(
        {
          file,
          relay,
          key: t.key,
          where: { transfer: t.id, index },
          chunkSize,
          window,
          flip: globalThis.tilaraTestHooks?.relay?.flip,
        },
        abort.signal,
        (bytes) => (t.moved += bytes),
      );
    } catch (error) {
      abort.abort();
      // A file that cannot be read is told as such.
      if (t.state !== 'sending' || !(error instanceof TypeError)) throw error;
      throw new RelayRefused(RelayCode.ENDED, 'связь с сервером потеряна');
    }
    // The recipient goes on to the next file once it has this one.
    while (t.state === 'sending' && !t.confirmed.has(index)) {
      await new Promise((resolve) => (t.wake = resolve));
    }
    t.relay = null;
    return true;
  }

  // There may be room again (in the channel or in the recipient's window), or the transfer ended.
  wake(t) {
    const wake = t.wake;
    t.wake = null;
    wake?.();
  }

  // A message from the recipient on the channel.
  hears(t, message) {
    if (message?.kind === 'ack' && Number.isSafeInteger(message.bytes)) {
      t.acked = Math.max(t.acked, message.bytes);
      this.wake(t);
    } else if (message?.kind === 'verified') {
      this.#verified(t, message.index, message.ok === true);
      this.wake(t);
    }
  }

  #verified(t, index, ok) {
    if (!Number.isInteger(index) || !t.files[index] || t.confirmed.has(index)) return;
    t.confirmed.add(index);
    const relayed = t.relayed.has(index);
    if (!ok) {
      const check = relayed ? 'Получатель: файл изменён в пути' : 'Получатель: SHA-256 не совпадает';
      t.card.showFile(index, { check, ok: false });
      this.#control.fail(t, 'Файл пришёл повреждённым', { tell: false });
      return;
    }
    const check = relayed ? 'Доставлен, проверен получателем' : 'Доставлен, SHA-256 совпадает';
    t.card.showFile(index, { check, ok: true });
    t.verified += 1;
    if (t.verified === t.files.length) {
      this.#control.finish(t, 'done', 'Доставлено и проверено получателем');
    }
  }
}
