// The scene tabs' texts and the panel buttons' rule: opening one panel closes the others.
import type { Writable } from 'svelte/store';

export function newSceneName(sceneCount: number): string {
  return `Scene ${sceneCount + 1}`;
}

/** The end of the remove question: "It contains 1 item." / "2 items.". */
export function itemCountText(count: number): string {
  return `It contains ${count} item${count === 1 ? '' : 's'}.`;
}

export type PanelName = 'preview' | 'settings' | 'info' | 'endpoints';

export type PanelStores = Record<PanelName, Writable<boolean>>;

/** Toggles one panel; when it opens, the other three close first. Closing touches no other store. */
export function togglePanel(stores: PanelStores, name: PanelName, open: boolean) {
  if (!open) {
    for (const other of Object.keys(stores) as PanelName[]) if (other !== name) stores[other].set(false);
  }
  stores[name].set(!open);
}
