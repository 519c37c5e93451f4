// Page wrapper of the download service ("plugin:upload|download"): the native side streams the
// answer's body into the file and reports each written chunk on a channel.
import { Channel, invoke } from './index';

export interface ProgressPayload {
  /** Bytes of this chunk alone. */
  progress: number;
  progressTotal: number;
  /** The answer's content length; 0 when it gave none. */
  total: number;
  transferSpeed: number;
}

export async function download(
  url: string,
  filePath: string,
  onProgress?: (payload: ProgressPayload) => void,
  headers: Record<string, string> = {},
): Promise<void> {
  const id = crypto.getRandomValues(new Uint32Array(1))[0];
  const channel = new Channel<ProgressPayload>();
  if (onProgress) channel.onmessage = onProgress;
  try {
    await invoke('plugin:upload|download', { id, url, filePath, headers, onProgress: channel });
  } finally {
    channel.close();
  }
}
