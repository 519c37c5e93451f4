// Page wrapper of the key-value store service ("plugin:store|..."): named stores of JSON values,
// each kept by the native side in one file of the application's data folder, read on first use
// and written after each change. Store names are letters, digits, '.', '_' and '-'.
import { invoke } from './index';

export type StoreState = Record<string, unknown>;
export interface SaveStrategy {
  strategy: 'immediate' | 'debounce' | 'throttle';
  /** Milliseconds. */
  interval: number;
}

export function load(id: string): Promise<StoreState> {
  return invoke<StoreState>('plugin:store|load', { id });
}
export function getStoreState(id: string): Promise<StoreState> {
  return invoke<StoreState>('plugin:store|get_store_state', { id });
}
/** Sets the given top-level keys (the others stay) and saves. */
export function patch(id: string, state: StoreState): Promise<void> {
  return invoke('plugin:store|patch', { id, state });
}
export function save(id: string): Promise<void> {
  return invoke('plugin:store|save', { id });
}
export function saveNow(id: string): Promise<void> {
  return invoke('plugin:store|save_now', { id });
}
export function saveSome(ids: string[]): Promise<void> {
  return invoke('plugin:store|save_some', { ids });
}
export function saveSomeNow(ids: string[]): Promise<void> {
  return invoke('plugin:store|save_some_now', { ids });
}
export function saveAll(): Promise<void> {
  return invoke('plugin:store|save_all');
}
export function saveAllNow(): Promise<void> {
  return invoke('plugin:store|save_all_now');
}
/** Saves, then forgets the store until its next use. */
export function unload(id: string): Promise<void> {
  return invoke('plugin:store|unload', { id });
}
/** Forgets the store and deletes its file. */
export function destroy(id: string): Promise<void> {
  return invoke('plugin:store|destroy', { id });
}
export function getStoreIds(): Promise<string[]> {
  return invoke<string[]>('plugin:store|get_store_ids');
}
export function getStorePath(id: string): Promise<string> {
  return invoke<string>('plugin:store|get_store_path', { id });
}
export function getStoreCollectionPath(): Promise<string> {
  return invoke<string>('plugin:store|get_store_collection_path');
}
/** An absolute folder within the file scope; the loaded stores are written there at once. */
export function setStoreCollectionPath(path: string): Promise<void> {
  return invoke('plugin:store|set_store_collection_path', { path });
}
export function setStoreOptions(id: string, options: Record<string, unknown>): Promise<void> {
  return invoke('plugin:store|set_store_options', { id, options });
}
export function allowSave(ids: string[]): Promise<void> {
  return invoke('plugin:store|allow_save', { ids });
}
export function denySave(ids: string[]): Promise<void> {
  return invoke('plugin:store|deny_save', { ids });
}
export function allowSync(ids: string[]): Promise<void> {
  return invoke('plugin:store|allow_sync', { ids });
}
export function denySync(ids: string[]): Promise<void> {
  return invoke('plugin:store|deny_sync', { ids });
}
export function setAutosave(interval: number): Promise<void> {
  return invoke('plugin:store|set_autosave', { interval });
}
export function clearAutosave(): Promise<void> {
  return invoke('plugin:store|clear_autosave');
}
export function getDefaultSaveStrategy(): Promise<SaveStrategy> {
  return invoke<SaveStrategy>('plugin:store|get_default_save_strategy');
}
export function getSaveStrategy(id: string): Promise<SaveStrategy> {
  return invoke<SaveStrategy>('plugin:store|get_save_strategy', { id });
}
export function setSaveStrategy(id: string, strategy: SaveStrategy): Promise<void> {
  return invoke('plugin:store|set_save_strategy', { id, strategy });
}
