// The editor as a component: a plain text area until CodeMirror's chunk has
// loaded, then the editor in its place with the same text. The editor owns
// its text while it is typed in (echoing every change back would race the
// typing); `value` is pushed into it again only when `reset` changes.
import { useEffect, useRef, useState } from "preact/hooks";
import type { EditorHandle, Problem } from "./editor";

export type { Problem };

export function EditorBox(props: {
  id: string;
  label: string;
  value: string;
  onChange?: (text: string) => void;
  readOnly?: boolean;
  language?: "yaml" | "text";
  problems?: Problem[];
  reset?: number;
  handle?: (h: EditorHandle | null) => void;
  testid?: string;
  rows?: number;
}) {
  const holder = useRef<HTMLDivElement>(null);
  const editor = useRef<EditorHandle | null>(null);
  const [ready, setReady] = useState(false);
  const change = useRef(props.onChange);
  change.current = props.onChange;
  const value = useRef(props.value);
  value.current = props.value;
  useEffect(() => {
    let gone = false;
    import("./editor").then(({ mountEditor }) => {
      if (gone || !holder.current) return;
      editor.current = mountEditor(holder.current, {
        doc: value.current,
        label: props.label,
        readOnly: props.readOnly,
        language: props.language,
        onChange: (t) => change.current?.(t),
      });
      props.handle?.(editor.current);
      setReady(true);
    });
    return () => {
      gone = true;
      props.handle?.(null);
      editor.current?.destroy();
      editor.current = null;
    };
  }, [props.readOnly, props.language]);
  // Text set from outside (a load, an undo) reaches the editor.
  useEffect(() => {
    if (props.reset !== undefined) editor.current?.setText(value.current);
  }, [props.reset]);
  useEffect(() => {
    editor.current?.setProblems(props.problems ?? []);
  }, [props.problems, ready]);
  return (
    <div class="editor-box" data-testid={props.testid}>
      <div ref={holder} class="editor" />
      {!ready && (
        <textarea
          id={props.id}
          aria-label={props.label}
          rows={props.rows ?? 14}
          value={props.value}
          readOnly={props.readOnly}
          onInput={(e) => props.onChange?.((e.currentTarget as HTMLTextAreaElement).value)}
        />
      )}
    </div>
  );
}
