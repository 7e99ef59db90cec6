// A worker that takes the bytes of received files, hashes them and writes them to disk, so that the
// page never holds a whole file: each file goes into the origin-private file system through a
// synchronous access handle, and the page gets back a File that the disk holds. Where that file system
// is missing, the file is kept as a list of Blobs instead (Chromium moves large Blobs to disk; other
// browsers may keep them in memory).
//
// Messages in: {op: "start", folder}, {op: "open", index, name, type}, {op: "chunk", data},
// {op: "unhashed"} (the file being written is checked chunk by chunk elsewhere: no SHA-256 of
// it), {op: "finish"}, {op: "abort"} (drops the file being written), {op: "discard", index} (drops a
// finished one), {op: "close"} (drops the file being written and ends the worker). Messages out:
// {op: "written", bytes} after every ACK_BYTES written (a count over all files),
// {op: "finished", index, sha256 (null when unhashed), size, file}, {op: "error", message}.
import { Sha256 } from '../sha256.js';

const FILES_FOLDER = 'tilara-files'; // the same name as in storage.js
const ACK_BYTES = 4 * 1024 * 1024;

let queue = Promise.resolve();
let folder = null; // FileSystemDirectoryHandle of this page's transfers, or null for Blobs
let current = null; // { index, name, type, handle, access, parts, hash, size }
let written = 0;
let acked = 0;

// Every operation runs after the previous one: opening a file is asynchronous, and the chunks that
// follow must wait for it.
self.onmessage = (event) => {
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
    case 'chunk': {
      const data = new Uint8Array(msg.data);
      if (current.access) current.access.write(data, { at: current.size });
      else current.parts.push(new Blob([data]));
      current.hash?.update(data);
      current.size += data.length;
      written += data.length;
      if (written - acked >= ACK_BYTES) {
        acked = written;
        self.postMessage({ op: 'written', bytes: written });
      }
      break;
    }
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
