import type { NewAppFormProps } from "./app_new_forms";

export function NewImageAppForm(_props: NewAppFormProps) {
  return <p>Image</p>;
}
