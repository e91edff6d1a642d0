// A strict OpenID Connect provider (npm oidc-provider) on 127.0.0.1 with
// one client and a login interaction that a browser drives.
// Usage: node strict_provider.mjs PORT REDIRECT_URI METHOD; prints "ready".
// METHOD (client_secret_basic or client_secret_post) is the only client
// authentication it offers, so the discovery document names that one.
import { Provider } from 'oidc-provider';

const [port, redirect, method] = [Number(process.argv[2]), process.argv[3], process.argv[4]];
const issuer = `http://127.0.0.1:${port}`;
const client = (id, method) => ({
  client_id: id, client_secret: `${id}-secret`, redirect_uris: [redirect], application_type: 'native',
  token_endpoint_auth_method: method, grant_types: ['authorization_code'], response_types: ['code'],
});
const provider = new Provider(issuer, {
  clients: [client('kyv', method)],
  clientAuthMethods: [method],
  pkce: { required: () => true },
  claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'] },
  conformIdTokenClaims: false,
  findAccount: (ctx, sub) => ({
    accountId: sub,
    claims: () => ({ sub, email: `${sub}@example.com`, email_verified: true, name: sub }),
  }),
  features: { devInteractions: { enabled: true } },
});
provider.proxy = false;
provider.listen(port, '127.0.0.1', () => process.stdout.write('ready\n'));
