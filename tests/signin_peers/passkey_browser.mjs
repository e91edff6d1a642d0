// A passkey's whole life in Chromium with its virtual authenticator
// (DevTools WebAuthn domain: ctap2, resident key, user verification):
// register from a signed-in session, sign out, sign in with it; then an
// authenticator the server never saw tries. Each ceremony the browser
// made is verified again by @simplewebauthn/server with the same
// challenge, origin and relying-party id.
// Usage: node passkey_browser.mjs BASE_URL SESSION_SECRET; prints one JSON.
import { chromium } from 'playwright-core';
import { verifyAuthenticationResponse, verifyRegistrationResponse } from '@simplewebauthn/server';

const [base, session] = process.argv.slice(2);
const origin = new URL(base).origin;
const rpID = new URL(base).hostname;

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
const out = {};
try {
  const context = await browser.newContext();
  await context.addCookies([{ name: 'kyv_session', value: session, url: base }]);
  const page = await context.newPage();
  await page.goto(base + '/');
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const authenticator = async () =>
    (await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
                 isUserVerified: true, automaticPresenceSimulation: true },
    })).authenticatorId;
  let id = await authenticator();

  // Runs in the page: the ceremonies as the web interface runs them.
  const helpers = `
    const b64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf))).replace(/\\+/g, '-').replace(/\\//g, '_').replace(/=+$/, '');
    const unb64 = (s) => Uint8Array.from(atob(s.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
    const post = async (path, body) => {
      const r = await fetch(path, { method: 'POST', headers: { 'X-Kyv-Csrf': '1', 'Content-Type': 'application/json' }, body: body ? JSON.stringify(body) : '' });
      return { status: r.status, body: await r.json() };
    };`;
  const register = await page.evaluate(`(async () => { ${helpers}
    const o = (await post('/api/v1/auth/passkeys/register/options')).body.publicKey;
    const cred = await navigator.credentials.create({ publicKey: { ...o, challenge: unb64(o.challenge),
      user: { ...o.user, id: unb64(o.user.id) }, excludeCredentials: o.excludeCredentials.map((c) => ({ ...c, id: unb64(c.id) })) } });
    const credential = { id: cred.id, rawId: b64(cred.rawId), type: 'public-key', clientExtensionResults: {},
      response: { clientDataJSON: b64(cred.response.clientDataJSON), attestationObject: b64(cred.response.attestationObject),
                  transports: cred.response.getTransports() } };
    const answer = await post('/api/v1/auth/passkeys/register/verify', { name: 'Chromium', credential });
    return { challenge: o.challenge, credential, answer };
  })()`);
  out.register = register.answer;
  const reg = await verifyRegistrationResponse({ response: register.credential, expectedChallenge: register.challenge,
    expectedOrigin: origin, expectedRPID: rpID, requireUserVerification: true });
  out.simplewebauthn_registration = reg.verified;

  const signIn = `(async () => { ${helpers}
    const o = (await post('/api/v1/auth/passkeys/login/options')).body.publicKey;
    const cred = await navigator.credentials.get({ publicKey: { ...o, challenge: unb64(o.challenge), allowCredentials: [] } });
    const credential = { id: cred.id, rawId: b64(cred.rawId), type: 'public-key', clientExtensionResults: {},
      response: { clientDataJSON: b64(cred.response.clientDataJSON), authenticatorData: b64(cred.response.authenticatorData),
                  signature: b64(cred.response.signature), userHandle: cred.response.userHandle ? b64(cred.response.userHandle) : undefined } };
    const answer = await post('/api/v1/auth/passkeys/login/verify', { credential });
    return { challenge: o.challenge, credential, answer };
  })()`;

  out.logout = await page.evaluate(`(async () => (await fetch('/api/v1/auth/logout', { method: 'POST', headers: { 'X-Kyv-Csrf': '1' } })).status)()`);
  await context.clearCookies();
  const login = await page.evaluate(signIn);
  out.login = login.answer;
  out.cookie = (await context.cookies()).some((c) => c.name === 'kyv_session');
  const auth = await verifyAuthenticationResponse({ response: login.credential, expectedChallenge: login.challenge,
    expectedOrigin: origin, expectedRPID: rpID, requireUserVerification: true,
    credential: { id: reg.registrationInfo.credential.id, publicKey: reg.registrationInfo.credential.publicKey, counter: reg.registrationInfo.credential.counter } });
  out.simplewebauthn_authentication = auth.verified;
  out.simplewebauthn_counter = auth.authenticationInfo.newCounter;

  // Another authenticator with a credential of its own, never registered.
  await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: id });
  id = await authenticator();
  await page.evaluate(`(async () => { ${helpers}
    await navigator.credentials.create({ publicKey: { challenge: new Uint8Array(32), rp: { id: '${rpID}', name: 'kyv' },
      user: { id: new Uint8Array(16), name: 'stranger', displayName: 'stranger' }, pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
      authenticatorSelection: { residentKey: 'required', userVerification: 'required' } } });
  })()`);
  out.stranger = (await page.evaluate(signIn)).answer;
} catch (e) {
  out.error = String(e && e.stack || e);
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(out));
