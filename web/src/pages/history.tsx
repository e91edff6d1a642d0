// What the controller and incusd did, as a timeline.
export function History(_props: { org: string }) {
  return (
    <div class="page">
      <h1>History</h1>
    </div>
  );
}
