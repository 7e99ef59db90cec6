// The parts of the call screen that do not depend on who is called: the controls for this device's
// media (microphone, camera, screen, devices, full screen, picture-in-picture) and the call's clock.
// The other people are shown by remotetile.js.
import { formatDuration } from './calllog.js';
import { LocalMedia } from './media.js';

// A ticking "m:ss" from the moment start() is called.
export class CallClock {
  #timer = 0;
  #started = 0;

  constructor(onTick) {
    this.onTick = onTick;
  }

  start() {
    this.stop();
    this.#started = Date.now();
    this.onTick('0:00');
    this.#timer = setInterval(() => this.onTick(this.text), 1000);
  }

  get seconds() {
    return this.#started ? Math.floor((Date.now() - this.#started) / 1000) : 0;
  }

  get text() {
    return formatDuration(this.seconds);
  }

  stop() {
    clearInterval(this.#timer);
    this.#timer = 0;
    this.#started = 0;
  }
}

const KIND_LABEL = { audioinput: 'Микрофон', videoinput: 'Камера', audiooutput: 'Динамик' };

// The buttons of the controls bar: the name their id starts with ("mic" -> "micButton"), a fixed
// label for those that are not switches (a switch's label says what pressing it does, see render)
// and the icon's drawing in a 24×24 box.
const BUTTONS = [
  {
    name: 'mic',
    icon:
      '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0M12 18v3"/>',
  },
  {
    name: 'cam',
    icon: '<rect x="3" y="6" width="12" height="12" rx="2"/><path d="M15 10l6-3v10l-6-3z"/>',
  },
  {
    name: 'screen',
    icon: '<rect x="3" y="4" width="18" height="12" rx="1"/><path d="M8 20h8M12 16v4"/>',
  },
  {
    name: 'flip',
    label: 'Другая камера',
    icon: '<path d="M4 12a8 8 0 0 1 14-5l2 2M20 12a8 8 0 0 1-14 5l-2-2M20 4v5h-5M4 20v-5h5"/>',
  },
  {
    name: 'devices',
    label: 'Устройства',
    icon:
      '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/>',
  },
  {
    name: 'pip',
    label: 'Картинка в картинке',
    icon:
      '<rect x="3" y="5" width="18" height="14" rx="1"/><rect x="12" y="12" width="7" height="5"/>',
  },
  {
    name: 'full',
    label: 'Во весь экран',
    icon: '<path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5"/>',
  },
];
// The device menu's choices: the id of each <select> and the device kind it lists.
const SELECTS = [
  ['camSelect', 'videoinput'],
  ['micSelect', 'audioinput'],
  ['speakerSelect', 'audiooutput'],
];

// The controls of one call screen, made afresh for each screen: the line that says what this
// device sends, the bar of buttons and the device menu. Ids get `prefix` on a second screen
// ("groupMicButton").
function buildControls(prefix) {
  const make = (tag, id, className) => {
    const el = document.createElement(tag);
    if (id) el.id = prefixedId(prefix, id);
    if (className) el.className = className;
    return el;
  };
  const sending = make('p', 'callSending', 'call-sending');
  const bar = make('div', 'callControls', 'call-controls');
  const buttons = {};
  for (const { name, label, icon } of BUTTONS) {
    const button = make('button', `${name}Button`, 'control');
    button.type = 'button';
    if (label) {
      button.title = label;
      button.setAttribute('aria-label', label);
    } else {
      button.setAttribute('aria-pressed', 'false');
    }
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    svg.innerHTML = icon; // a constant drawing, never data
    button.append(svg);
    bar.append(button);
    buttons[name] = button;
  }
  const menu = make('div', 'deviceMenu', 'device-menu');
  menu.hidden = true;
  const selects = {};
  for (const [id, kind] of SELECTS) {
    const label = make('label');
    selects[kind] = make('select', id);
    label.append(`${KIND_LABEL[kind]} `, selects[kind]);
    menu.append(label);
  }
  return { sending, bar, buttons, menu, selects };
}

// The buttons and device menu of a call screen, bound to this device's LocalMedia for the time of
// one call.
export class CallControls {
  #ui;
  #media = null;
  #cameras = 0; // how many cameras the browser lists
  #notify;
  #speakerTargets; // () -> media elements that play the other side
  #fullscreenTarget;

