// The org's workspaces and workspace images.
export function WorkspaceList(_props: { org: string }) {
  return (
    <div class="page">
      <h1>Workspaces</h1>
    </div>
  );
}

export function WorkspacePage(_props: { org: string; name: string }) {
  return (
    <div class="page">
      <h1>Workspace</h1>
    </div>
  );
}
