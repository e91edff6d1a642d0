// Assertions per second through @simplewebauthn/server, for comparison
// with bench/signin_bench's BM_VerifyAssertion: the same shape of
// assertion (ES256, Ed25519, RS256-2048) made with node's crypto.
// Usage: node bench_assertions.mjs [SECONDS per kind]
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { verifyAuthenticationResponse } from '@simplewebauthn/server';
import { isoCBOR } from '@simplewebauthn/server/helpers';

const secs = Number(process.argv[2] || 2);
const rpID = 'kyv.example.com';
const origin = 'https://kyv.example.com';
const challenge = Buffer.alloc(32, 7).toString('base64url');

function cose(kind, pub) {
  const jwk = pub.export({ format: 'jwk' });
  const b = (s) => new Uint8Array(Buffer.from(s, 'base64url'));
  if (kind === 'ES256') return isoCBOR.encode(new Map([[1, 2], [3, -7], [-1, 1], [-2, b(jwk.x)], [-3, b(jwk.y)]]));
  if (kind === 'Ed25519') return isoCBOR.encode(new Map([[1, 1], [3, -8], [-1, 6], [-2, b(jwk.x)]]));
  return isoCBOR.encode(new Map([[1, 3], [3, -257], [-1, b(jwk.n)], [-2, b(jwk.e)]]));
}

for (const kind of ['ES256', 'Ed25519', 'RS256']) {
  const pair = kind === 'ES256' ? generateKeyPairSync('ec', { namedCurve: 'P-256' })
    : kind === 'Ed25519' ? generateKeyPairSync('ed25519') : generateKeyPairSync('rsa', { modulusLength: 2048 });
  const clientData = Buffer.from(JSON.stringify({ type: 'webauthn.get', challenge, origin }));
  const authData = Buffer.concat([createHash('sha256').update(rpID).digest(), Buffer.from([0x05, 0, 0, 0, 1])]);
  const signed = Buffer.concat([authData, createHash('sha256').update(clientData).digest()]);
  const signature = kind === 'Ed25519' ? sign(null, signed, pair.privateKey) : sign('sha256', signed, pair.privateKey);
  const response = { id: 'Y3JlZA', rawId: 'Y3JlZA', type: 'public-key', clientExtensionResults: {},
    response: { clientDataJSON: clientData.toString('base64url'), authenticatorData: authData.toString('base64url'),
                signature: signature.toString('base64url') } };
  const credential = { id: 'Y3JlZA', publicKey: cose(kind, pair.publicKey), counter: 0 };
  let n = 0;
  const end = Date.now() + secs * 1000;
  while (Date.now() < end) {
    const r = await verifyAuthenticationResponse({ response, expectedChallenge: challenge, expectedOrigin: origin,
      expectedRPID: rpID, credential, requireUserVerification: true });
    if (!r.verified) throw new Error('not verified');
    n++;
  }
  console.log(`${kind}: ${Math.round(n / secs)} assertions/s`);
}
