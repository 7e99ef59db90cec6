// Choosing people for a group call: who can be chosen (online, neither in the call nor being rung)
// and whether the choice fits in the call. The choice starts a call, adds to the call in progress,
// or turns the two-person call in progress into a group call.
import { refusalFor } from './rules.js';

export class GroupPicker {
  #view; // view.js GroupView, which shows the choice
  #contacts; // () -> [{uid, displayName, online}]
  // { call() -> the group call or null, otherCallBusy(), twoPersonCall(), start(uids),
  //   invite(uids), carryOn(carry, uids) } of the session (session.js).
  #session;
  #carry = null; // the two-person call that the choice turns into a group call

  constructor({ view, contacts, session }) {
    this.#view = view;
    this.#contacts = contacts;
    this.#session = session;
  }

  // For a new call, or to add people to the call in progress. From a two-person call in progress
  // (`fromTwoPersonCall`), the people chosen join the two in a group call that takes its place.
  open({ fromTwoPersonCall = false } = {}) {
    const session = this.#session;
    const call = session.call();
    const carry = fromTwoPersonCall && !call ? session.twoPersonCall() : null;
    if (fromTwoPersonCall && carry?.state !== 'active') return;
    if (!carry && (call ? call.state !== 'active' : session.otherCallBusy())) return;
    this.#carry = carry;
    this.#view.openPicker(Boolean(call || carry));
    this.#list();
  }

  // The contact list was refreshed: an open choice follows who is online, keeping what was ticked.
  contactsChanged() {
    if (this.#view.pickerOpen) this.#list();
  }

  picked(uids) {
    const session = this.#session;
    const call = session.call();
    const carry = call ? null : this.#carry;
    const refusal = call
      ? refusalFor(uids.length, call.peers.size + 1, call.invited.size)
      : refusalFor(uids.length + (carry ? 1 : 0), 1, 0);
    if (refusal) {
      this.#view.refusePick(refusal);
      return;
    }
    this.#view.closePicker();
    if (call) session.invite(uids);
    else if (carry) session.carryOn(carry, uids);
    else session.start(uids);
  }

  #list() {
    const call = this.#session.call();
    const taken = new Set(call ? [...call.peers.keys(), ...call.invited.keys()] : []);
    if (this.#carry) taken.add(this.#carry.peer);
    this.#view.listPeople(this.#contacts().filter((c) => c.online && !taken.has(c.uid)));
  }
}
