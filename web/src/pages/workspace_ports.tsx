// A workspace's published ports on its page: the list, publishing with or
// without an ingress host, unpublishing, and a preview opened in a new tab
// through a one-time link.
import { useCallback, useEffect, useState } from "preact/hooks";
import { ActionButton, ActionForm, Empty, ErrorBox, Field, Section, errorText } from "../ui";
import * as workspaces from "../data/workspaces";
import type { ToolArgs } from "../data/call";

type Port = { port: number; host?: string | null; url?: string | null; preview_host: string; added_by?: string };

export function WorkspacePorts({ org, name }: { org: string; name: string }) {
  const [ports, setPorts] = useState<Port[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [port, setPort] = useState("");
  const [host, setHost] = useState("");
  const reload = useCallback(() => {
    workspaces
      .portList(org, { org, name })
      .then((r) => (setPorts(Array.isArray(r?.ports) ? r.ports : []), setError(null)))
      .catch((e) => setError(errorText(e)));
  }, [org, name]);
  useEffect(reload, [reload]);
  return (
    <Section title="Ports">
      <ErrorBox error={error} />
      {ports && ports.length === 0 && <Empty>No published ports.</Empty>}
      {ports && ports.length > 0 && (
        <ul class="rows" data-testid="workspace-ports">
          {ports.map((p) => (
            <li key={p.port} data-testid={`port-${p.port}`}>
              <span>{p.port}</span>
              <code class="muted">{p.host ? (p.url ?? p.host) : "preview only"}</code>
              <ActionButton
                label="Open preview"
                testid={`preview-${p.port}`}
                onError={setError}
                run={async () => {
                  // The link is good once, for a minute: it is used at once
                  // in a tab of its own, which keeps no handle on this page.
                  const r = await workspaces.portOpen(org, { org, name, port: p.port, origin: window.location.origin });
                  if (typeof r?.url !== "string") throw new Error("the daemon gave no preview link");
                  window.open(r.url, "_blank", "noopener,noreferrer");
                }}
              />
              <ActionButton
                label="Unpublish"
                danger
                testid={`unpublish-${p.port}`}
                onError={setError}
                run={async () => (await workspaces.portRemove(org, { org, name, port: p.port }), reload())}
              />
            </li>
          ))}
        </ul>
      )}
      <ActionForm
        label="Publish"
        class="form inline"
        testid="publish-port"
        run={async () => {
          const n = Number(port.trim());
          if (!Number.isInteger(n) || n < 1 || n > 65535) throw new Error("a port is a number from 1 to 65535");
          const args: ToolArgs<"workspace_port_add"> = { org, name, port: n };
          if (host.trim()) args.host = host.trim();
          await workspaces.portAdd(org, args);
          setPort("");
          setHost("");
          reload();
        }}
      >
        <Field label="Port" name="ws_port" value={port} onInput={setPort} placeholder="3000" required />
        <Field
          label="Host (optional: a name in the org's domains, default or auto)"
          name="ws_host"
          value={host}
          onInput={setHost}
          placeholder="preview only"
        />
      </ActionForm>
    </Section>
  );
}
