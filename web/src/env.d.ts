declare const __KYV_VERSION__: string;

// What Vite defines on import.meta.env.
interface ImportMeta {
  readonly env: { readonly DEV: boolean; readonly PROD: boolean; readonly MODE: string };
}