  // The controls are placed before `place`; `local` is the <video> of one's own preview and
  // `localOff` what shows instead while the camera is off. idPrefix: for the second screen's set
  // ("groupMicButton").
  constructor({ notify, speakerTargets, fullscreenTarget, place, local, localOff, idPrefix = '' }) {
    this.#notify = notify;
    this.#speakerTargets = speakerTargets;
    this.#fullscreenTarget = fullscreenTarget;
    const { sending, bar, buttons, menu, selects } = buildControls(idPrefix);
    place.before(sending, bar, menu);
    this.#ui = { ...buttons, bar, menu, selects, local, localOff, sending };
    const ui = this.#ui;
    ui.mic.addEventListener('click', () => this.#media?.setMic(!this.#media.micOn));
    ui.cam.addEventListener('click', () => this.#media?.setCamera(!this.#media.cameraOn));
    ui.screen.addEventListener('click', () => this.#toggleScreen());
    ui.flip.addEventListener('click', () => this.#try(() => this.#media?.nextCamera()));
    ui.devices.addEventListener('click', () => this.#toggleMenu());
    ui.full.addEventListener('click', () => this.#toggleFullscreen());
    ui.pip.addEventListener('click', () => this.#togglePip());
    for (const [kind, select] of Object.entries(ui.selects)) {
      select.addEventListener('change', () => this.#choose(kind, select.value));
    }
    ui.screen.hidden = !LocalMedia.canShareScreen;
    ui.full.hidden = !document.fullscreenEnabled;
    ui.pip.hidden = !document.pictureInPictureEnabled;
    navigator.mediaDevices?.addEventListener?.('devicechange', () => this.#devicesChanged());
  }

  // options.video: false for an audio-only call, which has no picture to share or switch.
  attach(media, { video = true } = {}) {
    this.#media = media;
    this.#ui.bar.dataset.video = video ? 'yes' : 'no';
    this.#ui.menu.hidden = true;
    this.render();
    this.#devicesChanged();
  }

  detach() {
    this.#media = null;
    this.#ui.menu.hidden = true;
    this.#ui.local.srcObject = null;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    if (document.pictureInPictureElement) document.exitPictureInPicture().catch(() => {});
  }

  // Shows the media's current state: call after every change.
  render() {
    const media = this.#media;
    if (!media) return;
    const ui = this.#ui;
    const state = media.state;
    const video = ui.bar.dataset.video === 'yes';
    press(ui.mic, !state.mic, state.mic ? 'Выключить микрофон' : 'Включить микрофон');
    ui.mic.disabled = !media.hasMic;
    press(
      ui.cam,
      !state.cam && !state.screen,
      media.cameraOn ? 'Выключить камеру' : 'Включить камеру',
    );
    ui.cam.disabled = !media.hasCamera;
    ui.cam.hidden = !video;
    press(ui.screen, state.screen, state.screen ? 'Остановить показ экрана' : 'Показать экран');
    ui.screen.hidden = !video || !LocalMedia.canShareScreen;
    ui.flip.hidden = !video || !media.hasCamera || this.#cameras < 2;
    const preview = media.preview;
    if (ui.local.srcObject?.getVideoTracks()[0] !== preview?.getVideoTracks()[0]) {
      ui.local.srcObject = preview;
      if (preview) ui.local.play().catch(() => {});
    }
    ui.local.classList.toggle('screen', state.screen);
    ui.localOff.hidden = state.cam || state.screen || !video;
    ui.sending.textContent = sendingText(media, video);
    for (const element of this.#speakerTargets()) applySpeaker(element, media.speaker);
  }

  async #toggleScreen() {
    const media = this.#media;
    if (!media) return;
    await this.#try(() => (media.state.screen ? media.stopShare() : media.shareScreen()));
  }

  // The menu shows once its lists are filled, so that what a person sees open is never empty.
  async #toggleMenu() {
    const menu = this.#ui.menu;
    if (!menu.hidden) {
      menu.hidden = true;
      return;
    }
    await this.#fillMenu({ opening: true });
    if (this.#media) menu.hidden = false;
  }

  async #devicesChanged() {
    this.#cameras = (await LocalMedia.devices()).videoinput.length;
    this.render();
    await this.#fillMenu();
  }

  async #fillMenu({ opening = false } = {}) {
    const media = this.#media;
    if (!media || (this.#ui.menu.hidden && !opening)) return;
    const devices = await LocalMedia.devices();
    for (const [kind, select] of Object.entries(this.#ui.selects)) {
      const list = devices[kind];
      const current = kind === 'audiooutput' ? media.speaker : media.deviceId(kind);
      select.replaceChildren(
        ...list.map((device, i) => {
          const option = new Option(
            device.label || `${KIND_LABEL[kind]} ${i + 1}`,
            device.deviceId,
          );
          option.selected = device.deviceId === current;
          return option;
        }),
      );
      // A speaker can be chosen only where the browser lets a page route its sound.
      const usable = kind !== 'audiooutput' || 'setSinkId' in HTMLMediaElement.prototype;
      select.closest('label').hidden = list.length === 0 || !usable;
    }
  }

  async #choose(kind, deviceId) {
    const media = this.#media;
    if (!media || !deviceId) return;
    if (kind === 'audiooutput') media.setSpeaker(deviceId);
    else await this.#try(() => media.useDevice(kind, deviceId));
  }

  async #toggleFullscreen() {
    await this.#try(() =>
      document.fullscreenElement
        ? document.exitFullscreen()
        : this.#fullscreenTarget.requestFullscreen(),
    );
  }

  async #togglePip() {
    const video = this.#speakerTargets()[0];
    await this.#try(() =>
      document.pictureInPictureElement
        ? document.exitPictureInPicture()
        : video.requestPictureInPicture(),
    );
  }

  async #try(action) {
    try {
      await action();
    } catch (error) {
      if (error?.name !== 'NotAllowedError' && error?.name !== 'AbortError') {
        this.#notify('Не получилось: устройство недоступно');
      }
    } finally {
      this.render();
    }
  }
}

function prefixedId(prefix, id) {
  return prefix ? prefix + id[0].toUpperCase() + id.slice(1) : id;
}

function press(button, pressed, title) {
  button.setAttribute('aria-pressed', String(pressed));
  button.title = title;
  button.setAttribute('aria-label', title);
}

function applySpeaker(element, deviceId) {
  if (!deviceId || !element.setSinkId || element.sinkId === deviceId) return;
  element.setSinkId(deviceId).catch(() => {});
}

// What the other side gets from this device, said plainly when it is less than asked for.
function sendingText(media, video) {
  const mic = media.hasMic;
  const cam = media.hasCamera && video;
  if (mic && (cam || !video)) return '';
  if (mic) return 'Камеры нет: вы передаёте только звук';
  if (cam) return 'Микрофона нет: вы передаёте только видео';
  return 'Нет камеры и микрофона: вы только смотрите и слушаете';
}
