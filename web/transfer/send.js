// The sending side of a transfer: the offer's description of the files (names, sizes, small
// previews of pictures), then the files themselves, read in slices and sent in chunks, held back by
// the channel's buffered amount and by how much the recipient has written to disk, each followed by
// its SHA-256, which a worker (hash.js) computes beside the sending. The recipient's answers (bytes
// written, each file checked) come back here.
import { isPicture, withoutBidiControls } from './view.js';

// One data channel message, or less when the other browser takes less; larger messages cost less
// processor time per byte.
const CHUNK_BYTES = 256 * 1024;
const SMALL_CHUNK_BYTES = 64 * 1024; // when the channel does not say what it takes
const READ_BYTES = 1024 * 1024; // one read from the file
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

// The SHA-256 of each of `files`, computed by a worker while the page sends them: of(index) is a
// promise of the hex digest; stop() ends the worker.
function hashInWorker(files) {
  const worker = new Worker(new URL('./hash.js', import.meta.url), { type: 'module' });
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

export class Sender {
  // { setState(t, state, text, buttons), fail(t, text, options), finish(t, state, text) } of the
  // transfer's control (control.js).
  #control;

  constructor(control) {
    this.#control = control;
  }

  // The channel is open: the files go out one after another.
  async send(t) {
    const control = this.#control;
    control.setState(t, 'sending', 'Отправка…', { cancel: true });
    t.card.followProgress(() => t.moved, 'Отправлено');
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
      t.card.stopProgress();
      control.setState(t, 'checking', 'Получатель проверяет файлы…', { cancel: true });
    } catch {
      if (t.state === 'sending') control.fail(t, 'Не удалось прочитать файл');
    } finally {
      t.hashes.stop();
    }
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
    }
  }

  #verified(t, index, ok) {
    if (!Number.isInteger(index) || !t.files[index] || t.confirmed.has(index)) return;
    t.confirmed.add(index);
    if (!ok) {
      t.card.showFile(index, { check: 'Получатель: SHA-256 не совпадает', ok: false });
      this.#control.fail(t, 'Файл пришёл повреждённым', { tell: false });
      return;
    }
    t.card.showFile(index, { check: 'Доставлен, SHA-256 совпадает', ok: true });
    t.verified += 1;
    if (t.verified === t.files.length) {
      this.#control.finish(t, 'done', 'Доставлено и проверено получателем');
    }
  }
}
