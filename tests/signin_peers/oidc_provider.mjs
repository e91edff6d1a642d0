// An OpenID Connect provider on 127.0.0.1 for the sign-in tests: npm
// oauth2-mock-server (discovery, keys, PKCE-checked token endpoint,
// userinfo; its /authorize approves at once), wrapped to count requests,
// record whether client secrets arrived, and take changes from the test.
// Usage: node oidc_provider.mjs PORT; prints "ready" once it listens.
//   GET  /_counts   request counts per path, and the secrets seen
//   POST /_control  {claims, userinfo_sub, discovery, rotate}
import http from 'node:http';
import pkg from 'oauth2-mock-server';

const { OAuth2Server, JWKStore } = pkg;
const port = Number(process.argv[2]);
const server = new OAuth2Server();
await server.issuer.keys.generate('RS256');
server.issuer.url = `http://127.0.0.1:${port}`;
const service = server.service;

// Tokens are signed with the newest key; every key made stays published.
let signing = server.issuer.keys;
Object.defineProperty(server.issuer, 'keys', { get: () => signing });
const published = signing.toJSON();

const counts = {};
const secrets = [];
let claims = { email: 'ada@example.com', email_verified: true, name: 'Ada' };
let userinfoSub = null;
let discovery = {};

service.on('beforeTokenSigning', (token) => Object.assign(token.payload, claims));
service.on('beforeUserinfo', (res) => {
  if (userinfoSub !== null) res.body.sub = userinfoSub;
});

function body(req) {
  return new Promise((resolve) => {
    let b = '';
    req.on('data', (c) => (b += c));
    req.on('end', () => resolve(b));
  });
}

const wrapper = http.createServer(async (req, res) => {
  const path = req.url.split('?')[0];
  counts[path] = (counts[path] || 0) + 1;
  if (path === '/_counts') {
    res.setHeader('content-type', 'application/json');
    return res.end(JSON.stringify({ counts, secrets }));
  }
  if (path === '/_control') {
    const c = JSON.parse(await body(req));
    if (c.claims) claims = c.claims;
    if ('userinfo_sub' in c) userinfoSub = c.userinfo_sub;
    if (c.discovery) discovery = c.discovery;
    if (c.rotate) {
      signing = new JWKStore();
      await signing.generate('RS256');
      published.push(...signing.toJSON());
    }
    return res.end('{}');
  }
  if (path === '/jwks') {
    res.setHeader('content-type', 'application/json');
    return res.end(JSON.stringify({ keys: published }));
  }
  if (path === '/.well-known/openid-configuration') {
    return service.openidConfigurationHandler(req, {
      json: (doc) => {
        res.setHeader('content-type', 'application/json');
        res.end(JSON.stringify({ ...doc, ...discovery }));
      },
    });
  }
  if (path === '/token') {
    const raw = await body(req);
    const form = new URLSearchParams(raw);
    secrets.push({ basic: !!req.headers.authorization, form: form.has('client_secret') });
    // Hand the body on to the mock as it came.
    const { Readable } = await import('node:stream');
    const replay = Readable.from([raw]);
    Object.assign(replay, { headers: req.headers, method: req.method, url: req.url });
    replay.socket = req.socket;
    replay.connection = req.socket;
    return service.requestHandler(replay, res);
  }
  return service.requestHandler(req, res);
});
wrapper.listen(port, '127.0.0.1', () => process.stdout.write('ready\n'));
