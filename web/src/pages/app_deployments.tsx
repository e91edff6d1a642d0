import type { AppTabProps } from "./app_tab";

export function DeploymentsTab(_props: AppTabProps) {
  return <p>deployments</p>;
}
