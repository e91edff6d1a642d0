// The fleet's servers, for platform admins.
import type { Me } from "../session";

export function ServerList(_props: { me: Me }) {
  return (
    <div class="page">
      <h1>Servers</h1>
    </div>
  );
}

export function ServerPage(_props: { me: Me; name: string }) {
  return (
    <div class="page">
      <h1>Server</h1>
    </div>
  );
}
