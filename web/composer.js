// The message field and its sending: Enter sends (Shift+Enter starts a new line), the field grows
// with its text up to the height the style sheet allows, and a text is sent once however often
// Enter is pressed while it is on its way.
import { MsgType } from './protocol.js';
import { Refused, SessionGone } from './server.js';

const $ = (id) => document.getElementById(id);

export class Composer {
  #server; // server.js Server
  #me; // () -> own UID
  #target; // () -> the contact whose conversation is open, or null
  #sent; // (peer, msg): a text of one's own was stored by the server
  #notify; // text -> shows a short notice
  #sending = false;

  constructor({ server, me, target, sent, notify }) {
    this.#server = server;
    this.#me = me;
    this.#target = target;
    this.#sent = sent;
    this.#notify = notify;
    $('composer').addEventListener('submit', (event) => this.#send(event));
    $('text').addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) this.#send(event);
    });
    $('text').addEventListener('input', () => this.#fit());
  }

  #fit() {
    const field = $('text');
    field.style.height = 'auto';
    field.style.height = `${field.scrollHeight + field.offsetHeight - field.clientHeight}px`;
  }

  async #send(event) {
    event.preventDefault();
    const input = $('text');
    const text = input.value;
    const target = this.#target();
    // Enter does not go through the disabled button: a second press would send the text twice.
    if (!target || text.trim() === '' || this.#sending) return;
    this.#sending = true;
    $('sendButton').disabled = true;
    try {
      const reply = await this.#server.send(target, MsgType.TEXT, text);
      this.#sent(target, {
        when: reply.timestamp,
        text,
        msgType: MsgType.TEXT,
        sender: this.#me(),
        recipient: target,
        id: reply.uid,
      });
      if (input.value === text) input.value = '';
      this.#fit();
    } catch (error) {
      if (error instanceof Refused) this.#notify(error.message);
      else if (!(error instanceof SessionGone)) this.#notify('Сообщение не отправлено');
    } finally {
      this.#sending = false;
      $('sendButton').disabled = false;
      input.focus();
    }
  }
}
