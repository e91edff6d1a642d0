// A database app's backup schedules, runs and restores.
import type { AppTabProps } from "./app_tab";

export function BackupsTab(_props: AppTabProps) {
  return <p>Backups</p>;
}
