// Notification channels, their rules, tests and deliveries.
export function Notifications(_props: { org: string }) {
  return (
    <div class="page">
      <h1>Notifications</h1>
    </div>
  );
}
