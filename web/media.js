// This device's side of a call's media: the camera, microphone and screen tracks, the choice of
// devices (remembered on this device), and the state the other side is told about. It knows no
// signalling and no peer connection: a call hands it a function that puts a track on the wire
// (RTCRtpSender.replaceTrack for each of its connections), so one LocalMedia serves a two-person
// call and a group call alike.

const PREFS_KEY = 'tilara.devices';

function loadPrefs() {
  try {
    const prefs = JSON.parse(localStorage.getItem(PREFS_KEY) ?? '{}');
    return prefs && typeof prefs === 'object' ? prefs : {};
  } catch {
    return {};
  }
}

// The remembered device of a kind, or any device of the kind.
function trackConstraints(kind, prefs) {
  const id = prefs[kind];
  return id ? { deviceId: { exact: id } } : true;
}

export function stopTracks(stream) {
  stream?.getTracks().forEach((track) => track.stop());
}

export class LocalMedia {
  #prefs = loadPrefs();
  #audio = null; // the microphone track, or null
  #camera = null; // the camera track, or null
  #screen = null; // the screen track while sharing, or null
  #micOn = true;
  #cameraOn = true;
  #put; // (kind, track) -> Promise: the track each connection sends for 'audio' or 'video'
  #changed; // () -> void: state or tracks changed
  #closed = false;

  // put(kind, track): sends `track` (or nothing, for null) as the call's audio or video.
  constructor({ put = async () => {}, changed = () => {} } = {}) {
    this.#put = put;
    this.#changed = changed;
  }

  // Opens what the call asks for and this device has: camera and microphone, or either alone.
  // Never throws: a device that cannot be opened is simply not sent.
  async open({ video = true } = {}) {
    if (!navigator.mediaDevices?.getUserMedia) return;
    // Both, or either alone; each with the remembered devices first, then with any device of
    // the kind (the remembered one may be gone).
    const shapes = video ? [['audio', 'video'], ['audio'], ['video']] : [['audio']];
    const attempts = shapes.flatMap((kinds) =>
      [this.#prefs, {}].map((prefs) =>
        Object.fromEntries(
          kinds.map((k) => [
            k,
            trackConstraints(k === 'audio' ? 'audioinput' : 'videoinput', prefs),
          ]),
        ),
      ),
    );
    for (const constraints of attempts) {
      try {
        const stream = await navigator.mediaDevices.getUserMedia(constraints);
        if (this.#closed) {
          stopTracks(stream);
          return;
        }
        this.#audio = stream.getAudioTracks()[0] ?? null;
        this.#camera = stream.getVideoTracks()[0] ?? null;
        this.#remember(this.#audio);
        this.#remember(this.#camera);
        this.#changed();
        return;
      } catch {
        // Try with less.
      }
    }
  }

  // The tracks to send now.
  get audioTrack() {
    return this.#audio;
  }

  get videoTrack() {
    return this.#screen ?? this.#camera;
  }

  // What the local preview shows: the camera or the shared screen.
  get preview() {
    const track = this.videoTrack;
    return track ? new MediaStream([track]) : null;
  }

