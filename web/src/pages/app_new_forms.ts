// What the new-app page hands each kind's form: the org and the project
// environment the app goes into.
export type NewAppFormProps = { org: string; project: string; environment: string };
