// The page's only seam to the core: the shell's window.__ORVANTEEL__ bridge.
//   invoke(name, args) resolves with the command's JSON answer or rejects with its error text.
//   listen(event, handler) resolves to an unlisten function; the handler gets the payload alone.

export type Unlisten = () => void;

interface BridgeEvent {
  event: string;
  payload: unknown;
}

interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __ORVANTEEL__?: Bridge;
  }
}

const NO_BRIDGE = 'ipc: the core bridge is missing';

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = window.__ORVANTEEL__;
  if (!bridge) return Promise.reject(NO_BRIDGE);
  try {
    return bridge.invoke(name, args ?? {}).then(
      (v) => v as T,
      (e) => {
        throw errorText(e);
      },
    );
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = window.__ORVANTEEL__;
  if (!bridge) return Promise.reject(NO_BRIDGE);
  try {
    return bridge.listen(event, (e) => handler(e.payload as T)).catch((e) => {
      throw errorText(e);
    });
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

// The subscriptions of one component. After close(), a listen that resolves late is ended at
// once, so a component that has gone (StrictMode mounts twice) never keeps a handler.
export class Subscriptions {
  private unlistens: Unlisten[] = [];
  private closed = false;

  add(pending: Promise<Unlisten>): Promise<void> {
    return pending.then((unlisten) => {
      if (this.closed) unlisten();
      else this.unlistens.push(unlisten);
    });
  }

  get isClosed(): boolean {
    return this.closed;
  }

  close(): void {
    this.closed = true;
    for (const u of this.unlistens.splice(0)) {
      try {
        u();
      } catch {
        // an unlisten that throws must not keep the others
      }
    }
  }
}
