// How a file transfer looks in a conversation: one card with the files (names as plain text), a
// progress bar with speed and time left, and the buttons of its current state.

const SIZE_UNITS = ['КБ', 'МБ', 'ГБ', 'ТБ'];
// Twice a second is as often as a person reads the line; every change is a frame that the browser
// styles, lays out, paints and composites beside the data channel's own work.
const PROGRESS_EVERY_MS = 500;
// Number formats with no and with one decimal: made once, as making one costs far more than using
// it, and a transfer's progress is shown twice a second.
const SIZE_FORMATS = [0, 1].map((digits) => new Intl.NumberFormat('ru-RU', { maximumFractionDigits: digits }));

export function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} Б`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value < 10 ? 1 : 0;
  return `${SIZE_FORMATS[digits].format(value)} ${SIZE_UNITS[unit]}`;
}

function formatSeconds(seconds) {
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))} с`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} мин ${Math.round(seconds % 60)} с`;
  return `${Math.floor(minutes / 60)} ч ${minutes % 60} мин`;
}

// Characters that reorder the text around them (embeddings, overrides, isolates and the marks): a
// name written as "invoice", U+202E, "fdp.exe" would show as "invoiceexe.pdf". Names from the other
// side are shown and saved without them.
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

export function withoutBidiControls(name) {
  return name.replace(BIDI_CONTROLS, '');
}

// A name for the browser's download: never a path, never control characters or characters that
// some systems refuse in names; the name shown in the conversation stays the original text.
export function safeFileName(name) {
  const cleaned = withoutBidiControls(name)
    .replace(/[\u0000-\u001f\u007f/\\:*?"<>|]/g, '_')
    .replace(/^[\s.]+|[\s.]+$/g, '')
    .slice(0, 200);
  return cleaned === '' ? 'файл' : cleaned;
}

// Formats that every browser shows inline; others are offered for saving only.
const PICTURE_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/bmp']);
export const isPicture = (type) => PICTURE_TYPES.has(type);

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function fileCount(n) {
  const tens = n % 100;
  const ones = n % 10;
  if (tens >= 11 && tens <= 14) return `${n} файлов`;
  if (ones === 1) return `${n} файл`;
  if (ones >= 2 && ones <= 4) return `${n} файла`;
  return `${n} файлов`;
}

// The ways to offer files: the button with its file input, dropping them onto the conversation,
// pasting them (a picture from the clipboard) into the text field. offer(files) gets them.
export function offerFilesFrom({ button, input, dropZone, pasteTarget }, offer) {
  button.addEventListener('click', () => input.click());
  input.addEventListener('change', () => {
    const files = [...input.files];
    input.value = '';
    offer(files);
  });
  dropZone.addEventListener('dragover', (event) => {
    if (!event.dataTransfer?.types.includes('Files')) return;
    event.preventDefault();
    dropZone.classList.add('dropping');
  });
  dropZone.addEventListener('dragleave', (event) => {
    if (!dropZone.contains(event.relatedTarget)) dropZone.classList.remove('dropping');
  });
  dropZone.addEventListener('drop', (event) => {
    dropZone.classList.remove('dropping');
    const files = [...(event.dataTransfer?.files ?? [])];
    if (files.length === 0) return;
    event.preventDefault();
    offer(files);
  });
  pasteTarget.addEventListener('paste', (event) => {
    const files = [...(event.clipboardData?.files ?? [])];
    if (files.length === 0) return;
    event.preventDefault();
    offer(files);
  });
}

export class TransferCard {
  #progressTimer = 0;

  // files: [{name, size, type, preview?}]; outgoing: whether this page sends them;
  // actions: {accept, decline, cancel} callbacks.
  constructor({ id, files, outgoing, peerName, time, actions }) {
    this.item = element('li', `msg transfer ${outgoing ? 'out' : 'in'}`);
    this.item.dataset.transfer = id;
    const total = files.reduce((sum, f) => sum + f.size, 0);
    const what = files.length === 1 ? 'файл' : fileCount(files.length);
    const title = outgoing
      ? `Вы предлагаете ${what}, ${formatSize(total)}`
      : `${peerName} предлагает ${what}, ${formatSize(total)}`;
    this.item.append(element('p', 'transfer-title', title));
    const list = element('ul', 'transfer-files');
    this.rows = files.map((file) => {
      const row = element('li', 'transfer-file');
      const picture = element('div', 'file-picture');
      picture.hidden = true;
      if (file.preview) this.showPicture(row, file.preview, file.name, picture);
      const name = element('span', 'file-name', file.name);
      name.title = file.name;
      row.append(picture, name, element('span', 'file-size', formatSize(file.size)));
      row.append(element('span', 'file-check'));
      list.append(row);
      return row;
    });
    this.item.append(list);
    this.progress = element('progress', 'transfer-progress');
    this.progress.max = Math.max(total, 1);
    this.progress.value = 0;
    this.progress.hidden = true;
    this.status = element('p', 'transfer-status');
    const buttons = element('div', 'transfer-buttons');
    this.buttons = {};
    for (const [action, label, style] of [
      ['accept', 'Принять', 'accept'],
      ['decline', 'Отклонить', 'ghost'],
      ['cancel', 'Отменить', 'ghost'],
    ]) {
      const button = element('button', `${style} transfer-${action}`, label);
      button.type = 'button';
      button.hidden = true;
      button.addEventListener('click', () => actions[action]());
      buttons.append(button);
      this.buttons[action] = button;
    }
    this.item.append(this.progress, this.status, buttons, element('time', '', time));
    this.total = total;
  }

  // state: the transfer's state, shown as data-state for styles and tests; text: the status line.
  set(state, text, { accept = false, decline = false, cancel = false } = {}) {
    this.item.dataset.state = state;
    this.status.textContent = text;
    this.status.classList.toggle('error', state === 'failed');
    this.buttons.accept.hidden = !accept;
    this.buttons.decline.hidden = !decline;
    this.buttons.cancel.hidden = !cancel;
    if (!['connecting', 'sending', 'receiving', 'checking'].includes(state)) {
      this.progress.hidden = true;
    }
  }

  // done: bytes so far; rate: bytes per second (0 when not known yet).
  showProgress(done, rate, verb) {
    this.progress.hidden = false;
    this.progress.value = done;
    let text = `${verb}: ${formatSize(done)} из ${formatSize(this.total)}`;
    if (rate > 0) {
      text += ` · ${formatSize(rate)}/с`;
      if (done < this.total) text += ` · осталось ${formatSeconds((this.total - done) / rate)}`;
    }
    this.status.textContent = text;
  }

  // Shows how many bytes have gone (moved(): the count so far) every little while, with a speed
  // smoothed over the last readings, until stopProgress().
  followProgress(moved, verb) {
    this.stopProgress();
    let mark = { bytes: moved(), time: performance.now() };
    let rate = 0;
    const tick = () => {
      const now = performance.now();
      const seconds = (now - mark.time) / 1000;
      if (seconds >= 0.4) { // a timer may fire a little early
        const recent = (moved() - mark.bytes) / seconds;
        rate = rate > 0 ? 0.6 * rate + 0.4 * recent : recent;
        mark = { bytes: moved(), time: now };
      }
      this.showProgress(moved(), rate, verb);
    };
    tick();
    this.#progressTimer = setInterval(tick, PROGRESS_EVERY_MS);
  }

  stopProgress() {
    clearInterval(this.#progressTimer);
    this.#progressTimer = 0;
  }

  // A file that has arrived (or that this page sends): verdict text, and a link to save it once;
  // `saved` runs when it has been used.
  showFile(index, { url, name, type, check, ok, saved }) {
    const row = this.rows[index];
    const verdict = row.querySelector('.file-check');
    verdict.textContent = check;
    verdict.classList.toggle('ok', ok === true);
    verdict.classList.toggle('error', ok === false);
    if (!url) return;
    const link = element('a', 'file-save', 'Сохранить');
    link.href = url;
    link.download = safeFileName(name);
    if (saved) {
      link.addEventListener('click', () => {
        // The browser has taken the file; it is not kept here any longer.
        setTimeout(() => link.replaceWith(element('span', 'file-saved', 'Сохранено')));
        saved();
      });
    }
    row.append(link);
    if (isPicture(type)) this.showPicture(row, url, name);
  }

  showPicture(row, src, name, picture = row.querySelector('.file-picture')) {
    const img = element('img');
    img.alt = name;
    img.src = src;
    picture.replaceChildren(img);
    picture.hidden = false;
  }
}
