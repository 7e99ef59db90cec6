// The login page: a plain form post. The server answers a failed login with this page again and no
// reason, so the page marks each attempt and, finding the mark on the next load, shows the error.
import { LOGIN_ATTEMPT_KEY } from './protocol.js';

if (sessionStorage.getItem(LOGIN_ATTEMPT_KEY)) {
  sessionStorage.removeItem(LOGIN_ATTEMPT_KEY);
  document.getElementById('loginError').hidden = false;
}
document.getElementById('loginForm').addEventListener('submit', () => {
  sessionStorage.setItem(LOGIN_ATTEMPT_KEY, '1');
});

// A folder configured before these views existed may not serve them; the form works without.
import('./device.js')
  .then(({ offerCertificate, showDeviceView }) => {
    showDeviceView(document.getElementById('connectDevice'));
    return offerCertificate(document.getElementById('trust'));
  })
  .catch(() => {
    document.getElementById('connectDevice').hidden = true;
  });
