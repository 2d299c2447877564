/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Base address of the reporting service; empty turns page reports off. */
  readonly VITE_TESSARY_REPORT_URL?: string;
  /** Reporting key (32 hexadecimal digits); empty turns page reports off. */
  readonly VITE_TESSARY_REPORT_KEY?: string;
}

declare const __APP_VERSION__: string;
