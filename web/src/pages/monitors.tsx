// Monitors, their uptime and response times.
export function MonitorList(_props: { org: string }) {
  return (
    <div class="page">
      <h1>Monitors</h1>
    </div>
  );
}

export function MonitorPage(_props: { org: string; id: string }) {
  return (
    <div class="page">
      <h1>Monitor</h1>
    </div>
  );
}
