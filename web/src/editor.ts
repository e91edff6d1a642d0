// The text editor (CodeMirror), loaded only on the pages that need it (its
// own chunk): compose YAML with highlighting, or plain text such as a .env
// file; read-only for whoever may not change it. Problems the daemon
// located are shown at their line and column, with a mark in the gutter.
import { basicSetup, EditorView } from "codemirror";
import { yaml } from "@codemirror/lang-yaml";
import { EditorState, type Extension } from "@codemirror/state";
import { lintGutter, setDiagnostics, type Diagnostic } from "@codemirror/lint";

export type Problem = { line?: number | null; column?: number | null; message: string };

export type EditorHandle = {
  text(): string;
  setText(text: string): void;
  setProblems(problems: Problem[]): void;
  focus(): void;
  destroy(): void;
};

export function mountEditor(
  parent: HTMLElement,
  opts: { doc: string; label: string; onChange?: (text: string) => void; readOnly?: boolean; language?: "yaml" | "text" },
): EditorHandle {
  const ext: Extension[] = [
    basicSetup,
    EditorView.lineWrapping,
    lintGutter(),
    EditorView.contentAttributes.of({ "aria-label": opts.label, ...(opts.readOnly ? { "aria-readonly": "true" } : {}) }),
    EditorView.updateListener.of((u) => {
      if (u.docChanged) opts.onChange?.(u.state.doc.toString());
    }),
  ];
  if ((opts.language ?? "yaml") === "yaml") ext.push(yaml());
  if (opts.readOnly) ext.push(EditorState.readOnly.of(true));
  const view = new EditorView({ doc: opts.doc, parent, extensions: ext });
  return {
    text: () => view.state.doc.toString(),
    setText(text: string) {
      if (text === view.state.doc.toString()) return;
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
    },
    setProblems(problems: Problem[]) {
      const doc = view.state.doc;
      const out: Diagnostic[] = [];
      for (const p of problems) {
        if (!p.line || p.line < 1) continue;
        const line = doc.line(Math.min(p.line, doc.lines));
        const from = line.from + Math.min(Math.max((p.column ?? 1) - 1, 0), line.length);
        out.push({ from, to: line.to, severity: "error", message: p.message });
      }
      view.dispatch(setDiagnostics(view.state, out));
    },
    focus: () => view.focus(),
    destroy: () => view.destroy(),
  };
}

// The sandbox page's one-service editor.
export function mountYamlEditor(parent: HTMLElement, doc: string, onChange: (text: string) => void, label: string) {
  const h = mountEditor(parent, { doc, label, onChange });
  return () => h.destroy();
}
