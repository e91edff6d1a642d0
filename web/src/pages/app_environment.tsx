import type { AppTabProps } from "./app_tab";

export function EnvironmentTab(_props: AppTabProps) {
  return <p>environment</p>;
}
