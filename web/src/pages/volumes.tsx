// The org's custom volumes, their snapshots, schedules and staged restores.
export function VolumeList(_props: { org: string }) {
  return (
    <div class="page">
      <h1>Volumes</h1>
    </div>
  );
}

export function VolumePage(_props: { org: string; name: string }) {
  return (
    <div class="page">
      <h1>Volume</h1>
    </div>
  );
}
