// A new app built from a git repository.
import type { NewAppFormProps } from "./app_new_forms";

export function NewGitAppForm(_props: NewAppFormProps) {
  return <p>Git repository</p>;
}
