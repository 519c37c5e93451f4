// Page wrapper of the autostart service ("plugin:autostart|..."): start at the user's login.
import { invoke } from './index';

export function isEnabled(): Promise<boolean> {
  return invoke<boolean>('plugin:autostart|is_enabled');
}
export function enable(): Promise<void> {
  return invoke('plugin:autostart|enable');
}
export function disable(): Promise<void> {
  return invoke('plugin:autostart|disable');
}
