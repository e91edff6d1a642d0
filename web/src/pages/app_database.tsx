// A database app's connection details.
import type { AppTabProps } from "./app_tab";

export function DatabaseTab(_props: AppTabProps) {
  return <p>Database</p>;
}
