// The invitations that reach this page: ringing until the person answers or declines, the inviter
// cancels or the ring times out; busy when another call runs; carried on at once when it comes from
// the person this page is in a two-person call with, for that call.
import { GroupKind, RING_TIMEOUT_S } from '../protocol.js';
import { uidsIn } from './rules.js';

export class IncomingInvitations {
  #myUid; // () -> own UID
  #nameOf; // uid -> display name
  #notify; // text -> shows a short notice
  #ringer; // alerts.js Ringer
  #view; // view.js GroupView
  #otherCallBusy; // () -> true while a two-person call runs
  #twoPersonCall; // () -> the two-person call in progress {id, peer, state}, or null
  #endTwoPersonCall; // (tell) -> ends it without a notice
  // { call() -> the group call or null, begin(fields) -> call, enter(call, members),
  //   end(call, notice), send(uid, kind, callId, fields) } of the session (session.js).
  #session;

  constructor(deps) {
    this.#myUid = deps.myUid;
    this.#nameOf = deps.nameOf;
    this.#notify = deps.notify;
    this.#ringer = deps.ringer;
    this.#view = deps.view;
    this.#otherCallBusy = deps.otherCallBusy;
    this.#twoPersonCall = deps.twoPersonCall;
    this.#endTwoPersonCall = deps.endTwoPersonCall;
    this.#session = deps.session;
  }

  // An invitation from msg.sender.
  arrived(msg, payload) {
    const session = this.#session;
    const call = session.call();
    const rejoinOffer = call?.state === 'rejoin';
    if (call?.id === payload.callId && !rejoinOffer) return;
    const members = uidsIn(payload.members).filter((uid) => uid !== this.#myUid());
    // The person this page is in a two-person call with turns it into a group call.
    const current = this.#twoPersonCall();
    const carried =
      !call &&
      typeof payload.from === 'string' &&
      current?.state === 'active' &&
      current.id === payload.from &&
      current.peer === msg.sender;
    if (carried) {
      this.#endTwoPersonCall(false);
      const joined = session.begin({
        id: payload.callId,
        state: 'ringing',
        inviter: msg.sender,
        members,
      });
      session.enter(joined, [msg.sender]);
      return;
    }
    if ((call && !rejoinOffer) || this.#otherCallBusy()) {
      session.send(msg.sender, GroupKind.DECLINE, payload.callId, { reason: 'busy' });
      this.#notify(`Пропущенный групповой звонок: ${this.#nameOf(msg.sender)}`);
      return;
    }
    if (call) session.end(call, null);
    if (!members.includes(msg.sender)) members.unshift(msg.sender);
    const ringing = session.begin({
      id: payload.callId,
      state: 'ringing',
      inviter: msg.sender,
      members,
    });
    ringing.timer = setTimeout(
      () => session.end(ringing, `Пропущенный групповой звонок: ${this.#nameOf(msg.sender)}`),
      RING_TIMEOUT_S * 1000,
    );
    this.#ringer.start(`Групповой звонок: ${this.#nameOf(msg.sender)}`);
    this.#view.ring();
  }

  async accept(call) {
    if (call?.state !== 'ringing') return;
    this.#ringer.stop();
    clearTimeout(call.timer);
    // Only the inviter is contacted: the invitation's list of members is the inviter's word alone
    // and is shown, never dialled. Who else is in the call this page learns from the call itself,
    // in the members that the inviter's connection messages carry.
    await this.#session.enter(call, [call.inviter]);
  }

  decline(call) {
    if (call?.state !== 'ringing') return;
    this.#session.send(call.inviter, GroupKind.DECLINE, call.id, { reason: 'declined' });
    this.#session.end(call, null);
  }

  // The inviter cancelled the invitation before it was answered.
  cancelled(call, sender) {
    if (call.state === 'ringing' && call.inviter === sender) {
      this.#session.end(call, `Пропущенный групповой звонок: ${this.#nameOf(sender)}`);
    }
  }
}
