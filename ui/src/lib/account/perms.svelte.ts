// Capture rights on systems that ask for them: two flags for the route decisions and the
// native requests behind the permission page. This build's native side offers neither command
// (it takes the Windows branch), so on Linux only userStore.init writes the flags.
import { toast } from 'svelte-sonner';
import { invoke } from '$lib/desktop';

export const permsStore = $state({ audioPermsEnabled: false, micPermsEnabled: false });

export const MIC_SERVICE = 'kTCCServiceMicrophone';
export const AUDIO_SERVICE = 'kTCCServiceAudioCapture';

export const MIC_DENIED_TOAST =
  'Microphone Permission Was not granted. Please open system Settings > Privacy & Security > Microphone & allow Harkwell to access microphone.';
export const AUDIO_DENIED_TOAST =
  "Audio Permission Was not granted. Please open system Settings > Privacy & Security > 'Screen & System Audio Recording' & allow Harkwell to access audio.";

export type PermAnswer = 'granted' | 'denied';

async function request(service: string, deniedText: string): Promise<PermAnswer> {
  try {
    await invoke('request_perm', { service });
    return 'granted';
  } catch (e) {
    toast.error(deniedText, { duration: 5000, class: 'my-toast' });
    console.error('Permission denied:', e);
    return 'denied';
  }
}

export function requestMicPerm(): Promise<PermAnswer> {
  return request(MIC_SERVICE, MIC_DENIED_TOAST);
}

export function requestAudioCapturePerm(): Promise<PermAnswer> {
  return request(AUDIO_SERVICE, AUDIO_DENIED_TOAST);
}

async function check(service: string, set: (granted: boolean) => void): Promise<void> {
  try {
    const answer = await invoke<unknown>('check_perm', { service });
    console.log('Permission check result:', answer);
    set(answer === 'Authorized');
  } catch (e) {
    console.error('Permission check failed:', e);
  }
}

export async function checkPerms(): Promise<void> {
  await check(MIC_SERVICE, (g) => (permsStore.micPermsEnabled = g));
  await check(AUDIO_SERVICE, (g) => (permsStore.audioPermsEnabled = g));
}
