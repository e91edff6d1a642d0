// One app: its state, source and tabs.
export function AppPage(_props: { org: string; name: string; tab: string }) {
  return (
    <div class="page">
      <h1>App</h1>
    </div>
  );
}
