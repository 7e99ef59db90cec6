// Where received files wait until they are saved: the origin-private file system, one folder per
// transfer named after the page and the transfer ("<page>-<transfer>", written by
// sink.js). A file leaves it once the person has saved it (after the browser has had time
// to copy it out), a transfer's folder goes when the transfer fails or is cancelled, and the
// folders of pages that are gone (no one holds their lock) go when a page starts.

export const FILES_FOLDER = 'tilara-files'; // as in sink.js
const LOCK_PREFIX = 'tilara-files-';
// After a click on «Сохранить» the browser copies the file to the downloads; it is removed here
// once that copy has had this long, plus the time to read it at a slow disk's pace.
const SAVE_GRACE_MS = 5000;
const SLOW_READ_BYTES_PER_MS = 20 * 1024; // 20 MB/s

async function filesFolder() {
  const root = await navigator.storage.getDirectory();
  return root.getDirectoryHandle(FILES_FOLDER, { create: true });
}

// The bytes the browser says this page may still store; Infinity when it does not say.
export async function roomInStorage() {
  try {
    const { quota, usage } = await navigator.storage.estimate();
    if (Number.isFinite(quota) && Number.isFinite(usage)) return quota - usage;
  } catch {
    // No estimate here: the write itself will tell.
  }
  return Infinity;
}

export class ReceivedFiles {
  #pageId;

  constructor(pageId) {
    this.#pageId = pageId;
    // The lock says that this page is alive, for as long as it is.
    navigator.locks?.request(LOCK_PREFIX + pageId, () => new Promise(() => {}));
    this.#removeFilesOfClosedPages();
  }

  folderOf(transferId) {
    return `${this.#pageId}-${transferId}`;
  }

  // The file `index` of a transfer was saved: it goes once the browser has copied it.
  saved(transferId, index, size) {
    setTimeout(
      () => this.#remove(transferId, `file-${index}`),
      SAVE_GRACE_MS + size / SLOW_READ_BYTES_PER_MS,
    );
  }

  // Everything of a transfer that did not complete.
  discard(transferId) {
    return this.#remove(transferId, null);
  }

  async #remove(transferId, name) {
    try {
      const folder = await filesFolder();
      const mine = this.folderOf(transferId);
      if (name === null) {
        await folder.removeEntry(mine, { recursive: true });
        return;
      }
      const dir = await folder.getDirectoryHandle(mine);
      await dir.removeEntry(name);
      // The transfer's folder goes with its last file.
      for await (const _ of dir.keys()) return;
      await folder.removeEntry(mine);
    } catch {
      // Gone already, or no origin-private file system here (the files are Blobs in memory).
    }
  }

  async #removeFilesOfClosedPages() {
    try {
      const folder = await filesFolder();
      const held = new Set((await navigator.locks.query()).held.map((lock) => lock.name));
      held.add(LOCK_PREFIX + this.#pageId);
      for await (const name of folder.keys()) {
        if (!held.has(LOCK_PREFIX + name.split('-')[0])) {
          await folder.removeEntry(name, { recursive: true }).catch(() => {});
        }
      }
    } catch {
      // No origin-private file system here: received files are Blobs that go with the page.
    }
  }
}
