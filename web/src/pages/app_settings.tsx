import type { AppTabProps } from "./app_tab";

export function SettingsTab(_props: AppTabProps) {
  return <p>settings</p>;
}
