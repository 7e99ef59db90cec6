// The group call's screen (the #groupCall overlay of main.html): the grid of tiles, the title and
// status lines, the buttons, this device's controls and the dialog that picks people. It shows a
// call that the session hands it and reports what the person does; it decides nothing itself.
import { GROUP_MAX_PARTICIPANTS, gridColumns } from './rules.js';
import { focusInto, hideScreen, lostFocus, showScreen } from '../overlay.js';
import { CallClock, CallControls } from '../callview.js';
import { element } from './tile.js';

// One person of the choice: a box to tick and the name.
function pickerItem(uid, displayName) {
  const box = element('input');
  box.type = 'checkbox';
  box.value = uid;
  const label = element('label');
  label.append(box, element('span', '', displayName));
  const item = element('li');
  item.dataset.uid = uid;
  item.append(label);
  return item;
}

export class GroupView {
  #ui;
  #nameOf;
  #call = null; // the call last shown
  controls;
  clock;

  // on: { accept, decline, rejoin, dismiss, invite, leave, picked(uids) }, each called when the
  // person asks for it.
  constructor({ notify, nameOf, on }) {
    this.#nameOf = nameOf;
    const $ = (id) => document.getElementById(id);
    const ui = {
      overlay: $('groupCall'),
      grid: $('groupGrid'),
      self: $('groupSelf'),
      title: $('groupTitle'),
      status: $('groupStatus'),
      buttons: $('groupButtons'),
      accept: $('groupAccept'),
      decline: $('groupDecline'),
      rejoin: $('groupRejoin'),
      dismiss: $('groupDismiss'),
      invite: $('groupInvite'),
      leave: $('groupLeave'),
      picker: $('groupPicker'),
      pickerForm: $('groupPickerForm'),
      pickerTitle: $('groupPickerTitle'),
      pickerList: $('groupPickerList'),
      pickerError: $('groupPickerError'),
      pickerOk: $('groupPickerOk'),
      pickerCancel: $('groupPickerCancel'),
    };
    this.#ui = ui;
    ui.selfMicOff = ui.self.querySelector('.mic-off');
    this.controls = new CallControls({
      notify,
      speakerTargets: () => [...ui.grid.querySelectorAll('.remote-video')],
      fullscreenTarget: ui.overlay,
      place: ui.buttons,
      local: $('groupLocalVideo'),
      localOff: $('groupLocalOff'),
      idPrefix: 'group',
    });
    this.clock = new CallClock(() => this.#renderStatus());
    for (const name of ['accept', 'decline', 'rejoin', 'dismiss', 'invite', 'leave']) {
      ui[name].addEventListener('click', () => on[name]());
    }
    ui.pickerForm.addEventListener('submit', (event) => {
      event.preventDefault();
      const uids = [...ui.pickerList.querySelectorAll('input:checked')].map((box) => box.value);
      if (uids.length === 0) this.refusePick('Выберите, кого позвать');
      else on.picked(uids);
    });
    ui.pickerCancel.addEventListener('click', () => ui.picker.close());
    addEventListener('resize', () => this.#layout());
  }

  // One's own tile, outlined while one speaks.
  get selfTile() {
    return this.#ui.self;
  }

  // ---- Picking people ----

  // Opens the choice of people: `adding` to a call rather than starting one.
  openPicker(adding) {
    const ui = this.#ui;
    ui.pickerTitle.textContent = adding ? 'Пригласить в звонок' : 'Групповой звонок';
    ui.pickerOk.textContent = adding ? 'Пригласить' : 'Позвонить';
    ui.pickerError.textContent = '';
    ui.pickerList.replaceChildren();
  }

  get pickerOpen() {
    return this.#ui.picker.open;
  }

  // The people who can be chosen ([{uid, displayName}]), keeping what was ticked; shows the dialog.
  // The list follows the contact list while it is open: a person already listed keeps the same
  // element, so a refresh neither loses a click under way nor moves the focus.
  listPeople(people) {
    const ui = this.#ui;
    const listed = new Map(
      [...ui.pickerList.querySelectorAll('li[data-uid]')].map((item) => [item.dataset.uid, item]),
    );
    const items = people.map(({ uid, displayName }) => {
      const item = listed.get(uid);
      if (!item) return pickerItem(uid, displayName);
      const name = item.querySelector('span');
      if (name.textContent !== displayName) name.textContent = displayName;
      return item;
    });
    if (people.length === 0) items.push(element('li', 'muted', 'Никого нет в сети'));
    const current = [...ui.pickerList.children];
    if (current.length !== items.length || current.some((item, i) => item !== items[i])) {
      ui.pickerList.replaceChildren(...items);
    }
    ui.pickerOk.disabled = people.length === 0;
    if (!ui.picker.open) ui.picker.showModal();
  }

  refusePick(text) {
    this.#ui.pickerError.textContent = text;
  }

  closePicker() {
    this.#ui.picker.close();
  }

  // ---- The call ----

  open() {
    showScreen(this.#ui.overlay);
  }

  // Rings: the focus goes to «Принять».
  ring() {
    focusInto(this.#ui.overlay, this.#ui.accept);
  }

  showOwnMic(on) {
    this.#ui.selfMicOff.hidden = on;
  }

  render(call) {
    this.#call = call;
    const ui = this.#ui;
    const { state } = call;
    ui.overlay.dataset.state = state;
    ui.accept.hidden = ui.decline.hidden = state !== 'ringing';
    ui.rejoin.hidden = ui.dismiss.hidden = state !== 'rejoin';
    ui.invite.hidden = ui.leave.hidden = state !== 'active';
    ui.invite.disabled = call.peers.size + 1 + call.invited.size >= GROUP_MAX_PARTICIPANTS;
    if (state === 'ringing') {
      const others = call.members.filter((uid) => uid !== call.inviter).map(this.#nameOf);
      ui.title.textContent = `Групповой звонок: ${this.#nameOf(call.inviter)}`;
      ui.status.textContent = others.length
        ? `Приглашает вас. В звонке также: ${others.join(', ')}`
        : 'Приглашает вас';
    } else {
      ui.title.textContent = 'Групповой звонок';
      if (state === 'rejoin') ui.status.textContent = call.notice;
      else this.#renderStatus();
    }
    const tiles = [
      ui.self,
      ...[...call.peers.values()].map((peer) => peer.tile.root),
      ...[...call.invited.values()].map((invitation) => invitation.tile.root),
    ];
    const grid = ui.grid;
    if (tiles.length !== grid.children.length || tiles.some((t, i) => grid.children[i] !== t)) {
      grid.replaceChildren(...tiles);
    }
    this.#layout();
    if (lostFocus()) focusInto(ui.overlay);
  }

  close() {
    this.#call = null;
    const ui = this.#ui;
    ui.picker.close();
    hideScreen(ui.overlay);
    delete ui.overlay.dataset.state;
    ui.grid.replaceChildren(ui.self);
  }

  #layout() {
    const grid = this.#ui.grid;
    const narrow = innerWidth < innerHeight && innerWidth <= 700;
    grid.style.setProperty('--columns', String(gridColumns(grid.children.length, narrow)));
  }

  #renderStatus() {
    const call = this.#call;
    if (call?.state !== 'active') return;
    const connected = [...call.peers.values()].filter((peer) => peer.state === 'connected');
    let status = 'Соединение…';
    if (connected.length > 0) status = `Участников: ${connected.length + 1} · ${this.clock.text}`;
    else if (call.invited.size > 0 && call.peers.size === 0) status = 'Ожидание ответа…';
    this.#ui.status.textContent = status;
  }
}
