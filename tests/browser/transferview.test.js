// File names and sizes as web/transfer/view.js shows them (and names as it saves them), checked
// without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { formatSize, safeFileName, withoutBidiControls } from '../../web/transfer/view.js';

test('names lose the characters that reorder text, in what is shown and what is saved', () => {
  const cases = [
    ['right-to-left override', 'invoice\u202efdp.exe', 'invoicefdp.exe'],
    ['every embedding and override', 'a\u202ab\u202bc\u202cd\u202de\u202ef', 'abcdef'],
    ['isolates', '\u2066x\u2067y\u2068z\u2069', 'xyz'],
    ['marks', 'a\u200eb\u200fc\u061cd', 'abcd'],
    ['Cyrillic and Arabic text stay', 'Отчёт تقرير.pdf', 'Отчёт تقرير.pdf'],
  ];
  for (const [what, name, expected] of cases) {
    assert.equal(withoutBidiControls(name), expected, what);
    assert.equal(safeFileName(name), expected, `${what}, saved`);
  }
});

test('a saved name is never a path and never empty', () => {
  const cases = [
    ['../../etc/passwd', '_.._etc_passwd'],
    ['a\\b:c*d?e"f<g>h|i', 'a_b_c_d_e_f_g_h_i'],
    ['  .hidden. ', 'hidden'],
    ['\u202e', 'файл'],
    ['', 'файл'],
    ['x'.repeat(300), 'x'.repeat(200)],
  ];
  for (const [name, expected] of cases) assert.equal(safeFileName(name), expected, name);
});

test('sizes: bytes below a kilobyte, one decimal below ten of a unit, Russian decimal comma', () => {
  const cases = [
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1 КБ'],
    [1536, '1,5 КБ'],
    [10 * 1024 - 1, '10 КБ'],
    [15.4 * 1024, '15 КБ'],
    [3.55 * 1024 * 1024, '3,6 МБ'],
    [1000 * 1000 * 1000, '954 МБ'],
    [2.25 * 1024 ** 3, '2,3 ГБ'],
    [5 * 1024 ** 5, '5 120 ТБ'],
  ];
  for (const [bytes, shown] of cases) assert.equal(formatSize(bytes).replace(/\s/g, ' '), shown, `${bytes}`);
});
