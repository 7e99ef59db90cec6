// A worker that takes the bytes of received files, hashes them and writes them to disk, so that the
// page never holds a whole file: each file goes into the origin-private file system through a
// synchronous access handle, and the page gets back a File that the disk holds. Where that file system
// is missing, the file is kept as a list of Blobs instead (Chromium moves large Blobs to disk; other
// browsers may keep them in memory).
//
// Messages in: {op: "start", folder}, {op: "open", index, name, type}, {op: "chunk", data},
// {op: "chunks", list} (several chunks' ArrayBuffers in order), {op: "relay", relay, key, where,
// size, chunks, depth} (the file being written comes from the server's relay: downloaded, opened
// and written here, see relayfile.js), {op: "stop"} (ends that download at once),
// {op: "unhashed"} (the file being written is checked chunk by chunk elsewhere: no SHA-256 of
// it), {op: "finish"}, {op: "abort"} (drops the file being written), {op: "discard", index} (drops a
// finished one), {op: "close"} (drops the file being written and ends the worker). Messages out:
// {op: "written", bytes} after every ACK_BYTES written (a count over all files),
// {op: "relayed", failed: null or {kind: "check" | "refused" | "other", code, message}} once the
// relayed file is written or has failed, {op: "finished", index, sha256 (null when unhashed), size,
// file}, {op: "error", message}.
import { Sha256 } from '../sha256.js';
import { RelayClient, RelayRefused } from './relay.js';
import { RelayCheckFailed, downloadFile } from './relayfile.js';
import { importKey } from './seal.js';

const FILES_FOLDER = 'tilara-files'; // the same name as in storage.js
const ACK_BYTES = 4 * 1024 * 1024;

let queue = Promise.resolve();
let folder = null; // FileSystemDirectoryHandle of this page's transfers, or null for Blobs
let current = null; // { index, name, type, handle, access, parts, hash, size }
let written = 0;
let acked = 0;
let relayStop = null; // AbortController of the relayed file being downloaded

// Every operation runs after the previous one: opening a file is asynchronous, and the chunks that
// follow must wait for it.
self.onmessage = (event) => {
  // A stop or close must not wait behind the download it ends.
  if (event.data.op === 'stop' || event.data.op === 'close') relayStop?.abort();
  if (event.data.op === 'stop') return;
  queue = queue
    .then(() => handle(event.data))
    .catch((error) => {
      closeCurrent(true);
      self.postMessage({ op: 'error', message: String(error?.message ?? error) });
    });
};

async function openFolder(name) {
  try {
    const root = await navigator.storage.getDirectory();
    const files = await root.getDirectoryHandle(FILES_FOLDER, { create: true });
    const dir = await files.getDirectoryHandle(name, { create: true });
    // Probe: some browsers have the file system but no synchronous handles in workers.
    const probe = await dir.getFileHandle('.probe', { create: true });
    (await probe.createSyncAccessHandle()).close();
    await dir.removeEntry('.probe');
    return dir;
  } catch {
    return null;
  }
}

function closeCurrent(remove) {
  if (!current) return;
  const { access, name } = current;
  current = null;
  try {
    access?.close();
  } catch {
    // Already closed.
  }
  if (remove && folder) folder.removeEntry(name).catch(() => {});
}

// The next bytes of the file being written.
function write(buffer) {
  const data = new Uint8Array(buffer);
  if (current.access) current.access.write(data, { at: current.size });
  else current.parts.push(new Blob([data]));
  current.hash?.update(data);
  current.size += data.length;
  written += data.length;
  if (written - acked >= ACK_BYTES) {
    acked = written;
    self.postMessage({ op: 'written', bytes: written });
  }
}

async function handle(msg) {
  switch (msg.op) {
    case 'start':
      folder = await openFolder(msg.folder);
      break;
    case 'open': {
      closeCurrent(true);
      const name = `file-${msg.index}`;
      current = { index: msg.index, name, type: msg.type, hash: new Sha256(), size: 0 };
      if (folder) {
        current.handle = await folder.getFileHandle(name, { create: true });
        current.access = await current.handle.createSyncAccessHandle();
        current.access.truncate(0);
      } else {
        current.parts = [];
      }
      break;
    }
    case 'unhashed':
      current.hash = null;
      break;
    case 'chunk':
      write(msg.data);
      break;
    case 'chunks':
      msg.list.forEach(write);
      break;
    case 'relay':
      self.postMessage({ op: 'relayed', failed: await relayed(msg) });
      break;
    case 'finish': {
      const { index, hash, size, access, handle: fileHandle, parts, type } = current;
      let file;
      if (access) {
        access.flush();
        access.close();
        current.access = null;
        file = await fileHandle.getFile();
      } else {
        file = new Blob(parts, { type });
      }
      current = null;
      acked = written;
      self.postMessage({ op: 'written', bytes: written });
      self.postMessage({ op: 'finished', index, sha256: hash?.hex() ?? null, size, file });
      break;
    }
    case 'abort':
      closeCurrent(true);
      break;
    case 'discard': // a finished file that failed its check
      await folder?.removeEntry(`file-${msg.index}`).catch(() => {});
      break;
    case 'close':
      closeCurrent(true);
      self.close();
      break;
  }
}

// The file being written, from the server's relay: each chunk opened and written as it arrives, so
// that no more than the chunks asked for at once are held here. What went wrong, or null.
async function relayed({ relay, key, where, size, chunks, depth }) {
  relayStop = new AbortController();
  try {
    await downloadFile({
      client: new RelayClient(),
      relay,
      key: await importKey(key).catch(() => {
        throw new RelayCheckFailed('bad key');
      }),
      where,
      size,
      chunks,
      depth,
      signal: relayStop.signal,
      deliver: (plain) => write(plain.buffer),
    });
    return null;
  } catch (error) {
    const message = String(error?.message ?? error);
    if (error instanceof RelayCheckFailed) return { kind: 'check', message };
    if (error instanceof RelayRefused) return { kind: 'refused', code: error.code, message };
    return { kind: 'other', message };
  } finally {
    relayStop = null;
  }
}
