// Passkey ceremonies made with node's crypto, good and broken (a wrong
// relying-party hash, a counter going back, a 2040-bit RSA modulus,
// hostile CBOR), each with @simplewebauthn/server's verdict beside it.
// Usage: node broken_vectors.mjs; prints one JSON list.
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { verifyAuthenticationResponse, verifyRegistrationResponse } from '@simplewebauthn/server';
import { isoCBOR } from '@simplewebauthn/server/helpers';

const rpID = 'kyv.example.com';
const origin = 'https://kyv.example.com';
const challenge = Buffer.alloc(32, 7);
const ch = challenge.toString('base64url');
const credId = Buffer.from('credential-0001');

const b = (s) => new Uint8Array(Buffer.from(s, 'base64url'));
function cose(kind, pub) {
  const jwk = pub.export({ format: 'jwk' });
  if (kind === 'ES256') return Buffer.from(isoCBOR.encode(new Map([[1, 2], [3, -7], [-1, 1], [-2, b(jwk.x)], [-3, b(jwk.y)]])));
  if (kind === 'Ed25519') return Buffer.from(isoCBOR.encode(new Map([[1, 1], [3, -8], [-1, 6], [-2, b(jwk.x)]])));
  return Buffer.from(isoCBOR.encode(new Map([[1, 3], [3, -257], [-1, b(jwk.n)], [-2, b(jwk.e)]])));
}
const sha = (x) => createHash('sha256').update(x).digest();
const u32 = (n) => { const x = Buffer.alloc(4); x.writeUInt32BE(n); return x; };
function authData(rp, flags, count, key) {
  const parts = [sha(rp), Buffer.from([flags]), u32(count)];
  if (key) parts.push(Buffer.alloc(16, 1), Buffer.from([0, credId.length]), credId, key);
  return Buffer.concat(parts);
}
const clientData = (type) => Buffer.from(JSON.stringify({ type, challenge: ch, origin }));

async function other(fn) {
  try {
    return { verified: (await fn()).verified };
  } catch (e) {
    return { verified: false, error: String(e.message || e) };
  }
}

const cases = [];
async function registration(name, kind, pair, { rp = rpID, attObj } = {}) {
  const cd = clientData('webauthn.create');
  const key = cose(kind, pair.publicKey);
  const att = attObj || Buffer.from(isoCBOR.encode(new Map([['fmt', 'none'], ['attStmt', new Map()], ['authData', new Uint8Array(authData(rp, 0x45, 0, key))]])));
  const response = { id: credId.toString('base64url'), rawId: credId.toString('base64url'), type: 'public-key', clientExtensionResults: {},
    response: { clientDataJSON: cd.toString('base64url'), attestationObject: att.toString('base64url') } };
  const verdict = await other(() => verifyRegistrationResponse({ response, expectedChallenge: ch, expectedOrigin: origin, expectedRPID: rpID, requireUserVerification: true }));
  cases.push({ name, ceremony: 'registration', clientDataJSON: cd.toString('base64url'), attestationObject: att.toString('base64url'), other: verdict });
}
async function assertion(name, kind, pair, { rp = rpID, stored = 0, count = 1 } = {}) {
  const cd = clientData('webauthn.get');
  const ad = authData(rp, 0x05, count);
  const msg = Buffer.concat([ad, sha(cd)]);
  const sig = kind === 'Ed25519' ? sign(null, msg, pair.privateKey) : sign('sha256', msg, pair.privateKey);
  const key = cose(kind, pair.publicKey);
  const response = { id: credId.toString('base64url'), rawId: credId.toString('base64url'), type: 'public-key', clientExtensionResults: {},
    response: { clientDataJSON: cd.toString('base64url'), authenticatorData: ad.toString('base64url'), signature: sig.toString('base64url') } };
  const verdict = await other(() => verifyAuthenticationResponse({ response, expectedChallenge: ch, expectedOrigin: origin, expectedRPID: rpID,
    requireUserVerification: true, credential: { id: credId.toString('base64url'), publicKey: new Uint8Array(key), counter: stored } }));
  cases.push({ name, ceremony: 'assertion', cose: key.toString('base64url'), stored, clientDataJSON: cd.toString('base64url'),
    authenticatorData: ad.toString('base64url'), signature: sig.toString('base64url'), other: verdict });
}

const es = generateKeyPairSync('ec', { namedCurve: 'P-256' });
const ed = generateKeyPairSync('ed25519');
const rsa = generateKeyPairSync('rsa', { modulusLength: 2048 });
const rsa2040 = generateKeyPairSync('rsa', { modulusLength: 2040 });

await registration('es256 registration', 'ES256', es);
await registration('rs256 registration', 'RS256', rsa);
await registration('wrong rpIdHash', 'ES256', es, { rp: 'evil.example.com' });
await registration('2040-bit modulus', 'RS256', rsa2040);
// An attestation map of indefinite length (0xbf ... 0xff).
const good = Buffer.from(isoCBOR.encode(new Map([['fmt', 'none'], ['attStmt', new Map()], ['authData', new Uint8Array(authData(rpID, 0x45, 0, cose('ES256', es.publicKey)))]])));
await registration('indefinite-length map', 'ES256', es, { attObj: Buffer.concat([Buffer.from([0xbf]), good.subarray(1), Buffer.from([0xff])]) });
await registration('array count past the end', 'ES256', es, { attObj: Buffer.from([0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]) });
await assertion('ed25519 assertion', 'Ed25519', ed);
await assertion('es256 assertion', 'ES256', es, { stored: 4, count: 5 });
await assertion('counter goes back', 'ES256', es, { stored: 5, count: 3 });
await assertion('counter stays', 'RS256', rsa, { stored: 5, count: 5 });
await assertion('wrong rpIdHash assertion', 'Ed25519', ed, { rp: 'evil.example.com' });
process.stdout.write(JSON.stringify(cases));
