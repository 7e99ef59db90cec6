// SHA-256 that takes its input piece by piece, so a file of any size is hashed while it streams
// through the page: WebCrypto only hashes a whole buffer at once. Plain JavaScript on 32-bit
// integers; works in a page, a worker and Node alike.

const K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

const INITIAL = [
  0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
];

// The two "big sigma" functions of the rounds; small enough for the engine to inline.
const S0 = (x) => ((x >>> 2) | (x << 30)) ^ ((x >>> 13) | (x << 19)) ^ ((x >>> 22) | (x << 10));
const S1 = (x) => ((x >>> 6) | (x << 26)) ^ ((x >>> 11) | (x << 21)) ^ ((x >>> 25) | (x << 7));

// Runs the compression function over the 64-byte blocks of m from p to end (end - p a multiple of 64).
function compress(state, w, m, p, end) {
  let h0 = state[0];
  let h1 = state[1];
  let h2 = state[2];
  let h3 = state[3];
  let h4 = state[4];
  let h5 = state[5];
  let h6 = state[6];
  let h7 = state[7];
  for (; p < end; p += 64) {
    for (let i = 0, q = p; i < 16; i++, q += 4) {
      w[i] = (m[q] << 24) | (m[q + 1] << 16) | (m[q + 2] << 8) | m[q + 3];
    }
    for (let i = 16; i < 64; i++) {
      const x = w[i - 15];
      const y = w[i - 2];
      const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    // Eight rounds per step: instead of shifting the eight working variables after every round,
    // each written-out round gives them the roles they would have had.
    let a = h0;
    let b = h1;
    let c = h2;
    let d = h3;
    let e = h4;
    let f = h5;
    let g = h6;
    let h = h7;
    for (let i = 0; i < 64; i += 8) {
      let t = (h + S1(e) + (g ^ (e & (f ^ g))) + K[i] + w[i]) | 0;
      d = (d + t) | 0;
      h = (t + S0(a) + ((a & b) | (c & (a | b)))) | 0;
      t = (g + S1(d) + (f ^ (d & (e ^ f))) + K[i + 1] + w[i + 1]) | 0;
      c = (c + t) | 0;
      g = (t + S0(h) + ((h & a) | (b & (h | a)))) | 0;
      t = (f + S1(c) + (e ^ (c & (d ^ e))) + K[i + 2] + w[i + 2]) | 0;
      b = (b + t) | 0;
      f = (t + S0(g) + ((g & h) | (a & (g | h)))) | 0;
      t = (e + S1(b) + (d ^ (b & (c ^ d))) + K[i + 3] + w[i + 3]) | 0;
      a = (a + t) | 0;
      e = (t + S0(f) + ((f & g) | (h & (f | g)))) | 0;
      t = (d + S1(a) + (c ^ (a & (b ^ c))) + K[i + 4] + w[i + 4]) | 0;
      h = (h + t) | 0;
      d = (t + S0(e) + ((e & f) | (g & (e | f)))) | 0;
      t = (c + S1(h) + (b ^ (h & (a ^ b))) + K[i + 5] + w[i + 5]) | 0;
      g = (g + t) | 0;
      c = (t + S0(d) + ((d & e) | (f & (d | e)))) | 0;
      t = (b + S1(g) + (a ^ (g & (h ^ a))) + K[i + 6] + w[i + 6]) | 0;
      f = (f + t) | 0;
      b = (t + S0(c) + ((c & d) | (e & (c | d)))) | 0;
      t = (a + S1(f) + (h ^ (f & (g ^ h))) + K[i + 7] + w[i + 7]) | 0;
      e = (e + t) | 0;
      a = (t + S0(b) + ((b & c) | (d & (b | c)))) | 0;
    }
    h0 = (h0 + a) | 0;
    h1 = (h1 + b) | 0;
    h2 = (h2 + c) | 0;
    h3 = (h3 + d) | 0;
    h4 = (h4 + e) | 0;
    h5 = (h5 + f) | 0;
    h6 = (h6 + g) | 0;
    h7 = (h7 + h) | 0;
  }
  state[0] = h0;
  state[1] = h1;
  state[2] = h2;
  state[3] = h3;
  state[4] = h4;
  state[5] = h5;
  state[6] = h6;
  state[7] = h7;
}

export class Sha256 {
  #state = new Int32Array(INITIAL);
  #w = new Int32Array(64);
  #tail = new Uint8Array(64); // input not yet hashed, shorter than one block
  #tailLength = 0;
  #length = 0; // bytes so far; exact up to 2^53
  #done = false;

  // data: a Uint8Array, an ArrayBuffer or another view. Returns this.
  update(data) {
    if (this.#done) throw new Error('Sha256: update after digest');
    const m = data instanceof Uint8Array ? data : ArrayBuffer.isView(data)
      ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
      : new Uint8Array(data);
    this.#length += m.length;
    let p = 0;
    if (this.#tailLength > 0) {
      p = Math.min(64 - this.#tailLength, m.length);
      this.#tail.set(m.subarray(0, p), this.#tailLength);
      this.#tailLength += p;
      if (this.#tailLength < 64) return this;
      compress(this.#state, this.#w, this.#tail, 0, 64);
      this.#tailLength = 0;
    }
    const whole = p + ((m.length - p) & ~63);
    compress(this.#state, this.#w, m, p, whole);
    this.#tail.set(m.subarray(whole), 0);
    this.#tailLength = m.length - whole;
    return this;
  }

  // The 32-byte hash. The object is finished afterwards.
  digest() {
    if (this.#done) throw new Error('Sha256: digest twice');
    this.#done = true;
    const bits = this.#length * 8;
    const padding = new Uint8Array(this.#tailLength < 56 ? 64 : 128);
    padding.set(this.#tail.subarray(0, this.#tailLength));
    padding[this.#tailLength] = 0x80;
    const view = new DataView(padding.buffer);
    view.setUint32(padding.length - 8, Math.floor(bits / 0x100000000));
    view.setUint32(padding.length - 4, bits >>> 0);
    compress(this.#state, this.#w, padding, 0, padding.length);
    const out = new Uint8Array(32);
    const outView = new DataView(out.buffer);
    for (let i = 0; i < 8; i++) outView.setInt32(i * 4, this.#state[i]);
    return out;
  }

  hex() {
    return Array.from(this.digest(), (b) => b.toString(16).padStart(2, '0')).join('');
  }
}
