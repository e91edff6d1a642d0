// The web interface's build: hashed modules and style sheets under
// /assets/, the shell and the fixed-name files (theme script, icons) at the
// root, all embedded into the daemon's executable by the build.
export default {
  base: "/",
  publicDir: "public",
  cacheDir: process.env.KYV_WEB_CACHE || "node_modules/.vite",
  // Preact's JSX runtime; TypeScript is stripped by esbuild, checked by tsc.
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  define: {
    __KYV_VERSION__: JSON.stringify(process.env.KYV_VERSION || "dev"),
  },
  build: {
    outDir: process.env.KYV_WEB_OUT || "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
};
