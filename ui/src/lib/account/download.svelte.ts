// The first-use download of the two model archives: sizes from HEAD answers, each archive
// streamed into models/ by the native download service, unpacked into a staging folder that is
// renamed into place only when the whole archive came out, then deleted. The run belongs to
// the module, not the page: leaving the page does not stop it and a second visit shows it.
import { toast } from 'svelte-sonner';
import { invoke } from '$lib/desktop';
import { remove, rename } from '$lib/desktop/fs';
import { fetch as httpFetch } from '$lib/desktop/http';
import { BaseDirectory, appLocalDataDir, join } from '$lib/desktop/path';
import { download } from '$lib/desktop/upload';
import { accountSettings } from './settings';

export interface ModelArchive {
  name: string;
  folder: string;
  url: string;
}

export interface UnzipResult {
  success: boolean;
  message: string;
  files_extracted: number;
}

export const NO_ESTIMATE = '—';
export const DOWNLOADING = 'Downloading...';
export const UNZIPPING = 'Unzipping...';
export const ALL_DONE_TOAST = 'All downloads completed!';

export function modelArchives(): ModelArchive[] {
  const base = accountSettings().modelBucketUrl;
  return [
    { name: 'parakeet.zip', folder: 'parakeet', url: `${base}/parakeet.zip` },
    { name: 'qwen.zip', folder: 'qwen', url: `${base}/qwen.zip` },
  ];
}

/** "42s" below a minute, else "3m 7s"; the form follows the unrounded value. */
export function formatEta(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return NO_ESTIMATE;
  if (seconds < 60) return `${Math.round(seconds)}s`;
  let minutes = Math.floor(seconds / 60);
  let rest = Math.round(seconds - minutes * 60);
  if (rest === 60) {
    minutes += 1;
    rest = 0;
  }
  return `${minutes}m ${rest}s`;
}

export const downloadState = $state({
  downloadPercent: 0,
  /** No total was announced: the bar shows activity instead of a share. */
  indeterminate: false,
  etaText: NO_ESTIMATE,
  isDownloading: false,
  downloadsDone: false,
  downloadStatus: DOWNLOADING,
});

/** A fresh page starts idle unless a run is under way, which it then shows. */
export function attachDownloadPage(): void {
  if (downloadState.isDownloading) return;
  Object.assign(downloadState, {
    downloadPercent: 0,
    indeterminate: false,
    etaText: NO_ESTIMATE,
    downloadsDone: false,
    downloadStatus: DOWNLOADING,
  });
}

async function modelsFolder(): Promise<string> {
  return join(await appLocalDataDir(), 'models');
}

const stagingName = (archive: ModelArchive) => `.${archive.folder}.partial`;

/** Unpacks the archive into its staging folder; the answer of the native command. */
export async function unzipModel(archive: ModelArchive): Promise<UnzipResult> {
  downloadState.downloadStatus = UNZIPPING;
  const folder = await modelsFolder();
  const result = await invoke<UnzipResult>('unzip', {
    filename: await join(folder, archive.name),
    folder: await join(folder, stagingName(archive)),
  });
  console.log(result);
  return result;
}

async function removeIfPresent(relative: string): Promise<void> {
  try {
    await remove(relative, { baseDir: BaseDirectory.AppLocalData, recursive: true });
  } catch {
    // Absent already: nothing to clear.
  }
}

/** Unpacks into staging and swaps the staging folder in; throws the failure text. */
async function install(archive: ModelArchive): Promise<void> {
  const staging = `models/${stagingName(archive)}`;
  const target = `models/${archive.folder}`;
  await removeIfPresent(staging);
  let result: UnzipResult;
  try {
    result = await unzipModel(archive);
  } catch (e) {
    await removeIfPresent(staging);
    throw e;
  }
  if (!result?.success) {
    await removeIfPresent(staging);
    throw result?.message ?? 'the archive could not be unpacked';
  }
  await removeIfPresent(target);
  await rename(staging, target, {
    oldPathBaseDir: BaseDirectory.AppLocalData,
    newPathBaseDir: BaseDirectory.AppLocalData,
  });
}

function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

function showProgress(received: number, total: number, startedAt: number): void {
  if (total <= 0) {
    downloadState.indeterminate = true;
    downloadState.etaText = NO_ESTIMATE;
    return;
  }
  downloadState.indeterminate = false;
  downloadState.downloadPercent = Math.min(100, Math.max(0, Math.floor((received / total) * 100)));
  const elapsed = (Date.now() - startedAt) / 1000;
  const rate = elapsed > 0 ? received / elapsed : 0;
  if (rate > 0) downloadState.etaText = formatEta(Math.max(0, total - received) / rate);
}

/** One run over both archives; a call while a run is going does nothing. */
export async function startModelDownload(): Promise<void> {
  if (downloadState.isDownloading) return;
  Object.assign(downloadState, {
    isDownloading: true,
    downloadPercent: 0,
    indeterminate: false,
    etaText: NO_ESTIMATE,
    downloadStatus: DOWNLOADING,
  });
  try {
    const archives = modelArchives();
    const folder = await modelsFolder();
    // A share is shown only when every archive announced its size in a successful answer: the
    // length of an error page is not the archive's, and a share of part of the bytes would
    // reach 100% while an archive is still coming. Otherwise the bar shows activity.
    let total = 0;
    let received = 0;
    let sized = true;
    for (const archive of archives) {
      const head = await httpFetch(archive.url, { method: 'HEAD' });
      const length = head.ok ? Number(head.headers.get('content-length')) : NaN;
      if (Number.isFinite(length) && length > 0) total += length;
      else sized = false;
    }
    if (!sized) total = 0;
    const startedAt = Date.now();
    let failures = 0;
    for (const archive of archives) {
      const destination = await join(folder, archive.name);
      downloadState.downloadStatus = DOWNLOADING;
      await download(archive.url, destination, ({ progress }) => {
        received += Number(progress) || 0;
        showProgress(received, total, startedAt);
      });
      try {
        await install(archive);
      } catch (e) {
        failures++;
        toast.error(`Failed to unzip ${archive.name}: ${failureText(e)}`);
        continue;
      }
      console.log(`${archive.name} unzipped successfully.`);
      await remove(`models/${archive.name}`, { baseDir: BaseDirectory.AppLocalData });
    }
    downloadState.isDownloading = false;
    downloadState.downloadStatus = DOWNLOADING;
    // Done only when both models are in place; otherwise the button comes back for a retry.
    if (failures === 0) {
      toast.success(ALL_DONE_TOAST);
      downloadState.downloadsDone = true;
    }
  } catch (e) {
    console.error('Model download failed:', e);
    toast.error(`Download failed: ${failureText(e)}`);
    downloadState.isDownloading = false;
    downloadState.downloadStatus = DOWNLOADING;
  }
}
