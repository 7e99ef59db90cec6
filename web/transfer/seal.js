// The encryption of the chunks of a file that goes through the server: AES-GCM with a 256-bit key
// that the sender makes for one transfer and hands to the recipient over the data channel, so that
// the server only ever holds ciphertext. Each chunk's additional data names the transfer, the file,
// the chunk's number and whether it is the file's last, so a chunk that was changed, left out,
// repeated, moved or cut off fails to open. No DOM here: WebCrypto alone, in a page or under Node.
const KEY = { name: 'AES-GCM', length: 256 };
export const TAG_BYTES = 16;
const TRANSFER_ID = /^[0-9a-f]{32}$/;

// A fresh key for one transfer.
export function newKey() {
  return crypto.subtle.generateKey(KEY, true, ['encrypt', 'decrypt']);
}

export async function exportKey(key) {
  const raw = new Uint8Array(await crypto.subtle.exportKey('raw', key));
  return btoa(String.fromCharCode(...raw));
}

// The key from its base64 text; throws on anything but 32 bytes.
export async function importKey(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9+/]{43}=$/.test(text)) throw new Error('bad key');
  const raw = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  return crypto.subtle.importKey('raw', raw, KEY, false, ['encrypt', 'decrypt']);
}

// The additional data of a chunk: the transfer's 16 bytes, the file's index (32 bits), the chunk's
// number (64 bits, of which 53 are used) and the last-chunk flag (one byte), big-endian.
export function chunkAad({ transfer, index, n, last }) {
  if (!TRANSFER_ID.test(transfer)) throw new Error('bad transfer id');
  const aad = new Uint8Array(29);
  for (let i = 0; i < 16; i += 1) aad[i] = parseInt(transfer.slice(2 * i, 2 * i + 2), 16);
  const view = new DataView(aad.buffer);
  view.setUint32(16, index);
  view.setUint32(20, Math.floor(n / 2 ** 32));
  view.setUint32(24, n >>> 0);
  aad[28] = last ? 1 : 0;
  return aad;
}

// The nonce of a chunk: the file's index and the chunk's number. Under a key used for one transfer
// only, each (file, chunk) pair is encrypted once, so no nonce repeats.
function chunkIv({ index, n }) {
  const iv = new Uint8Array(12);
  const view = new DataView(iv.buffer);
  view.setUint32(0, index);
  view.setUint32(4, Math.floor(n / 2 ** 32));
  view.setUint32(8, n >>> 0);
  return iv;
}

// `where`: {transfer, index, n, last}. Returns the ciphertext with its tag.
export async function seal(key, where, data) {
  const params = { name: 'AES-GCM', iv: chunkIv(where), additionalData: chunkAad(where) };
  return new Uint8Array(await crypto.subtle.encrypt(params, key, data));
}

// The chunk's plaintext; throws when the chunk is not the one `where` names, or was changed.
export async function unseal(key, where, data) {
  const params = { name: 'AES-GCM', iv: chunkIv(where), additionalData: chunkAad(where) };
  return new Uint8Array(await crypto.subtle.decrypt(params, key, data));
}