  // What the other side is told; also what the controls show.
  get state() {
    return {
      mic: Boolean(this.#audio) && this.#micOn,
      cam: Boolean(this.#camera) && this.#cameraOn && !this.#screen,
      screen: Boolean(this.#screen),
    };
  }

  get hasMic() {
    return Boolean(this.#audio);
  }

  get hasCamera() {
    return Boolean(this.#camera);
  }

  get micOn() {
    return this.#micOn;
  }

  get cameraOn() {
    return this.#cameraOn;
  }

  // A muted microphone or a camera that is off stays open and sends silence or black frames, so
  // turning it back on needs no new permission and no renegotiation.
  setMic(on) {
    this.#micOn = on;
    if (this.#audio) this.#audio.enabled = on;
    this.#changed();
  }

  setCamera(on) {
    this.#cameraOn = on;
    if (this.#camera) this.#camera.enabled = on;
    this.#changed();
  }

  static get canShareScreen() {
    return Boolean(navigator.mediaDevices?.getDisplayMedia);
  }

  // Sends the screen instead of the camera until stopShare() or the browser's own "stop" control.
  async shareScreen() {
    if (this.#screen || !LocalMedia.canShareScreen) return;
    const stream = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: false });
    const track = stream.getVideoTracks()[0];
    if (!track || this.#closed) {
      stopTracks(stream);
      return;
    }
    this.#screen = track;
    track.addEventListener('ended', () => this.stopShare());
    await this.#put('video', track);
    this.#changed();
  }

  async stopShare() {
    const track = this.#screen;
    if (!track) return;
    this.#screen = null;
    track.stop();
    if (!this.#closed) await this.#put('video', this.#camera);
    this.#changed();
  }

  // Devices the browser lists, by kind: audioinput, videoinput, audiooutput. Labels are empty until
  // the page has been allowed a device once.
  static async devices() {
    const list = (await navigator.mediaDevices?.enumerateDevices?.()) ?? [];
    const byKind = { audioinput: [], videoinput: [], audiooutput: [] };
    for (const device of list) {
      if (device.deviceId && byKind[device.kind]) byKind[device.kind].push(device);
    }
    return byKind;
  }

  // The device in use (or remembered) for a kind.
  deviceId(kind) {
    const track = { audioinput: this.#audio, videoinput: this.#camera }[kind];
    return track?.getSettings().deviceId ?? this.#prefs[kind] ?? '';
  }

  // Opens another camera or microphone and sends it in place of the current one; the call goes on.
  async useDevice(kind, deviceId) {
    const video = kind === 'videoinput';
    const stream = await navigator.mediaDevices.getUserMedia(
      video
        ? { video: { deviceId: { exact: deviceId } } }
        : { audio: { deviceId: { exact: deviceId } } },
    );
    const track = video ? stream.getVideoTracks()[0] : stream.getAudioTracks()[0];
    if (this.#closed) {
      stopTracks(stream);
      return;
    }
    const old = video ? this.#camera : this.#audio;
    if (video) {
      this.#camera = track;
      track.enabled = this.#cameraOn;
      if (!this.#screen) await this.#put('video', track);
    } else {
      this.#audio = track;
      track.enabled = this.#micOn;
      await this.#put('audio', track);
    }
    old?.stop();
    this.#remember(track);
    this.#changed();
  }

  // The next camera in the browser's list: on a phone, front and back.
  async nextCamera() {
    const cameras = (await LocalMedia.devices()).videoinput;
    if (cameras.length < 2) return;
    const current = cameras.findIndex((d) => d.deviceId === this.deviceId('videoinput'));
    await this.useDevice('videoinput', cameras[(current + 1) % cameras.length].deviceId);
  }

  // The speaker is a property of the elements that play the call, not of a track.
  get speaker() {
    return this.#prefs.audiooutput ?? '';
  }

  setSpeaker(deviceId) {
    this.#prefs.audiooutput = deviceId;
    this.#save();
    this.#changed();
  }

  close() {
    this.#closed = true;
    for (const track of [this.#audio, this.#camera, this.#screen]) track?.stop();
    this.#audio = this.#camera = this.#screen = null;
  }

  #remember(track) {
    const id = track?.getSettings().deviceId;
    if (!id) return;
    this.#prefs[track.kind === 'video' ? 'videoinput' : 'audioinput'] = id;
    this.#save();
  }

  #save() {
    try {
      localStorage.setItem(PREFS_KEY, JSON.stringify(this.#prefs));
    } catch {
      // Private mode or a full store: the choice lasts for this call only.
    }
  }
}

// The call's own data channel for small state messages between the two browsers (microphone,
// camera, screen), so that they never pass through the server's message store. Both sides create
// it with the same fixed id before the offer and answer are made, so it needs no signalling of its
// own.
export const STATE_CHANNEL = Object.freeze({ label: 'state', id: 0 });

export class StateChannel {
  #channel;
  #last = null;

  // onState(state) gets every state the other side sends.
  constructor(pc, onState) {
    this.#channel = pc.createDataChannel(STATE_CHANNEL.label, {
      negotiated: true,
      id: STATE_CHANNEL.id,
    });
    this.#channel.addEventListener('open', () => this.#flush());
    this.#channel.addEventListener('message', (event) => {
      const state = parseState(event.data);
      if (state) onState(state);
    });
  }

  // Sends `state` now, or once the channel opens; only the latest state matters.
  send(state) {
    this.#last = state;
    this.#flush();
  }

  #flush() {
    if (this.#last && this.#channel.readyState === 'open') {
      this.#channel.send(JSON.stringify({ kind: 'media', ...this.#last }));
    }
  }
}

// A state message: {"kind": "media", "mic": bool, "cam": bool, "screen": bool}; anything else is
// ignored, so later versions can send more kinds.
export function parseState(data) {
  try {
    const msg = JSON.parse(data);
    if (msg?.kind !== 'media') return null;
    return { mic: msg.mic === true, cam: msg.cam === true, screen: msg.screen === true };
  } catch {
    return null;
  }
}
