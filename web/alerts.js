// What makes a person notice the page: short notices (toasts), the system's notifications while
// the page is hidden, the ring of an incoming call, the sound of a new message, the flashing title,
// and the polite announcements for screen readers. Nothing here knows about calls or messages.

const TOAST_MS = 5000;
const RING_EVERY_MS = 2500;
const FLASH_EVERY_MS = 1000;
const MUTE_KEY = 'tilara.messageSoundOff';

// One audio context for the page. Browsers keep it silent until the person has interacted with
// the page; it is resumed on the first press of a key, a click or a touch. Once the browser has let
// it run, it may run again without one, so it is suspended whenever no tone plays: a running
// context renders silence all the time, a steady cost in the page and in the browser's audio
// service.
export class Sounds {
  #ctx = null;
  #allowed = false; // the browser has let the context run
  #playing = 0; // tones started and not yet ended
  #listeners = new Set();

  constructor(target = globalThis) {
    const wake = () => this.resume();
    for (const type of ['pointerdown', 'keydown', 'touchend']) {
      target.addEventListener(type, wake, { capture: true, passive: true });
    }
  }

  // Whether a sound played now would be heard.
  get running() {
    return this.#allowed;
  }

  // `listener` runs whenever the context starts or stops playing.
  onChange(listener) {
    this.#listeners.add(listener);
  }

  resume() {
    if (this.#allowed && this.#playing === 0) return; // nothing to play
    this.#context()?.resume().catch(() => {});
  }

  // Plays `frequencies` together for `seconds`; false when it could not be heard.
  play(frequencies, seconds, volume = 0.08) {
    const ctx = this.#context();
    if (!ctx) return false;
    // Also after a suspend still under way, which would otherwise hold these tones back.
    ctx.resume().catch(() => {});
    const gain = ctx.createGain();
    gain.gain.value = volume;
    gain.connect(ctx.destination);
    for (const frequency of frequencies) {
      const osc = ctx.createOscillator();
      osc.frequency.value = frequency;
      osc.connect(gain);
      this.#playing += 1;
      osc.onended = () => {
        this.#playing -= 1;
        this.#rest();
      };
      osc.start();
      osc.stop(ctx.currentTime + seconds);
    }
    return this.#allowed;
  }

  // Suspends the context while it has nothing to play.
  #rest() {
    if (this.#playing === 0 && this.#ctx.state === 'running') this.#ctx.suspend().catch(() => {});
  }

  #context() {
    if (!this.#ctx) {
      try {
        this.#ctx = new AudioContext();
      } catch {
        return null;
      }
      this.#ctx.addEventListener('statechange', () => {
        if (this.#ctx.state === 'running') {
          this.#allowed = true;
          this.#rest();
        }
        for (const listener of this.#listeners) listener();
      });
    }
    return this.#ctx;
  }
}

// The page's title, with a second text that alternates with it while something needs attention.
export class TitleFlasher {
  #base = document.title;
  #flash = '';
  #timer = 0;
  #shown = false;

  set base(text) {
    this.#base = text;
    this.#write();
  }

  start(text) {
    this.#flash = text;
    if (this.#timer) return;
    this.#shown = true;
    this.#write();
    this.#timer = setInterval(() => {
      this.#shown = !this.#shown;
      this.#write();
    }, FLASH_EVERY_MS);
  }

  stop() {
    clearInterval(this.#timer);
    this.#timer = 0;
    this.#shown = false;
    this.#write();
  }

  #write() {
    document.title = this.#shown ? this.#flash : this.#base;
  }
}

// The ring of an incoming call: a soft two-tone beep, a flashing title, and, while the browser
// keeps the page silent, a visible notice that says so (`notice`, an element of the call screen).
export class Ringer {
  #sounds;
  #title;
  #notices = new Set();
  #timer = 0;

  constructor(sounds, title) {
    this.#sounds = sounds;
    this.#title = title;
    sounds.onChange(() => this.#render());
  }

  // An element shown while the ring cannot be heard.
  addNotice(element) {
    this.#notices.add(element);
  }

  get ringing() {
    return this.#timer !== 0;
  }

  start(text = 'Входящий звонок') {
    if (this.#timer) return;
    const beep = () => {
      this.#sounds.play([440, 480], 0.8);
      this.#render();
    };
    this.#timer = setInterval(beep, RING_EVERY_MS);
    beep();
    this.#title.start(`🔔 ${text}`);
  }

  stop() {
    clearInterval(this.#timer);
    this.#timer = 0;
    this.#title.stop();
    this.#render();
  }

  #render() {
    const silent = this.#timer !== 0 && !this.#sounds.running;
    for (const notice of this.#notices) notice.hidden = !silent;
  }
}

// The short sound of a new message while the page is hidden, with the person's switch to silence
// it (kept in this browser).
export class MessageSound {
  #sounds;

  constructor(sounds) {
    this.#sounds = sounds;
  }

  get muted() {
    try {
      return localStorage.getItem(MUTE_KEY) === '1';
    } catch {
      return false;
    }
  }

  set muted(value) {
    try {
      if (value) localStorage.setItem(MUTE_KEY, '1');
      else localStorage.removeItem(MUTE_KEY);
    } catch {
      // No storage: the switch lasts as long as the page.
    }
  }

  play() {
    if (!this.muted) this.#sounds.play([880], 0.15, 0.05);
  }
}

// A notice at the bottom of the page for a few seconds.
export class Toasts {
  #element;
  #timer = 0;

  constructor(element) {
    this.#element = element;
  }

  show(text) {
    this.#element.textContent = text;
    this.#element.hidden = false;
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => (this.#element.hidden = true), TOAST_MS);
  }
}

// System notifications while the page is hidden. The permission is asked only when the person
// presses the button for it (never on load); without it, nothing is shown.
export class SystemNotifications {
  #button;

  constructor(button) {
    this.#button = button;
    button.addEventListener('click', () => this.#ask());
    this.#render();
  }

  get allowed() {
    return 'Notification' in globalThis && Notification.permission === 'granted';
  }

  // Shows a notification when the page is hidden; a click on it brings the page forward and runs
  // `onClick`. A newer notification with the same tag replaces the older one.
  show(title, body, tag, onClick, options = {}) {
    if (document.visibilityState !== 'hidden' || !this.allowed) return null;
    try {
      const shown = new Notification(title, { body, tag, ...options });
      shown.onclick = () => {
        globalThis.focus();
        onClick();
        shown.close();
      };
      return shown;
    } catch {
      return null; // some browsers allow notifications only from a service worker
    }
  }

  async #ask() {
    try {
      await Notification.requestPermission();
    } finally {
      this.#render();
    }
  }

  #render() {
    this.#button.hidden =
      !('Notification' in globalThis) || Notification.permission !== 'default';
  }
}

// Polite announcements for screen readers: only the text given, never the region it belongs to.
export class Announcer {
  #element;

  constructor(element) {
    this.#element = element;
  }

  say(text) {
    // A new node each time, so that the same text twice is announced twice.
    const line = document.createElement('p');
    line.textContent = text;
    this.#element.replaceChildren(line);
  }
}
