// "Connect another device": the QR code of the address this page was opened on, drawn from
// qrcode.js (Debian's qrcode-generator, loaded as a classic script that defines `qrcode`), and
// the local certificate authority's download with how to install it.
const SVG = 'http://www.w3.org/2000/svg';

// True for an address that only this computer can reach.
export function isLocalOnly(hostname) {
  return hostname === 'localhost' || hostname.startsWith('127.') || hostname === '[::1]';
}

// Draws `text` as a QR code into `container` (an SVG of one path, four modules of quiet zone).
export function drawQRCode(container, text) {
  const qr = globalThis.qrcode(0, 'M');
  qr.addData(text, 'Byte');
  qr.make();
  const count = qr.getModuleCount();
  const size = count + 8;
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', `0 0 ${size} ${size}`);
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', `QR-код адреса ${text}`);
  svg.setAttribute('shape-rendering', 'crispEdges');
  const background = document.createElementNS(SVG, 'rect');
  background.setAttribute('width', size);
  background.setAttribute('height', size);
  background.setAttribute('fill', '#fff');
  let d = '';
  for (let row = 0; row < count; row += 1) {
    for (let col = 0; col < count; col += 1) {
      if (qr.isDark(row, col)) d += `M${col + 4} ${row + 4}h1v1h-1z`;
    }
  }
  const modules = document.createElementNS(SVG, 'path');
  modules.setAttribute('d', d);
  modules.setAttribute('fill', '#000');
  svg.append(background, modules);
  container.replaceChildren(svg);
}

// Fills the view inside `root`: elements with data-device="qr", "url" and "local-only".
export function showDeviceView(root) {
  const address = `${location.origin}/`;
  drawQRCode(root.querySelector('[data-device="qr"]'), address);
  root.querySelector('[data-device="url"]').textContent = address;
  root.querySelector('[data-device="local-only"]').hidden = !isLocalOnly(location.hostname);
}

// Shows `element` only when the server offers the local authority's certificate.
export async function offerCertificate(element) {
  try {
    const reply = await fetch('/ca.crt', { method: 'GET', cache: 'no-store' });
    element.hidden = !reply.ok;
  } catch {
    element.hidden = true;
  }
}

// The main page's button and dialog, when this page has them. The button shows only once it
// works: the page draws it before this script has run.
const opener = document.getElementById('connectDeviceButton');
const dialog = document.getElementById('connectDeviceDialog');
if (opener && dialog) {
  opener.addEventListener('click', () => {
    showDeviceView(dialog);
    dialog.showModal();
  });
  opener.hidden = false;
}
