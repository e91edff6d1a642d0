// The pages a person sees before they are signed in: sign-in, first-run
// setup, an invitation, and a password reset.
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { api } from "../api";
import { navigate, safeNext, useLocation } from "../router";
import { refresh, type Me } from "../session";
import { ActionButton, ActionForm, ErrorBox, Field } from "../ui";
import * as webauthn from "../webauthn";

// A token that came in the fragment, which no server sees, leaves the
// address bar before the page is first painted, so no history keeps it.
function useDropFragment(hash: string, path: string) {
  useLayoutEffect(() => {
    if (hash) window.history.replaceState(null, "", path);
  }, []);
}

type Provider = { id: string; name?: string; label?: string };

async function signedIn(next: string | null) {
  await refresh();
  navigate(safeNext(next), true);
}

function Providers({ next }: { next: string }) {
  const [providers, setProviders] = useState<Provider[]>([]);
  const [passkeys, setPasskeys] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api
      .providers()
      .then((r) => {
        setProviders(Array.isArray(r?.providers) ? r.providers : []);
        setPasskeys(!!r?.passkeys);
      })
      .catch(() => {});
  }, []);
  if (providers.length === 0 && !(passkeys && webauthn.supported())) return null;
  return (
    <div class="alt-signin">
      <p class="or">or</p>
      {passkeys && webauthn.supported() && (
        <ActionButton
          label="Sign in with a passkey"
          testid="passkey-signin"
          onError={setError}
          run={async () => {
            const options = await api.passkeyLoginOptions();
            const credential = await webauthn.authenticate(options);
            await api.passkeyLoginVerify(credential);
            await signedIn(next);
          }}
        />
      )}
      {providers.map((p) => (
        <a class="button" key={p.id} href={api.oauthStartPath(p.id, next)} data-testid={`provider-${p.id}`}>
          Sign in with {p.label || p.name || p.id}
        </a>
      ))}
      <ErrorBox error={error} />
    </div>
  );
}

export function Login() {
  const loc = useLocation();
  const next = safeNext(loc.query.get("next"));
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const failed = loc.query.get("error");
  return (
    <div class="narrow">
      <h1>Sign in to kyv</h1>
      {failed && <ErrorBox error={`Sign-in did not finish: ${failed}`} />}
      <ActionForm
        label="Sign in"
        testid="login-form"
        run={async () => {
          await api.login(email, password);
          await signedIn(next);
        }}
      >
        <Field label="Email" name="email" type="email" autocomplete="username" value={email} onInput={setEmail} required />
        <Field
          label="Password"
          name="password"
          type="password"
          autocomplete="current-password"
          value={password}
          onInput={setPassword}
          required
        />
      </ActionForm>
      <Providers next={next} />
    </div>
  );
}

export function Setup() {
  const loc = useLocation();
  const [needed, setNeeded] = useState<boolean | null>(null);
  const [token, setToken] = useState(loc.hash);
  const [email, setEmail] = useState("");
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  useDropFragment(loc.hash, "/setup");
  useEffect(() => {
    api
      .setup()
      .then((r) => setNeeded(!!r?.needed))
      .catch((e) => setError(e.message));
  }, []);
  if (needed === false) {
    return (
      <div class="narrow">
        <h1>Setup is done</h1>
        <p>
          This daemon has its first admin. <a href="/login">Sign in</a>.
        </p>
      </div>
    );
  }
  return (
    <div class="narrow">
      <h1>Set up kyv</h1>
      <p>Make the first platform admin. The setup token is in the daemon's log and in the setup-token file of its state directory.</p>
      <ErrorBox error={error} />
      <ActionForm
        label="Create the admin and sign in"
        testid="setup-form"
        run={async () => {
          await api.claimSetup({ setup_token: token.trim(), email, name, password });
          await signedIn("/");
        }}
      >
        <Field label="Setup token" name="setup_token" type="password" value={token} onInput={setToken} required />
        <Field label="Email" name="email" type="email" autocomplete="username" value={email} onInput={setEmail} required />
        <Field label="Name" name="name" autocomplete="name" value={name} onInput={setName} />
        <Field
          label="Password"
          name="password"
          type="password"
          autocomplete="new-password"
          value={password}
          onInput={setPassword}
          required
        />
      </ActionForm>
    </div>
  );
}

export function Invite() {
  const loc = useLocation();
  // Kept in memory only: the fragment leaves the address bar at once.
  const [token] = useState(loc.hash);
  const [info, setInfo] = useState<any>(null);
  const [error, setError] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const [email, setEmail] = useState("");
  const [signedInAs, setSignedInAs] = useState<Me | null>(null);
  useDropFragment(loc.hash, "/invite");
  useEffect(() => {
    if (!token) {
      setError("this page needs the invitation link's token (the part after #)");
      return;
    }
    api
      .inspectInvitation(token)
      .then(async (r) => {
        // Only an account that exists may be signed in already.
        if (r?.account_exists) setSignedInAs(await refresh());
        setInfo(r);
        setEmail(r?.email || "");
      })
      .catch((e) => setError(e.message));
  }, []);
  const isSignedIn = signedInAs !== null;
  if (!info)
    return (
      <div class="narrow">
        <h1>Invitation</h1>
        <ErrorBox error={error} />
      </div>
    );
  const accept = async (body: Record<string, string>) => {
    await api.acceptInvitation({ token, ...body });
    await refresh();
    navigate(`/orgs/${encodeURIComponent(info.org)}/overview`, true);
  };
  return (
    <div class="narrow">
      <h1>Join {info.org}</h1>
      <p data-testid="invite-summary">
        {info.email} is invited to the org {info.org} as {info.role}.
      </p>
      {info.account_exists ? (
        isSignedIn ? (
          <ActionForm label="Accept the invitation" testid="accept-form" run={() => accept({})} />
        ) : (
          <ActionForm
            label="Sign in and accept"
            testid="accept-form"
            run={async () => {
              await api.login(email, password);
              await accept({});
            }}
          >
            <Field label="Email" name="email" type="email" autocomplete="username" value={email} onInput={setEmail} required />
            <Field label="Password" name="password" type="password" autocomplete="current-password" value={password} onInput={setPassword} required />
          </ActionForm>
        )
      ) : (
        <ActionForm label="Create my account" testid="accept-form" run={() => accept({ name, password })}>
          <Field label="Name" name="name" autocomplete="name" value={name} onInput={setName} />
          <Field label="Password" name="password" type="password" autocomplete="new-password" value={password} onInput={setPassword} required />
        </ActionForm>
      )}
    </div>
  );
}

export function ResetPassword() {
  const loc = useLocation();
  const [token] = useState(loc.hash);
  const [password, setPassword] = useState("");
  const [done, setDone] = useState(false);
  useDropFragment(loc.hash, "/reset-password");
  if (done)
    return (
      <div class="narrow">
        <h1>Password changed</h1>
        <p>
          Every session of this account was ended. <a href="/login">Sign in</a> with the new password.
        </p>
      </div>
    );
  return (
    <div class="narrow">
      <h1>Choose a new password</h1>
      <ActionForm
        label="Set the password"
        run={async () => {
          if (!token) throw new Error("this page needs the reset link's token (the part after #)");
          await api.resetConfirm(token, password);
          setDone(true);
        }}
      >
        <Field label="New password" name="password" type="password" autocomplete="new-password" value={password} onInput={setPassword} required />
      </ActionForm>
    </div>
  );
}
