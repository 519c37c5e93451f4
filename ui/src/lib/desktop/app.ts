// Page wrapper of the application service ("plugin:app|...").
import { invoke } from './index';

/** The configured application version ("2.0.3"). */
export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}
