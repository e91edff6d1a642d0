// A new app: from an image, a database, or a git repository.
export function NewApp(_props: { org: string }) {
  return (
    <div class="page">
      <h1>New app</h1>
    </div>
  );
}
