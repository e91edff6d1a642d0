// The org's backups: destinations, every database's schedules and runs, restores in progress.
export function Backups(_props: { org: string }) {
  return (
    <div class="page">
      <h1>Backups</h1>
    </div>
  );
}
