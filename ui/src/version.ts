declare const __APP_VERSION__: string;

const PLACEHOLDER = '__ORV_VERSION__';

// The program's version: the page host writes it into the page it serves, so a program built
// with another version shows its own. A page served by anything else (a test, a dev server)
// shows the version it was built with.
export function appVersion(): string {
  const served = document.querySelector<HTMLMetaElement>('meta[name="orvanteel-version"]')?.content;
  return served && served !== PLACEHOLDER ? served : __APP_VERSION__;
}
