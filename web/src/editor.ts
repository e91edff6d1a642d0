// The YAML editor, loaded only on the page that needs it (its own chunk).
import { basicSetup, EditorView } from "codemirror";
import { yaml } from "@codemirror/lang-yaml";

export function mountYamlEditor(parent: HTMLElement, doc: string, onChange: (text: string) => void, label: string) {
  const view = new EditorView({
    doc,
    parent,
    extensions: [
      basicSetup,
      yaml(),
      EditorView.lineWrapping,
      EditorView.contentAttributes.of({ "aria-label": label }),
      EditorView.updateListener.of((u) => {
        if (u.docChanged) onChange(u.state.doc.toString());
      }),
    ],
  });
  return () => view.destroy();
}
