// The shell: who is signed in, the navigation, and which page a path shows.
import { useEffect } from "preact/hooks";
import { api, setSignedOutHandler } from "./api";
import { closeEvents } from "./events";
import { Account } from "./pages/account";
import { Members } from "./pages/members";
import { NewSandbox, SandboxList, SandboxPage } from "./pages/sandboxes";
import { Invite, Login, ResetPassword, Setup } from "./pages/signin";
import { here, match, navigate, useLocation } from "./router";
import { orgsOf, refresh, roleIn, signedOut, useSession, type Me } from "./session";

// The org pages the navigation offers; later services add theirs here.
const ORG_PAGES: { path: string; label: string; admin?: boolean }[] = [
  { path: "sandboxes", label: "Sandboxes" },
  { path: "members", label: "Members" },
];

const PUBLIC = ["/login", "/setup", "/invite", "/reset-password"];

function currentOrg(path: string, me: Me): string {
  const m = /^\/orgs\/([^/]+)/.exec(path);
  if (m) {
    try {
      return decodeURIComponent(m[1]);
    } catch {
      // fall through to the first org
    }
  }
  return orgsOf(me)[0];
}

function Nav({ me, path }: { me: Me; path: string }) {
  const org = currentOrg(path, me);
  const orgs = orgsOf(me);
  const section = /^\/orgs\/[^/]+\/([^/]+)/.exec(path)?.[1] ?? (path.startsWith("/account") ? "account" : "");
  return (
    <header class="top">
      <a class="brand" href="/">
        kyv
      </a>
      <nav aria-label="Main">
        <ul>
          {ORG_PAGES.map((p) => (
            <li key={p.path}>
              <a href={`/orgs/${encodeURIComponent(org)}/${p.path}`} aria-current={section === p.path ? "page" : undefined}>
                {p.label}
              </a>
            </li>
          ))}
          <li>
            <a href="/account" aria-current={section === "account" ? "page" : undefined}>
              Account
            </a>
          </li>
        </ul>
      </nav>
      <div class="top-right">
        {orgs.length > 1 && (
          <label class="org-pick">
            <span class="sr-only">Org</span>
            <select
              value={org}
              onChange={(e) => {
                const next = (e.currentTarget as HTMLSelectElement).value;
                navigate(`/orgs/${encodeURIComponent(next)}/${section && section !== "account" ? section : "sandboxes"}`);
              }}
            >
              {orgs.map((o) => (
                <option key={o} value={o}>
                  {o}
                </option>
              ))}
            </select>
          </label>
        )}
        <button
          type="button"
          class="ghost"
          onClick={async () => {
            const { switchTheme } = await import("./theme-switch");
            switchTheme();
          }}
        >
          Theme
        </button>
        <button
          type="button"
          class="ghost"
          data-testid="signout"
          onClick={async () => {
            try {
              await api.logout();
            } finally {
              closeEvents();
              signedOut();
              navigate("/login", true);
            }
          }}
        >
          Sign out
        </button>
      </div>
    </header>
  );
}

function Page({ me, path }: { me: Me; path: string }) {
  let p: Record<string, string> | null;
  if (path === "/" || path === "") {
    navigate(`/orgs/${encodeURIComponent(orgsOf(me)[0])}/sandboxes`, true);
    return null;
  }
  if (match("/account", path)) return <Account me={me} />;
  if ((p = match("/orgs/:org/sandboxes", path))) return <SandboxList org={p.org} />;
  if ((p = match("/orgs/:org/sandboxes/new", path))) return <NewSandbox org={p.org} />;
  if ((p = match("/orgs/:org/sandboxes/:name", path))) return <SandboxPage key={p.name} org={p.org} name={p.name} />;
  if ((p = match("/orgs/:org/members", path))) {
    const role = roleIn(me, p.org);
    return <Members org={p.org} canManage={me.platform_admin || role === "admin" || role === "owner"} />;
  }
  if ((p = match("/orgs/:org", path))) {
    navigate(`/orgs/${encodeURIComponent(p.org)}/sandboxes`, true);
    return null;
  }
  return (
    <div class="page">
      <h1>Not found</h1>
      <p>
        Nothing lives at this address. <a href="/">Go to the start page</a>.
      </p>
    </div>
  );
}

export function App() {
  const session = useSession();
  const loc = useLocation();
  useEffect(() => {
    setSignedOutHandler(() => {
      closeEvents();
      signedOut();
      if (!PUBLIC.includes(window.location.pathname)) navigate(`/login?next=${encodeURIComponent(here())}`, true);
    });
    refresh();
  }, []);
  // Links inside the page move without reloading the shell; API paths and
  // new-tab clicks are left to the browser.
  useEffect(() => {
    const f = (e: MouseEvent) => {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      const a = (e.target as Element | null)?.closest?.("a");
      if (!a || a.target || a.hasAttribute("download") || a.getAttribute("href")?.startsWith("#")) return;
      const url = new URL(a.href, window.location.href);
      if (url.origin !== window.location.origin || url.pathname.startsWith("/api/")) return;
      e.preventDefault();
      navigate(url.pathname + url.search + url.hash);
    };
    document.addEventListener("click", f);
    return () => document.removeEventListener("click", f);
  }, []);
  if (session.loading) return <p class="loading">Loading…</p>;
  const path = loc.path;
  if (path === "/setup") return <main class="main"><Setup /></main>;
  if (path === "/invite") return <main class="main"><Invite signedIn={!!session.me} /></main>;
  if (path === "/reset-password") return <main class="main"><ResetPassword /></main>;
  if (!session.me) {
    if (path !== "/login") {
      navigate(`/login?next=${encodeURIComponent(here())}`, true);
      return null;
    }
    return (
      <main class="main">
        {session.error && <p class="error" role="alert">{session.error}</p>}
        <Login />
      </main>
    );
  }
  if (path === "/login") {
    navigate("/", true);
    return null;
  }
  return (
    <>
      <a class="skip" href="#content">
        Skip to the content
      </a>
      <Nav me={session.me} path={path} />
      <main class="main" id="content" tabIndex={-1}>
        <Page me={session.me} path={path} />
      </main>
      <footer class="foot">kyv {__KYV_VERSION__}</footer>
    </>
  );
}
