// The form that adds a backup destination (an S3-compatible bucket), on the
// backups page and a database's backups tab: it saves the destination,
// then tests it with a write, a read-back and a delete, and says where its
// keys are kept. A key typed in goes to the daemon, which keeps it as an
// org secret, and leaves the form.
import { useState } from "preact/hooks";
import type { Obj } from "../api";
import * as backups from "../data/backups";
import { toast } from "../toast";
import { ActionForm, Field, errorText } from "../ui";

export function testWords(t: Obj | null | undefined): string {
  if (!t) return "";
  return t.ok ? "the test write, read-back and delete worked" : `the test failed: ${t.error ?? t.message ?? "no detail"}`;
}

export function DestinationForm({ org, done }: { org: string; done: (name: string) => void }) {
  const [name, setName] = useState("");
  const [endpoint, setEndpoint] = useState("");
  const [bucket, setBucket] = useState("");
  const [region, setRegion] = useState("");
  const [prefix, setPrefix] = useState("");
  const [pathStyle, setPathStyle] = useState(true);
  const [accessKey, setAccessKey] = useState("");
  const [secretKey, setSecretKey] = useState("");
  const [createBucket, setCreateBucket] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const id = name.trim() || "NAME";
  return (
    <ActionForm
      label="Save and test"
      testid="destination-form"
      run={async () => {
        setResult(null);
        const n = name.trim();
        const r = await backups.createDestination(org, {
          name: n,
          endpoint: endpoint.trim(),
          bucket: bucket.trim(),
          region: region.trim(),
          prefix: prefix.trim(),
          path_style: pathStyle,
          access_key: accessKey,
          secret_key: secretKey,
          create_bucket: createBucket,
        });
        // The keys are the daemon's now, as org secrets: none stays here.
        setAccessKey("");
        setSecretKey("");
        const d = r?.destination ?? {};
        const kept = `Its keys are the org secrets ${d.access_key_secret ?? `backup.${n}.access-key`} and ${d.secret_key_secret ?? `backup.${n}.secret-key`}`;
        let test: string;
        try {
          test = testWords(await backups.testDestination(org, n));
        } catch (e) {
          test = `the test failed: ${errorText(e)}`;
        }
        setResult(`Destination ${d.name ?? n} saved${r?.bucket_created ? ", its bucket created" : ""}; ${test}. ${kept}.`);
        toast(`Destination ${n} saved`);
        done(n);
      }}
    >
      <Field label="Name" name="dest-name" value={name} onInput={setName} required />
      <Field label="Endpoint" name="dest-endpoint" value={endpoint} onInput={setEndpoint} required placeholder="https://s3.eu-west-1.amazonaws.com" />
      <Field label="Bucket" name="dest-bucket" value={bucket} onInput={setBucket} required />
      <Field label="Region" name="dest-region" value={region} onInput={setRegion} placeholder="us-east-1" />
      <Field label="Key prefix" name="dest-prefix" value={prefix} onInput={setPrefix} />
      <Field label="Access key" name="dest-access" value={accessKey} onInput={setAccessKey} autocomplete="off" hint={`Kept as the org secret backup.${id}.access-key.`} />
      <Field
        label="Secret key"
        name="dest-secret"
        type="password"
        value={secretKey}
        onInput={setSecretKey}
        autocomplete="new-password"
        hint={`Kept as the org secret backup.${id}.secret-key; never shown again.`}
      />
      <label class="check">
        <input type="checkbox" checked={pathStyle} onChange={(e) => setPathStyle((e.currentTarget as HTMLInputElement).checked)} /> Path-style addresses (MinIO and most
        self-hosted stores)
      </label>
      <label class="check">
        <input type="checkbox" checked={createBucket} onChange={(e) => setCreateBucket((e.currentTarget as HTMLInputElement).checked)} /> Create the bucket
      </label>
      {result && (
        <p class="note" role="status" data-testid="destination-result">
          {result}
        </p>
      )}
    </ActionForm>
  );
}
