declare const __APP_VERSION__: string;

// The program's version, from the build.
export const APP_VERSION: string = __APP_VERSION__;
