// A git app's previews, one per open pull request.
import type { AppTabProps } from "./app_tab";

export function PreviewsTab(_props: AppTabProps) {
  return <p>Previews</p>;
}
