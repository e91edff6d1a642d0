// Prints ID tokens and the key set they are checked against, one case per
// rule of ID-token verification, made with jose (and node's crypto where a
// token must be one jose refuses to make). Usage: node id_tokens.mjs NOW
import { createSecretKey, generateKeyPairSync, sign } from 'node:crypto';
import { SignJWT, exportJWK } from 'jose';

const now = Number(process.argv[2]);
const issuer = 'https://id.example.com';
const client = 'kyv-client';
const nonce = 'n-0S6_WzA2Mj';

const rsa2048 = generateKeyPairSync('rsa', { modulusLength: 2048 });
const rsa4096 = generateKeyPairSync('rsa', { modulusLength: 4096 });
const rsa1024 = generateKeyPairSync('rsa', { modulusLength: 1024 });
const ec = generateKeyPairSync('ec', { namedCurve: 'P-256' });
const ec384 = generateKeyPairSync('ec', { namedCurve: 'P-384' });
const ed = generateKeyPairSync('ed25519');
const unpublished = generateKeyPairSync('rsa', { modulusLength: 2048 });

const jwk = async (pair, kid, extra = {}) => ({ ...(await exportJWK(pair.publicKey)), kid, ...extra });
const jwks = {
  keys: [
    await jwk(rsa2048, 'r2048', { use: 'sig', alg: 'RS256' }),
    await jwk(rsa4096, 'r4096'),
    await jwk(rsa1024, 'r1024'),
    await jwk(ec, 'e256'),
    await jwk(ec384, 'e384'),
    await jwk(ed, 'ed'),
    await jwk(rsa2048, 'enc', { use: 'enc' }),
  ],
};

const base = { iss: issuer, aud: client, sub: 'user-1', nonce, iat: now, exp: now + 300, email: 'Ada@Example.com', email_verified: true, name: 'Ada' };

async function jose(claims, key, header) {
  return new SignJWT(claims).setProtectedHeader(header).sign(key);
}
const b64 = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v)).toString('base64url');
// A token jose would not make: any header, signed with node's crypto.
function raw(header, claims, pair, alg) {
  const input = `${b64(header)}.${b64(claims)}`;
  let sig = Buffer.alloc(0);
  if (alg === 'RS256') sig = sign('sha256', Buffer.from(input), pair.privateKey);
  if (alg === 'ES256') sig = sign('sha256', Buffer.from(input), { key: pair.privateKey, dsaEncoding: 'ieee-p1363' });
  return `${input}.${sig.toString('base64url')}`;
}

const rs = (claims, kid = 'r2048') => jose(claims, rsa2048.privateKey, { alg: 'RS256', kid });
const cases = [];
const add = (name, token, error) => cases.push({ name, token, error });
const without = (k) => { const c = { ...base }; delete c[k]; return c; };

add('rs256 2048', await rs(base), '');
add('rs256 4096', await jose(base, rsa4096.privateKey, { alg: 'RS256', kid: 'r4096' }), '');
add('rs256 without kid', await jose(base, rsa2048.privateKey, { alg: 'RS256' }), '');
add('es256', await jose(base, ec.privateKey, { alg: 'ES256', kid: 'e256' }), '');
add('header not base64url', `e30=.${b64(base)}.AA`, 'ID token header is not base64url');
add('header not JSON', `${b64('{')}.${b64(base)}.AA`, 'ID token header: *');
add('crit', raw({ alg: 'RS256', kid: 'r2048', crit: [] }, base, rsa2048, 'RS256'), 'ID token has an unsupported critical header');
add('signature not base64url', `${b64({ alg: 'RS256' })}.${b64(base)}.a+b`, 'ID token signature is not base64url');
add('alg none', `${b64({ alg: 'none' })}.${b64(base)}.`, 'ID token algorithm "none" is not RS256 or ES256');
add('hs256', await jose(base, createSecretKey(Buffer.alloc(32, 7)), { alg: 'HS256' }), 'ID token algorithm "HS256" is not RS256 or ES256');
add('1024-bit key is not published', raw({ alg: 'RS256', kid: 'r1024' }, base, rsa1024, 'RS256'), 'unknown');
add('kid nobody has', await jose(base, unpublished.privateKey, { alg: 'RS256', kid: 'rotated' }), 'unknown');
add('es256 under an rsa kid', await jose(base, ec.privateKey, { alg: 'ES256', kid: 'r2048' }), 'unknown');
add('p-384 key skipped', await jose(base, ec384.privateKey, { alg: 'ES384', kid: 'e384' }), 'ID token algorithm "ES384" is not RS256 or ES256');
add('signed by another key', await jose(base, unpublished.privateKey, { alg: 'RS256', kid: 'r2048' }), 'ID token signature does not verify');
add('claims not JSON', raw({ alg: 'RS256', kid: 'r2048' }, '[', rsa2048, 'RS256'), 'ID token claims: *');
add('issuer differs', await rs({ ...base, iss: issuer + '/' }), `ID token issuer Some("${issuer}/") is not "${issuer}"`);
add('issuer without scheme', await rs({ ...base, iss: 'id.example.com' }), `ID token issuer Some("id.example.com") is not "${issuer}"`);
add('issuer missing', await rs(without('iss')), `ID token issuer None is not "${issuer}"`);
add('audience elsewhere', await rs({ ...base, aud: 'other' }), 'ID token audience does not include this client');
add('audience list with azp', await rs({ ...base, aud: [client, 'other'], azp: client }), '');
add('audience list without azp', await rs({ ...base, aud: [client, 'other'] }), 'ID token has several audiences and no azp');
add('azp another client', await rs({ ...base, azp: 'other' }), 'ID token azp is another client');
add('exp missing', await rs(without('exp')), 'ID token has no exp');
add('exp as digits', await rs({ ...base, exp: String(now + 300) }), 'ID token has no exp');
add('exp 60 s ago', await rs({ ...base, exp: now - 60 }), '');
add('exp 61 s ago', await rs({ ...base, exp: now - 61 }), 'ID token has expired');
add('exp fractional', await rs({ ...base, exp: now - 60 + 0.9 }), '');
add('iat missing', await rs(without('iat')), 'ID token has no iat');
add('iat 60 s ahead', await rs({ ...base, iat: now + 60 }), '');
add('iat 61 s ahead', await rs({ ...base, iat: now + 61 }), 'ID token was issued in the future');
add('nbf 60 s ahead', await rs({ ...base, nbf: now + 60 }), '');
add('nbf 61 s ahead', await rs({ ...base, nbf: now + 61 }), 'ID token is not valid yet');
add('nonce last byte', await rs({ ...base, nonce: nonce.slice(0, -1) + 'k' }), 'ID token nonce does not match this sign-in');
add('nonce longer', await rs({ ...base, nonce: nonce + 'x' }), 'ID token nonce does not match this sign-in');
add('nonce missing', await rs(without('nonce')), 'ID token nonce does not match this sign-in');
add('sub empty', await rs({ ...base, sub: '' }), 'ID token has no sub');
add('sub missing', await rs(without('sub')), 'ID token has no sub');
add('email_verified TRUE', await rs({ ...base, email_verified: 'TRUE' }), '');
add('email_verified 1', await rs({ ...base, email_verified: 1 }), '');

process.stdout.write(JSON.stringify({ jwks, issuer, client, nonce, now, cases }));
