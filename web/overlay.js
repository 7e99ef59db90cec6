// A call screen covers the page and is modal: while one is shown, the page behind it can be
// neither focused nor clicked nor read by a screen reader (it is inert), so the focus stays on the
// call. Dialogs opened from a call screen live outside the page's inert parts.

const BEHIND = 'body > .topbar, body > .layout, body > .banner';
const shown = new Set();

function focusable(screen) {
  return [...screen.querySelectorAll('button, select, a[href], input, [tabindex]')].filter(
    (el) => !el.disabled && el.tabIndex >= 0 && el.checkVisibility?.() !== false && el.getClientRects().length > 0,
  );
}

// Tab and Shift+Tab go round the controls of the call screen instead of leaving it.
document.addEventListener('keydown', (event) => {
  if (event.key !== 'Tab' || shown.size === 0) return;
  const screen = [...shown].at(-1);
  if (document.activeElement?.closest('dialog[open]')) return; // a dialog keeps its own focus
  const controls = focusable(screen);
  if (controls.length === 0) return;
  const first = controls[0];
  const last = controls.at(-1);
  const inside = screen.contains(document.activeElement);
  if (!inside || (event.shiftKey ? document.activeElement === first : document.activeElement === last)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
});

function render() {
  const inert = shown.size > 0;
  for (const part of document.querySelectorAll(BEHIND)) part.inert = inert;
}

export function showScreen(screen) {
  screen.hidden = false;
  shown.add(screen);
  render();
}

export function hideScreen(screen) {
  screen.hidden = true;
  shown.delete(screen);
  render();
}

// Moves the focus into `screen` unless it is there already; `preferred` first when it is shown.
export function focusInto(screen, preferred) {
  if (screen.contains(document.activeElement) && document.activeElement !== preferred) {
    if (!preferred || preferred.hidden) return;
  }
  const target =
    preferred && !preferred.hidden
      ? preferred
      : [...screen.querySelectorAll('button')].find((b) => !b.hidden && !b.disabled && b.offsetParent);
  target?.focus();
}

// Whether the focus fell back to the page itself (the focused button was hidden).
export function lostFocus() {
  return document.activeElement === null || document.activeElement === document.body;
}
