// Page wrapper of the notification service ("plugin:notification|...").
import { Channel, invoke } from './index';

export type PermissionState = 'granted' | 'denied' | 'default';

/** The web view's own decision when it has one, else the native side's answer. */
export async function isPermissionGranted(): Promise<boolean> {
  const known = typeof Notification === 'undefined' ? 'default' : Notification.permission;
  if (known !== 'default') return known === 'granted';
  return (await invoke<boolean | null>('plugin:notification|is_permission_granted')) === true;
}

export function requestPermission(): Promise<PermissionState> {
  return invoke<PermissionState>('plugin:notification|request_permission');
}

export interface NotificationOptions {
  title: string;
  body?: string;
  icon?: string;
}

/**
 * Shows a desktop notification; resolves when the native side has shown it. With `onClick`
 * the notification gets a default action, and a click on it calls `onClick` in this page. The
 * channel gets one message, a click ({action: "default"}) or the end of waiting for one
 * (closed, expired, never shown), and is dropped then.
 */
export async function sendNotification(options: NotificationOptions, onClick?: () => void): Promise<void> {
  if (!onClick) return void (await invoke('plugin:notification|notify', { options }));
  const channel: Channel<{ action?: string }> = new Channel((message) => {
    channel.close();
    if (message?.action === 'default') onClick();
  });
  try {
    await invoke('plugin:notification|notify', { options, onClick: channel });
  } catch (e) {
    channel.close();
    throw e;
  }
}
