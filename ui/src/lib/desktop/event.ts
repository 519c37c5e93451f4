// Page wrapper of the event service: listen to a named event sent to any window. The
// returned function detaches the handler at once.
import { listen as bridgeListen, type DesktopEvent, type UnlistenFn } from './index';

export type { DesktopEvent, UnlistenFn };

export function listen<T>(event: string, handler: (e: DesktopEvent<T>) => void): Promise<UnlistenFn> {
  return bridgeListen<T>(event, handler);
}
