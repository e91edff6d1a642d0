// Writes a gzip and a brotli form beside each text file of the web
// interface's build output (FILE.gz, FILE.br), at their highest levels: the
// daemon sends whichever the browser takes. A form no smaller than the file
// is not written.
//
// Usage: node compress-assets.mjs DIST_DIR
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

const [dist] = process.argv.slice(2);
const TEXT = new Set([".js", ".mjs", ".css", ".html", ".json", ".svg", ".txt", ".webmanifest"]);

function walk(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? walk(full) : [full];
  });
}

for (const file of fs.existsSync(dist) ? walk(dist) : []) {
  if (!TEXT.has(path.extname(file))) continue;
  const data = fs.readFileSync(file);
  const forms = {
    ".gz": zlib.gzipSync(data, { level: 9 }),
    ".br": zlib.brotliCompressSync(data, {
      params: {
        [zlib.constants.BROTLI_PARAM_QUALITY]: zlib.constants.BROTLI_MAX_QUALITY,
        [zlib.constants.BROTLI_PARAM_SIZE_HINT]: data.length,
        [zlib.constants.BROTLI_PARAM_MODE]: zlib.constants.BROTLI_MODE_TEXT,
      },
    }),
  };
  for (const [ext, bytes] of Object.entries(forms)) {
    if (bytes.length < data.length) fs.writeFileSync(file + ext, bytes);
    else fs.rmSync(file + ext, { force: true });
  }
}
