// Page wrapper of the opener service ("plugin:opener|..."): addresses go to the system's
// default handler; the capability scope decides which schemes are allowed.
import { invoke } from './index';

export async function openUrl(url: string, openWith?: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url, with: openWith });
}
