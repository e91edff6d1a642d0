// What the app page hands each of its tabs: the org, the app's name, the
// app as app_get answers it, and a way to read it again after a change.
import type { Obj } from "../api";

export type AppTabProps = { org: string; name: string; app: Obj; reload: () => void };
