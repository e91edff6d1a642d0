// An app's jobs, their runs and logs.
import type { AppTabProps } from "./app_tab";

export function JobsTab(_props: AppTabProps) {
  return <p>Jobs</p>;
}
