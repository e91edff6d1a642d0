// The shell: who is signed in, the navigation, the live-updates state, the
// toasts, and which page a path shows. Every page is its own module,
// loaded when it is first opened.
import { useEffect } from "preact/hooks";
import { api, setSignedOutHandler } from "./api";
import { closeEvents, resumeEvents, setEventsSignedOutHandler, useStreamState } from "./events";
import { Lazy, type Loader } from "./lazy";
import { ORG_SECTIONS, SideNav, menuFor, useMenu } from "./nav";
import { here, match, navigate, useLocation } from "./router";
import { orgsOf, refresh, roleIn, signedOut, useSession, type Me } from "./session";
import { ToastHost } from "./toast";
import { RoleProvider } from "./use_role";

const PUBLIC = ["/login", "/setup", "/invite", "/reset-password"];

const signin: Loader = () => import("./pages/signin");
const overview: Loader = () => import("./pages/overview");
const stacks: Loader = () => import("./pages/stacks");
const stack: Loader = () => import("./pages/stack");
const stackEditor: Loader = () => import("./pages/stack_editor");
const instances: Loader = () => import("./pages/instances");
const sandboxes: Loader = () => import("./pages/sandboxes");
const projects: Loader = () => import("./pages/projects");
const newApp: Loader = () => import("./pages/app_new");
const app: Loader = () => import("./pages/app");
const templates: Loader = () => import("./pages/templates");
const backups: Loader = () => import("./pages/backups");
const volumes: Loader = () => import("./pages/volumes");
const monitors: Loader = () => import("./pages/monitors");
const notifications: Loader = () => import("./pages/notifications");
const workspaces: Loader = () => import("./pages/workspaces");
const audit: Loader = () => import("./pages/audit");
const history: Loader = () => import("./pages/history");
const orgSettings: Loader = () => import("./pages/org_settings");
const host: Loader = () => import("./pages/host");
const servers: Loader = () => import("./pages/servers");
const members: Loader = () => import("./pages/members");
const account: Loader = () => import("./pages/account");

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

function LiveState() {
  const s = useStreamState();
  return (
    <p class="stream-state" role="status" data-testid="stream-state" data-state={s}>
      {s === "reconnecting" ? "Live updates reconnecting…" : ""}
    </p>
  );
}

