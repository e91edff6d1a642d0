// The org's settings and secrets.
export function OrgSettings(_props: { org: string }) {
  return (
    <div class="page">
      <h1>Settings</h1>
    </div>
  );
}
