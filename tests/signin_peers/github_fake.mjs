// A small stand-in for GitHub's OAuth endpoints and REST API, on
// 127.0.0.1: /login/oauth/authorize approves at once, the token endpoint
// checks the client secret, code and PKCE verifier (and can answer a
// failure with status 200, as GitHub does), /api/user and /api/user/emails
// need the bearer token. Usage: node github_fake.mjs PORT; prints "ready".
//   POST /_control  {token_error, user, emails}
import http from 'node:http';
import { createHash, randomUUID } from 'node:crypto';

const port = Number(process.argv[2]);
const codes = new Map();
const tokens = new Set();
let tokenError = null;
let user = { id: 4242, login: 'octocat', name: '' };
let emails = [
  { email: 'octo@example.com', primary: false, verified: true },
  { email: 'Octo.Cat@Example.com', primary: true, verified: true },
];

const read = (req) => new Promise((r) => { let b = ''; req.on('data', (c) => (b += c)); req.on('end', () => r(b)); });
const json = (res, status, v) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(v)); };

http.createServer(async (req, res) => {
  const url = new URL(req.url, `http://127.0.0.1:${port}`);
  const body = await read(req);
  if (url.pathname === '/_control') {
    const c = JSON.parse(body);
    if ('token_error' in c) tokenError = c.token_error;
    if (c.user) user = c.user;
    if (c.emails) emails = c.emails;
    return json(res, 200, {});
  }
  if (url.pathname === '/login/oauth/authorize') {
    const code = randomUUID();
    codes.set(code, url.searchParams.get('code_challenge'));
    const back = new URL(url.searchParams.get('redirect_uri'));
    back.searchParams.set('code', code);
    back.searchParams.set('state', url.searchParams.get('state'));
    res.writeHead(302, { location: back.href });
    return res.end();
  }
  if (url.pathname === '/login/oauth/access_token' && req.method === 'POST') {
    const f = new URLSearchParams(body);
    if (tokenError) return json(res, 200, { error: tokenError, error_description: 'The code passed is incorrect or expired.' });
    const challenge = codes.get(f.get('code'));
    codes.delete(f.get('code'));
    const s256 = createHash('sha256').update(f.get('code_verifier') || '').digest('base64url');
    if (f.get('client_secret') !== 'gh-secret' || !challenge || challenge !== s256) {
      return json(res, 200, { error: 'bad_verification_code', error_description: 'The code passed is incorrect or expired.' });
    }
    const t = 'gho_' + randomUUID();
    tokens.add(t);
    return json(res, 200, { access_token: t, token_type: 'bearer', scope: 'read:user,user:email' });
  }
  const bearer = (req.headers.authorization || '').replace(/^Bearer /, '');
  if (url.pathname.startsWith('/api/') && !tokens.has(bearer)) return json(res, 401, { message: 'Bad credentials' });
  if (url.pathname === '/api/user') return json(res, 200, user);
  if (url.pathname === '/api/user/emails') return json(res, 200, emails);
  json(res, 404, { message: 'Not Found' });
}).listen(port, '127.0.0.1', () => process.stdout.write('ready\n'));
