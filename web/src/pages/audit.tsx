// The org's audit log and the check of its chain.
export function Audit(_props: { org: string }) {
  return (
    <div class="page">
      <h1>Audit log</h1>
    </div>
  );
}
