import type { AppTabProps } from "./app_tab";

export function TerminalTab(_props: AppTabProps) {
  return <p>terminal</p>;
}
