// The parts of a group call put together: the screen (view.js), the choice of people (picker.js),
// the connections (mesh.js) and the invitations sent (outgoing.js) and received (incoming.js), each
// given only what it may ask of the call's session (session.js).
import { IncomingInvitations } from './incoming.js';
import { GroupMesh } from './mesh.js';
import { OutgoingInvitations } from './outgoing.js';
import { GroupPicker } from './picker.js';
import { GroupView } from './view.js';

// deps: the options of the group call controller (session.js). session: { controller (its public
// actions), call() -> the call or null, current(call) -> whether it is still the call,
// begin(fields), enter(call, members), end(call, notice), send(uid, kind, callId, fields),
// members(call), render(call), remember(call), checkAlone(call, reason), carryOn(carry, uids) }.
export function groupParts(deps, session) {
  const { myUid, nameOf, notify, ringer, otherCallBusy, twoPersonCall, endTwoPersonCall } = deps;
  const { controller } = session;
  const parts = {};
  parts.view = new GroupView({
    notify,
    nameOf,
    on: {
      accept: () => controller.accept(),
      decline: () => controller.decline(),
      rejoin: () => controller.rejoin(),
      dismiss: () => session.end(session.call(), null),
      invite: () => controller.pick(),
      leave: () => controller.leave(),
      picked: (uids) => parts.picker.picked(uids),
    },
  });
  parts.picker = new GroupPicker({
    view: parts.view,
    contacts: deps.contacts,
    session: {
      call: session.call,
      otherCallBusy,
      twoPersonCall,
      start: (uids) => controller.start(uids),
      invite: (uids) => controller.invite(uids),
      carryOn: session.carryOn,
    },
  });
  parts.mesh = new GroupMesh({
    myUid,
    nameOf,
    notify,
    send: session.send,
    current: session.current,
    members: session.members,
    render: session.render,
    remember: session.remember,
    checkAlone: session.checkAlone,
    firstConnected: () => {
      if (!parts.view.clock.seconds) parts.view.clock.start();
    },
  });
  parts.outgoing = new OutgoingInvitations({
    myUid,
    nameOf,
    notify,
    session: {
      current: session.current,
      send: session.send,
      members: session.members,
      render: session.render,
      checkAlone: (call) => session.checkAlone(call),
    },
  });
  parts.incoming = new IncomingInvitations({
    myUid,
    nameOf,
    notify,
    ringer,
    view: parts.view,
    otherCallBusy,
    twoPersonCall,
    endTwoPersonCall,
    session: {
      call: session.call,
      begin: session.begin,
      enter: session.enter,
      end: session.end,
      send: session.send,
    },
  });
  return parts;
}
