// Independent judges of served OpenAPI documents.
//
//   node judge.mjs lint DOC.json...
//     Redocly's recommended rules and swagger-parser's validation (with
//     every $ref dereferenced); prints {"documents": [{file, redocly_errors,
//     redocly_warnings, swagger}]} with swagger "ok" or its error text.
//   node judge.mjs client BASE_URL WORKDIR TOKEN EMAIL PASSWORD
//     Fetches BASE_URL/api/v1/openapi.json, generates a TypeScript SDK with
//     its fetch client (hey-api), type-checks and compiles it with a small
//     driver, runs it against the daemon and prints the calls' answers.
import SwaggerParser from "@apidevtools/swagger-parser";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const bin = (name) => join(here, "node_modules", ".bin", name);

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: "utf8", maxBuffer: 64 << 20, ...opts });
  return { status: r.status, out: (r.stdout || "") + (r.stderr || "") , stdout: r.stdout || "" };
}

async function lint(files) {
  const documents = [];
  for (const file of files) {
    const doc = JSON.parse(readFileSync(file, "utf8"));
    let swagger = "ok";
    try {
      await SwaggerParser.validate(structuredClone(doc), { dereference: { circular: "ignore" } });
    } catch (e) {
      swagger = String(e.message || e);
    }
    const r = run(bin("redocly"), ["lint", file, "--config", join(here, "redocly.yaml"), "--format", "json"], {
      cwd: here,
    });
    let problems = [];
    try {
      problems = JSON.parse(r.stdout.slice(r.stdout.indexOf("{"))).problems;
    } catch {
      problems = [{ severity: "error", ruleId: "unreadable", message: r.out.slice(0, 2000) }];
    }
    const errors = problems.filter((p) => p.severity === "error").map((p) => `${p.ruleId}: ${p.message}`);
    const warnings = problems.filter((p) => p.severity !== "error");
    const byRule = {};
    for (const w of warnings) byRule[w.ruleId] = (byRule[w.ruleId] || 0) + 1;
    process.stderr.write(`redocly warnings for ${file}: ${JSON.stringify(byRule)}\n`);
    documents.push({ file, redocly_errors: errors, redocly_warnings: warnings.length, swagger });
  }
  console.log(JSON.stringify({ documents }));
}

const DRIVER = `import { client } from "./client/client.gen";
import { authGetMe, authPostLogin, getHealthz, sandboxList, whoami } from "./client/sdk.gen";

declare const process: { argv: string[]; exitCode: number };

type Answer = { data?: unknown; error?: unknown; response: Response };
const pick = (r: Answer) => ({ status: r.response.status, body: r.data ?? r.error ?? null });

async function main() {
  const [base, token, email, password] = process.argv.slice(2);
  client.setConfig({ baseUrl: base });
  const out = {
    whoami: pick(await whoami({ body: {}, auth: token })),
    sandbox_list: pick(await sandboxList({ body: {}, auth: token })),
    auth_get_me: pick(await authGetMe()),
    get_healthz: pick(await getHealthz()),
    auth_post_login: pick(await authPostLogin({ body: { email, password }, headers: { "X-Kyv-Csrf": "1" } })),
  };
  console.log(JSON.stringify(out));
}

main().catch((e) => {
  console.log(JSON.stringify({ failed: String(e) }));
  process.exitCode = 1;
});
`;

async function client([base, work, token, email, password]) {
  mkdirSync(work, { recursive: true });
  const res = await fetch(`${base}/api/v1/openapi.json`);
  const docFile = join(work, "openapi.json");
  writeFileSync(docFile, await res.text());
  const report = {};
  const gen = run(bin("openapi-ts"), ["-i", docFile, "-o", join(work, "client"), "-c", "@hey-api/client-fetch"], {
    cwd: here,
  });
  report.generate = gen.status === 0 ? "ok" : gen.out.slice(-4000);
  writeFileSync(join(work, "main.ts"), DRIVER);
  writeFileSync(
    join(work, "tsconfig.json"),
    JSON.stringify({
      compilerOptions: {
        target: "es2022",
        module: "commonjs",
        moduleResolution: "node10",
        lib: ["es2022", "dom", "dom.iterable"],
        strict: true,
        skipLibCheck: true,
        outDir: "out",
        types: [],
      },
      include: ["main.ts", "client/**/*.ts"],
    }),
  );
  const check = run(bin("tsc"), ["-p", work, "--noEmit"]);
  report.typecheck = check.status === 0 ? "ok" : check.out.slice(-4000);
  const build = run(bin("tsc"), ["-p", work]);
  report.compile = build.status === 0 ? "ok" : build.out.slice(-4000);
  writeFileSync(join(work, "out", "package.json"), JSON.stringify({ type: "commonjs" }));
  const called = run(process.execPath, [join(work, "out", "main.js"), base, token, email, password]);
  try {
    report.calls = JSON.parse(called.stdout.trim().split("\n").pop());
  } catch {
    report.calls = { failed: called.out.slice(-4000) };
  }
  console.log(JSON.stringify(report));
}

const [mode, ...rest] = process.argv.slice(2);
if (mode === "lint") await lint(rest);
else if (mode === "client") await client(rest);
else {
  console.error("usage: judge.mjs lint DOC... | client BASE_URL WORKDIR TOKEN EMAIL PASSWORD");
  process.exit(2);
}
