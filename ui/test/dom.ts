// Operator actions on a mounted piece, as the browser delivers them to React.

import { inAct } from './render';

export function byText<T extends HTMLElement = HTMLElement>(root: ParentNode, text: string, selector = '*'): T {
  const found = Array.from(root.querySelectorAll<T>(selector)).filter(
    (e) => e.textContent === text && Array.from(e.children).every((c) => c.textContent !== text),
  );
  if (found.length === 0) throw new Error(`no element with the text "${text}"`);
  return found[0];
}

export function queryText(root: ParentNode, text: string): HTMLElement | null {
  try {
    return byText(root, text);
  } catch {
    return null;
  }
}

export const click = (el: Element): Promise<void> => inAct(() => (el as HTMLElement).click());

export function type(input: HTMLInputElement, value: string): Promise<void> {
  return inAct(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export const key = (el: Element, k: string): Promise<void> =>
  inAct(() => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })));

export const label = (root: ParentNode, name: string): HTMLElement =>
  root.querySelector<HTMLElement>(`[aria-label="${name}"]`)!;
