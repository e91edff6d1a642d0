// The host's load and metrics, for platform admins.
import type { Me } from "../session";

export function Host(_props: { me: Me }) {
  return (
    <div class="page">
      <h1>Host</h1>
    </div>
  );
}
