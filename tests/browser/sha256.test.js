// The page's incremental SHA-256 against published vectors, Node's own hash and WebCrypto, with the
// input cut at every kind of boundary (inside a block, on a block edge, across the padding).
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { test } from 'node:test';
import { Sha256 } from '../../web/sha256.js';

const hexOf = (bytes) => Buffer.from(bytes).toString('hex');
const utf8 = (text) => new TextEncoder().encode(text);

test('published vectors', () => {
  const cases = [
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    [
      'abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq',
      '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1',
    ],
    [
      'abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu',
      'cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1',
    ],
  ];
  for (const [input, expected] of cases) {
    assert.equal(new Sha256().update(utf8(input)).hex(), expected, JSON.stringify(input));
  }
  // One million times "a", fed in uneven pieces.
  const hash = new Sha256();
  const piece = utf8('a'.repeat(997));
  let left = 1_000_000;
  while (left > 0) {
    const n = Math.min(left, piece.length);
    hash.update(piece.subarray(0, n));
    left -= n;
  }
  assert.equal(hash.hex(), 'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0');
});

test('every length around the block and padding edges, in pieces, matches Node and WebCrypto', async () => {
  const data = crypto.randomBytes(300);
  for (let length = 0; length <= data.length; length++) {
    const input = new Uint8Array(data.subarray(0, length));
    const expected = crypto.createHash('sha256').update(input).digest('hex');
    assert.equal(hexOf(await crypto.webcrypto.subtle.digest('SHA-256', input)), expected);
    assert.equal(new Sha256().update(input).hex(), expected, `whole, ${length} bytes`);
    for (const cut of [1, 3, 55, 56, 63, 64, 65, 128]) {
      const hash = new Sha256();
      for (let at = 0; at < length; at += cut) hash.update(input.subarray(at, at + cut));
      assert.equal(hash.hex(), expected, `${length} bytes in pieces of ${cut}`);
    }
  }
});

test('large random input in uneven pieces; ArrayBuffer and other views are accepted', () => {
  const data = crypto.randomBytes(5 * 1024 * 1024 + 77);
  const expected = crypto.createHash('sha256').update(data).digest('hex');
  const hash = new Sha256();
  for (let at = 0, step = 1; at < data.length; at += step, step = (step * 7 + 13) % 300_000) {
    hash.update(data.subarray(at, at + step));
  }
  assert.equal(hash.hex(), expected);
  const buffer = new Uint8Array(data).buffer;
  assert.equal(new Sha256().update(buffer).hex(), expected);
  assert.equal(new Sha256().update(new DataView(buffer)).hex(), expected);
});

test('a finished hash refuses more input', () => {
  const hash = new Sha256().update(utf8('x'));
  hash.digest();
  assert.throws(() => hash.update(utf8('y')));
  assert.throws(() => hash.digest());
});
