// A confirmation for what cannot be undone: the person types the name of
// what goes (as the terminal dashboard asks) before the button works. A
// modal <dialog>, so focus stays inside and Escape cancels.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ErrorBox, errorText } from "./ui";

export function ConfirmByTyping(props: {
  // The button that opens the dialog.
  label: string;
  title: string;
  // What the person must type.
  word: string;
  action: string;
  run: () => Promise<void>;
  children?: ComponentChildren;
  testid?: string;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const id = `confirm-${props.testid || "dialog"}`;
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) d.showModal();
    if (!open && d.open) d.close();
  }, [open]);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (typed !== props.word) return;
    setBusy(true);
    setError(null);
    try {
      await props.run();
      setOpen(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <button
        type="button"
        class="danger"
        data-testid={props.testid}
        onClick={() => {
          setTyped("");
          setError(null);
          setOpen(true);
        }}
      >
        {props.label}
      </button>
      <dialog ref={ref} class="dialog" aria-labelledby={`${id}-title`} onClose={() => setOpen(false)} data-testid={`${props.testid}-dialog`}>
        {open && (
          <form method="dialog" class="form" onSubmit={submit}>
            <h2 id={`${id}-title`}>{props.title}</h2>
            {props.children}
            <div class="field">
              <label for={`${id}-word`}>
                Type <strong>{props.word}</strong> to confirm
              </label>
              <input
                id={`${id}-word`}
                value={typed}
                autocomplete="off"
                spellcheck={false}
                onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
              />
            </div>
            <ErrorBox error={error} />
            <div class="actions">
              <button type="button" class="ghost" onClick={() => setOpen(false)}>
                Cancel
              </button>
              <button type="submit" class="danger-fill" disabled={typed !== props.word || busy} aria-busy={busy}>
                {busy ? "Working…" : props.action}
              </button>
            </div>
          </form>
        )}
      </dialog>
    </>
  );
}
