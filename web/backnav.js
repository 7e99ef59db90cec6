// The phone's back gesture (and the browser's back button) closes the conversation, and leaves a
// call screen as it is, instead of leaving the app: each of them is a step of the page's history.
export class BackNavigation {
  #callShown; // () -> whether a call screen is shown
  #conversationOpen; // () -> whether a conversation is open
  #closeConversation; // () -> closes it
  #notify; // text -> shows a short notice

  constructor({ callShown, conversationOpen, closeConversation, notify }) {
    this.#callShown = callShown;
    this.#conversationOpen = conversationOpen;
    this.#closeConversation = closeConversation;
    this.#notify = notify;
    addEventListener('popstate', (event) => this.#popped(event.state?.screen));
  }

  // `screen` ('conversation' or 'call') is now shown: a step of the history, once.
  push(screen) {
    if (history.state?.screen !== screen) history.pushState({ screen }, '');
  }

  // A call screen opened or closed: its step is added or taken back.
  syncCall() {
    if (this.#callShown()) this.push('call');
    else if (history.state?.screen === 'call') history.back();
  }

  // Steps back from `screen` if it is the current step of the history: the popstate that follows
  // closes it. Returns false when it is not, and the caller closes it itself.
  back(screen) {
    if (history.state?.screen !== screen) return false;
    history.back();
    return true;
  }

  #popped(screen) {
    if (this.#callShown()) {
      if (screen !== 'call') {
        this.push('call');
        this.#notify('Идёт звонок: чтобы выйти из него, нажмите «Завершить»');
      }
      return;
    }
    if (screen !== 'conversation' && this.#conversationOpen()) this.#closeConversation();
  }
}
