// The page's calls: the two-person call (call.js) and the group call (group/session.js) share the
// signalling transport, and keep out of each other's way: a two-person call that rings during a
// group call is answered "busy" at once. A call that rings also gets a system notification.
import { Ringer } from './alerts.js';
import { CallController } from './call.js';
import { GroupCallController } from './group/session.js';
import { MsgType, decodeSignal, encodeSignal, isFreshOffer, pendingOfferIn } from './protocol.js';

const $ = (id) => document.getElementById(id);

export class Calls {
  two; // call.js CallController
  group; // group/session.js GroupCallController
  #transport;
  #nameOf;
  #serverNow;
  #systemNotify; // (title, body, tag, onClick, options) -> the notification or null
  #notification = null; // of the call that rings

  // { transport, me() -> own UID, nameOf, contacts() -> the contacts, notify, systemNotify,
  //   sounds, title (alerts.js), serverNow,
  //   changed(): a call started, changed or ended; waiting(): a signalling message is due soon;
  //   ended(): a two-person call is over; sent(peer, msg): a call message of one's own was stored }
  constructor(deps) {
    this.#transport = deps.transport;
    this.#nameOf = deps.nameOf;
    this.#serverNow = deps.serverNow;
    this.#systemNotify = deps.systemNotify;
    const ringer = (notice) => {
      const ring = new Ringer(deps.sounds, deps.title);
      ring.addNotice(notice);
      return ring;
    };
    this.two = new CallController({
      transport: deps.transport,
      nameOf: deps.nameOf,
      notify: deps.notify,
      ringer: ringer($('callSoundOff')),
      onChange: () => {
        deps.changed();
        if (this.two?.waiting) deps.waiting();
        if (this.two?.current?.state !== 'ringing') this.#notification?.close();
        // A call that ended gets its line in the conversation.
        if (!this.two?.busy) deps.ended();
      },
      onSignalSent: (peer, type, text, reply) =>
        deps.sent(peer, {
          when: reply.timestamp,
          text,
          msgType: type,
          sender: deps.me(),
          recipient: peer,
          id: reply.uid,
        }),
    });
    this.group = new GroupCallController({
      transport: deps.transport,
      myUid: deps.me,
      nameOf: deps.nameOf,
      contacts: deps.contacts,
      notify: deps.notify,
      ringer: ringer($('groupSoundOff')),
      onChange: () => {
        deps.changed();
        if (this.group?.waiting) deps.waiting();
      },
      otherCallBusy: () => this.two.busy,
      twoPersonCall: () => this.two.current,
      endTwoPersonCall: (tell) => this.two.endQuietly(tell),
      serverNow: deps.serverNow,
    });
  }

  // True while a call of either kind holds the page.
  get busy() {
    return this.two.busy || this.group.busy;
  }

  // Two-person call signalling from the poll. own: sent by this person from another device.
  signal(msg, { own }) {
    if (own) this.two.handleOwnSignal(msg);
    else this.#offer(msg);
  }

  // The newest page of the conversation with `uid`. The history delivers the messages it shows to
  // this user, so a call that is ringing right now would never reach the poll: its offer is taken
  // from here, as are the group call's messages that are not settled yet.
  history(messages, uid) {
    const offer = pendingOfferIn(messages, uid, this.#serverNow());
    if (offer) this.#offer(offer);
    this.group.handleHistory(messages, this.#serverNow());
  }

  // Leaves every call; resolves once the others have been told.
  hangup() {
    return Promise.all([this.two.hangup(), this.group.leave()]);
  }

  // The page is going away.
  hangupOnUnload() {
    this.two.hangupOnUnload();
    this.group.leaveOnUnload();
  }

  #offer(msg) {
    if (this.#ring(msg) !== 'ringing') return;
    this.#notification = this.#systemNotify(
      'Входящий звонок',
      this.#nameOf(msg.sender),
      'call',
      () => {},
      { requireInteraction: true },
    );
  }

  // A two-person call cannot ring during a group call: the caller hears "busy" at once.
  #ring(msg) {
    const callId = decodeSignal(msg)?.callId;
    if (callId && this.group.busy && isFreshOffer(msg, this.#serverNow())) {
      this.#transport
        .send(msg.sender, MsgType.CALL_DECLINE, encodeSignal({ callId, reason: 'busy' }))
        .catch(() => {});
      return 'busy';
    }
    return this.two.handleSignal(msg, this.#serverNow());
  }
}
