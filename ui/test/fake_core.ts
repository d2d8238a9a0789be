// A fake core behind window.__ORVANTEEL__: records calls (arguments through JSON, as the bridge
// sends them), answers from a table, emits events and can refuse a listen.

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export class FakeCore {
  calls: Call[] = [];
  listens: string[] = [];
  private answers = new Map<string, Answer>();
  private failures = new Map<string, string>();
  private failedListens = new Set<string>();
  private heldListens = new Map<string, Promise<void>>();
  private handlers = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();

  install(): this {
    Object.defineProperty(window, '__ORVANTEEL__', {
      configurable: true,
      value: {
        invoke: (cmd: string, args?: unknown) => this.invoke(cmd, args),
        listen: (event: string, h: (e: { event: string; payload: unknown }) => void) => this.listen(event, h),
      },
    });
    return this;
  }

  uninstall(): void {
    delete (window as { __ORVANTEEL__?: unknown }).__ORVANTEEL__;
  }

  // A value, or a function of the arguments that returns a value or a promise.
  answer(cmd: string, value: Answer): this {
    this.answers.set(cmd, value);
    return this;
  }

  fail(cmd: string, error: string): this {
    this.failures.set(cmd, error);
    return this;
  }

  failListen(event: string): this {
    this.failedListens.add(event);
    return this;
  }

  // The listen of event resolves only when the returned function is called; events emitted
  // before then are not heard.
  holdListen(event: string): () => void {
    let release!: () => void;
    this.heldListens.set(event, new Promise<void>((r) => (release = r)));
    return () => release();
  }

  emit(event: string, payload: unknown = null): void {
    const body = payload === undefined ? null : JSON.parse(JSON.stringify(payload));
    for (const h of Array.from(this.handlers.get(event) ?? [])) h({ event, payload: body });
  }

  listenerCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  private invoke(cmd: string, args: unknown): Promise<unknown> {
    this.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
    const failure = this.failures.get(cmd);
    if (failure !== undefined) return Promise.reject(failure);
    const a = this.answers.get(cmd);
    const value = typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(this.calls.at(-1)!.args) : a;
    return Promise.resolve(value === undefined ? null : value).then((v) => (v === undefined ? null : v));
  }

  private listen(event: string, h: (e: { event: string; payload: unknown }) => void): Promise<() => void> {
    this.listens.push(event);
    if (this.failedListens.has(event)) return Promise.reject(`listen ${event}: refused`);
    const set = this.handlers.get(event) ?? new Set();
    this.handlers.set(event, set);
    const unlisten = () => void set.delete(h);
    // As in the shell's bridge, the handler hears events only once its listen has resolved.
    const held = this.heldListens.get(event);
    if (!held) {
      set.add(h);
      return Promise.resolve(unlisten);
    }
    return held.then(() => {
      set.add(h);
      return unlisten;
    });
  }
}
