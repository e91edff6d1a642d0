// The catalogs added beside the built-in one. Adding and removing one is
// a platform admin's (those tools answer on the platform's route, not an
// org's); org admins see the list.
import { useCallback, useState } from "preact/hooks";
import { usePoll } from "../live";
import { toast } from "../toast";
import { ActionButton, ActionForm, ErrorBox, Field, Section, Select, Table, errorText } from "../ui";
import * as templates from "../data/templates";
import type { ToolArgs } from "../data/call";

type Catalog = { name: string; format: string; location: string };

export function Catalogs({ org, canEdit, reload }: { org: string; canEdit: boolean; reload: () => void }) {
  const [rows, setRows] = useState<Catalog[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [rowError, setRowError] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [format, setFormat] = useState<ToolArgs<"template_catalog_add">["format"]>("native");
  const [location, setLocation] = useState("");
  const load = useCallback(
    () =>
      templates
        .catalogList(org)
        .then((r) => {
          setRows(Array.isArray(r?.catalogs) ? r.catalogs : []);
          setError(null);
        })
        .catch((e) => setError(errorText(e))),
    [org],
  );
  usePoll(load, 0, [org]);
  return (
    <Section title="Catalogs">
      <p class="muted">Templates from added catalogs are third-party content; the built-in catalog is always there.</p>
      <ErrorBox error={error} />
      {rows !== null && (
        <Table
          label="Catalogs"
          testid="catalog-list"
          rows={rows}
          rowKey={(c) => c.name}
          rowTestid={(c) => `catalog-${c.name}`}
          empty="No catalog added."
          columns={[
            { label: "Catalog", head: true, cell: (c) => c.name },
            { label: "Format", cell: (c) => c.format },
            { label: "Location", wide: true, cell: (c) => <code>{c.location}</code> },
            ...(canEdit
              ? [
                  {
                    label: "Actions",
                    cell: (c: Catalog) => (
                      <ActionButton
                        label="Remove"
                        danger
                        ariaLabel={`Remove the catalog ${c.name}`}
                        testid={`remove-catalog-${c.name}`}
                        confirm={`Remove the catalog ${c.name}? Instances deployed from it keep running.`}
                        onError={setRowError}
                        run={async () => {
                          await templates.catalogRemove({ name: c.name });
                          toast(`catalog ${c.name} removed`);
                          await load();
                          reload();
                        }}
                      />
                    ),
                  },
                ]
              : []),
          ]}
        />
      )}
      <ErrorBox error={rowError} />
      {canEdit && (
        <ActionForm
          label="Add the catalog"
          class="form inline"
          testid="catalog-add"
          run={async () => {
            const r = await templates.catalogAdd({ name: name.trim(), format, location: location.trim() });
            toast(`catalog ${r?.catalog?.name ?? name} added`);
            setName("");
            setLocation("");
            await load();
            reload();
          }}
        >
          <Field label="Name" name="catalog-name" value={name} onInput={setName} required />
          <Select label="Format" name="catalog-format" value={format} options={["native", "dokploy", "coolify"]} onChange={setFormat} />
          <Field
            label="Location"
            name="catalog-location"
            value={location}
            onInput={setLocation}
            required
            hint="A directory on the daemon's host, or an https address."
          />
        </ActionForm>
      )}
    </Section>
  );
}
