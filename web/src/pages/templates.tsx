// The template catalog and one template's page.
export function TemplateList(_props: { org: string }) {
  return (
    <div class="page">
      <h1>Templates</h1>
    </div>
  );
}

export function TemplatePage(_props: { org: string; id: string }) {
  return (
    <div class="page">
      <h1>Template</h1>
    </div>
  );
}
