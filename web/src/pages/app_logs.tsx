import type { AppTabProps } from "./app_tab";

export function LogsTab(_props: AppTabProps) {
  return <p>logs</p>;
}
