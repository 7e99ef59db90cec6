// File names as web/transfer/view.js shows and saves them, checked without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { safeFileName, withoutBidiControls } from '../../web/transfer/view.js';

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
