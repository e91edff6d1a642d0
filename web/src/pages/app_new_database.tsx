// A new database app: engine, version and database name.
import type { NewAppFormProps } from "./app_new_forms";

export function NewDatabaseForm(_props: NewAppFormProps) {
  return <p>Database</p>;
}
