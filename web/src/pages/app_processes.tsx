import type { AppTabProps } from "./app_tab";

export function ProcessesTab(_props: AppTabProps) {
  return <p>processes</p>;
}
