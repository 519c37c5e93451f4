// Page wrapper of the deep-link service ("plugin:deep-link|...").
import { invoke } from './index';

/** The links the application was last handed (at launch or by a second launch), or null. */
export async function getCurrent(): Promise<string[] | null> {
  const urls = await invoke<string[] | null>('plugin:deep-link|get_current');
  return Array.isArray(urls) ? urls : null;
}
