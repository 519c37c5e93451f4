// Page wrapper of the image service ("plugin:image|...").
import { invoke } from './index';

/** Reads an image file; answers the resource id of the image. */
export function imageFromPath(path: string): Promise<number> {
  return invoke<number>('plugin:image|from_path', { path });
}
