// A new managed database: an engine at a version, its database name; the
// daemon makes the credentials and keeps them as org secrets, so the form
// only names them.
import { useState } from "preact/hooks";
import { navigate } from "../router";
import { toast } from "../toast";
import { ActionForm, Field, Select } from "../ui";
import { useRole } from "../use_role";
import type { NewAppFormProps } from "./app_new_forms";
import { appPath } from "./app_util";
import * as databases from "../data/databases";
import type { ToolArgs } from "../data/call";

// database_create's engines (its schema's enum) with the image tag it takes
// when none is given (its `version` description).
export const ENGINES: { engine: ToolArgs<"database_create">["engine"]; text: string; version: string; names: boolean }[] = [
  { engine: "postgres", text: "PostgreSQL", version: "17", names: true },
  { engine: "mysql", text: "MySQL", version: "8.4", names: true },
  { engine: "mariadb", text: "MariaDB", version: "11.4", names: true },
  { engine: "mongodb", text: "MongoDB", version: "8.0", names: true },
  { engine: "redis", text: "Redis", version: "7.4", names: false },
];

export function NewDatabaseForm({ org, project, environment }: NewAppFormProps) {
  const role = useRole();
  const [name, setName] = useState("");
  const [engine, setEngine] = useState<ToolArgs<"database_create">["engine"]>("postgres");
  const [version, setVersion] = useState("");
  const [database, setDatabase] = useState("");
  const e = ENGINES.find((x) => x.engine === engine) ?? ENGINES[0];
  if (role.known && !role.canChange) return <p class="note">Viewers cannot create apps.</p>;
  if (!project) return <p class="note">Open this page from a project to choose where the database goes.</p>;
  const defaultDb = name ? name.replace(/-/g, "_") : "the name with - as _";
  return (
    <ActionForm
      label="Create the database"
      testid="new-database"
      run={async () => {
        const args: ToolArgs<"database_create"> = { name: name.trim(), project, environment, engine };
        if (version.trim()) args.version = version.trim();
        if (e.names && database.trim()) args.database = database.trim();
        await databases.create(org, args);
        toast(`Database ${name.trim()} created`);
        navigate(appPath(org, name.trim()));
      }}
    >
      <p class="muted small">{`Into ${project} / ${environment}.`}</p>
      <Field label="Name" name="db_name" value={name} onInput={setName} required hint="Lower-case letters, digits and -; other apps reach it by this name." />
      <Select label="Engine" name="db_engine" value={engine} options={ENGINES.map((x) => x.engine)} onChange={setEngine} />
      <Field label="Version" name="db_version" value={version} onInput={setVersion} placeholder={e.version} hint={`The ${e.text} image tag (default ${e.version}).`} />
      {e.names && <Field label="Database" name="db_database" value={database} onInput={setDatabase} placeholder={defaultDb} hint="Created on first start; the user has the same name." />}
      <p class="muted small" data-testid="db-secrets">
        {`The password is generated and kept as the org secret db.${name || "NAME"}.password; apps use the URL in db.${name || "NAME"}.url.`}
      </p>
    </ActionForm>
  );
}
