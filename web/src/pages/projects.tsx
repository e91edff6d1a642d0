// The org's projects and their environments.
export function ProjectList(_props: { org: string }) {
  return (
    <div class="page">
      <h1>Projects</h1>
    </div>
  );
}
