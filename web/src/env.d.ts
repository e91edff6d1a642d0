declare const __KYV_VERSION__: string;