function Top({ me, path, org, menuOpen, setMenuOpen }: { me: Me; path: string; org: string; menuOpen: boolean; setMenuOpen: (v: boolean) => void }) {
  const orgs = orgsOf(me);
  const section = /^\/orgs\/[^/]+\/([^/]+)/.exec(path)?.[1] ?? "";
  return (
    <header class="top">
      <button
        type="button"
        class="ghost menu-button"
        aria-expanded={menuOpen}
        aria-controls="side-nav"
        data-testid="menu-button"
        onClick={() => setMenuOpen(!menuOpen)}
      >
        Menu
      </button>
      <a class="brand" href="/">
        kyv
      </a>
      <div class="top-right">
        <LiveState />
        {orgs.length > 1 && (
          <label class="org-pick">
            <span class="sr-only">Org</span>
            <select
              value={org}
              onChange={(e) => {
                const next = (e.currentTarget as HTMLSelectElement).value;
                const keep = ORG_SECTIONS.includes(section) ? section : "overview";
                navigate(`/orgs/${encodeURIComponent(next)}/${keep}`);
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
        <a class="top-link" href="/account" aria-current={path.startsWith("/account") ? "page" : undefined}>
          Account
        </a>
        <button
          type="button"
          class="ghost"
          onClick={async () => {
            const { switchTheme } = await import("./theme_switch");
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

// The page a path shows: its module, its export, its props, and the key of
// the page (a stack's tabs are one page: its role is read once).
function route(me: Me, path: string): { load: Loader; name: string; props: Record<string, unknown>; key: string; org?: string } | null {
  let p: Record<string, string> | null;
  if (match("/account", path)) return { load: account, name: "Account", props: { me }, key: "account" };
  if ((p = match("/orgs/:org/overview", path))) return { load: overview, name: "Overview", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/stacks", path))) return { load: stacks, name: "StackList", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/stacks/new", path)))
    return { load: stackEditor, name: "StackEditor", props: { org: p.org, name: null }, key: path, org: p.org };
  if ((p = match("/orgs/:org/stacks/:name/edit", path)))
    return { load: stackEditor, name: "StackEditor", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/stacks/:name", path)))
    return { load: stack, name: "StackPage", props: { ...p, tab: "services" }, key: `stack:${p.org}/${p.name}`, org: p.org };
  if ((p = match("/orgs/:org/stacks/:name/:tab", path)))
    return { load: stack, name: "StackPage", props: p, key: `stack:${p.org}/${p.name}`, org: p.org };
  if ((p = match("/orgs/:org/instances", path))) return { load: instances, name: "Instances", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/instances/:name", path)))
    return { load: instances, name: "InstancePage", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/projects", path))) return { load: projects, name: "ProjectList", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/apps/new", path))) return { load: newApp, name: "NewApp", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/apps/:name", path)))
    return { load: app, name: "AppPage", props: { ...p, tab: "deployments" }, key: `app:${p.org}/${p.name}`, org: p.org };
  if ((p = match("/orgs/:org/apps/:name/:tab", path)))
    return { load: app, name: "AppPage", props: p, key: `app:${p.org}/${p.name}`, org: p.org };
  if ((p = match("/orgs/:org/templates", path))) return { load: templates, name: "TemplateList", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/templates/:id", path)))
    return { load: templates, name: "TemplatePage", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/backups", path))) return { load: backups, name: "Backups", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/volumes", path))) return { load: volumes, name: "VolumeList", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/volumes/:name", path)))
    return { load: volumes, name: "VolumePage", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/monitors", path))) return { load: monitors, name: "MonitorList", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/monitors/:id", path)))
    return { load: monitors, name: "MonitorPage", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/notifications", path)))
    return { load: notifications, name: "Notifications", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/workspaces", path)))
    return { load: workspaces, name: "WorkspaceList", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/workspaces/:name", path)))
    return { load: workspaces, name: "WorkspacePage", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/audit", path))) return { load: audit, name: "Audit", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/history", path))) return { load: history, name: "History", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/settings", path))) return { load: orgSettings, name: "OrgSettings", props: p, key: path, org: p.org };
  if (match("/host", path)) return { load: host, name: "Host", props: { me }, key: path };
  if (match("/servers", path)) return { load: servers, name: "ServerList", props: { me }, key: path };
  if ((p = match("/servers/:name", path))) return { load: servers, name: "ServerPage", props: { me, name: p.name }, key: path };
  if ((p = match("/orgs/:org/sandboxes", path))) return { load: sandboxes, name: "SandboxList", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/sandboxes/new", path))) return { load: sandboxes, name: "NewSandbox", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/sandboxes/:name", path)))
    return { load: sandboxes, name: "SandboxPage", props: p, key: path, org: p.org };
  if ((p = match("/orgs/:org/members", path))) {
    const role = roleIn(me, p.org);
    return {
      load: members,
      name: "Members",
      props: { org: p.org, canManage: me.platform_admin || role === "admin" || role === "owner" },
      key: path,
      org: p.org,
    };
  }
  return null;
}

function Page({ me, path }: { me: Me; path: string }) {
  let p: Record<string, string> | null;
  if (path === "/" || path === "") {
    navigate(`/orgs/${encodeURIComponent(orgsOf(me)[0])}/overview`, true);
    return null;
  }
  if ((p = match("/orgs/:org", path))) {
    navigate(`/orgs/${encodeURIComponent(p.org)}/overview`, true);
    return null;
  }
  const r = route(me, path);
  if (!r)
    return (
      <div class="page">
        <h1>Not found</h1>
        <p>
          Nothing lives at this address. <a href="/">Go to the start page</a>.
        </p>
      </div>
    );
  const page = <Lazy key={r.key} load={r.load} name={r.name} props={r.props} />;
  if (!r.org) return page;
  return (
    <RoleProvider key={r.key} org={r.org}>
      {page}
    </RoleProvider>
  );
}

export function App() {
  const session = useSession();
  const loc = useLocation();
  useEffect(() => {
    const out = () => {
      closeEvents();
      signedOut();
      if (!PUBLIC.includes(window.location.pathname)) navigate(`/login?next=${encodeURIComponent(here())}`, true);
    };
    setSignedOutHandler(out);
    setEventsSignedOutHandler(out);
    // The sign-in, setup and reset pages need nobody signed in, and asking
    // would be answered 401 when nobody is: they ask no one (an
    // invitation asks once it knows the account exists).
    if (PUBLIC.includes(window.location.pathname)) signedOut();
    else refresh();
  }, []);
  useEffect(() => {
    if (session.me) resumeEvents();
  }, [session.me]);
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
  const pub = (name: string, props: Record<string, unknown> = {}) => (
    <main class="main">
      <Lazy load={signin} name={name} props={props} />
    </main>
  );
  if (path === "/setup") return pub("Setup");
  if (path === "/invite") return pub("Invite");
  if (path === "/reset-password") return pub("ResetPassword");
  if (!session.me) {
    if (path !== "/login") {
      navigate(`/login?next=${encodeURIComponent(here())}`, true);
      return null;
    }
    return (
      <main class="main">
        {session.error && (
          <p class="error" role="alert">
            {session.error}
          </p>
        )}
        <Lazy load={signin} name="Login" props={{}} />
      </main>
    );
  }
  if (path === "/login") {
    navigate("/", true);
    return null;
  }
  return <Shell me={session.me} path={path} />;
}

function Shell({ me, path }: { me: Me; path: string }) {
  const [menuOpen, setMenuOpen] = useMenu(path);
  const org = currentOrg(path, me);
  return (
    <>
      <a class="skip" href="#content">
        Skip to the content
      </a>
      <Top me={me} path={path} org={org} menuOpen={menuOpen} setMenuOpen={setMenuOpen} />
      <div class="shell">
        <SideNav groups={menuFor(me, org)} path={path} open={menuOpen} onPick={() => setMenuOpen(false)} />
        <main class="main" id="content" tabIndex={-1}>
          <Page me={me} path={path} />
        </main>
      </div>
      <ToastHost />
      <footer class="foot">kyv {__KYV_VERSION__}</footer>
    </>
  );
}
