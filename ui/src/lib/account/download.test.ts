import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('svelte-sonner', () => ({ toast: { error: vi.fn(), success: vi.fn() } }));

import { toast } from 'svelte-sonner';
import {
  attachDownloadPage,
  downloadState,
  formatEta,
  startModelDownload,
} from './download.svelte';
import { captureConsole } from './testing/console';
import { installFakeModels, ROOT, type FakeArchive, type FakeModels } from './testing/fakeModels';

describe('formatEta', () => {
  it.each([
    [0, '0s'],
    [42.4, '42s'],
    [42.5, '43s'],
    [59.6, '60s'],
    [60, '1m 0s'],
    [119.6, '2m 0s'],
    [125, '2m 5s'],
    [187, '3m 7s'],
    [7200, '120m 0s'],
    [Infinity, '—'],
    [NaN, '—'],
  ])('%d s reads %s', (s, text) => expect(formatEta(s)).toBe(text));
});

const SPEECH: FakeArchive = {
  files: { 'encoder-model.onnx': 'E'.repeat(2500), 'decoder_joint-model.onnx': 'D'.repeat(900), 'vocab.txt': 'a\nb\n' },
};
const LANGUAGE: FakeArchive = { files: { 'config.json': '{"llm_model":"model.onnx"}', 'model.onnx': 'M'.repeat(1800), 'tokenizer.json': '{}' } };

describe('the model download run', () => {
  let native: FakeModels;
  let percents: number[];

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2025-03-05T09:00:00Z'));
    percents = [];
    native = installFakeModels({
      before: () => vi.setSystemTime(Date.now() + 1000),
      after: () => percents.push(downloadState.downloadPercent),
    });
    native.bucket.set('parakeet.zip', { archive: SPEECH });
    native.bucket.set('qwen.zip', { archive: LANGUAGE });
    captureConsole();
    vi.mocked(toast.error).mockClear();
    vi.mocked(toast.success).mockClear();
    attachDownloadPage();
  });

  afterEach(() => {
    native.uninstall();
    vi.useRealTimers();
  });

  const installed = () => ({ parakeet: native.tree('models/parakeet'), qwen: native.tree('models/qwen') });
  const leftovers = () => [...native.files.keys(), ...native.dirs].filter((p) => p.includes('.partial'));

  it('downloads, unpacks and deletes both archives, byte for byte, and ends done', async () => {
    await startModelDownload();
    expect(native.heads).toEqual(['HEAD https://models.bucket.test/v1/parakeet.zip', 'HEAD https://models.bucket.test/v1/qwen.zip']);
    expect(installed()).toEqual({ parakeet: SPEECH.files, qwen: LANGUAGE.files });
    expect(native.files.has(`${ROOT}/models/parakeet.zip`)).toBe(false);
    expect(native.files.has(`${ROOT}/models/qwen.zip`)).toBe(false);
    expect(leftovers()).toEqual([]);
    expect(percents.at(-1)).toBe(100);
    expect(percents).toEqual([...percents].sort((a, b) => a - b));
    expect(downloadState).toMatchObject({ isDownloading: false, downloadsDone: true, downloadPercent: 100 });
    expect(toast.success).toHaveBeenCalledWith('All downloads completed!');
    expect(toast.error).not.toHaveBeenCalled();
  });

  it('estimates the time left from the average rate since the first download began', async () => {
    const etas: string[] = [];
    native.uninstall();
    native = installFakeModels({
      before: () => vi.setSystemTime(Date.now() + 1000),
      after: () => etas.push(downloadState.etaText),
    });
    native.bucket.set('parakeet.zip', { archive: { files: { a: 'x'.repeat(3000) } } });
    native.bucket.set('qwen.zip', { archive: { files: { b: 'y'.repeat(2000) } } });
    await startModelDownload();
    // Each 1000-byte chunk takes a second: the estimate is the bytes still to come, in seconds.
    const sizes = [JSON.stringify({ files: { a: 'x'.repeat(3000) } }).length, JSON.stringify({ files: { b: 'y'.repeat(2000) } }).length];
    const total = sizes[0] + sizes[1];
    expect(etas[0]).toBe(formatEta((total - 1000) / 1000));
    expect(etas.at(-1)).toBe('0s');
  });

  it('keeps a damaged archive out of its folder, tells the user, goes on, and offers a retry', async () => {
    native.dirs.add(`${ROOT}/models/parakeet`);
    native.files.set(`${ROOT}/models/parakeet/vocab.txt`, 'from an earlier install');
    native.bucket.set('parakeet.zip', { archive: { ...SPEECH, damagedAt: 1 } });
    await startModelDownload();

    expect(toast.error).toHaveBeenCalledWith('Failed to unzip parakeet.zip: Failed to write file: invalid checksum');
    expect(installed()).toEqual({ parakeet: { 'vocab.txt': 'from an earlier install' }, qwen: LANGUAGE.files });
    expect(native.files.has(`${ROOT}/models/parakeet.zip`)).toBe(true);
    expect(native.files.has(`${ROOT}/models/qwen.zip`)).toBe(false);
    expect(leftovers()).toEqual([]);
    expect(toast.success).not.toHaveBeenCalled();
    expect(downloadState).toMatchObject({ isDownloading: false, downloadsDone: false, downloadStatus: 'Downloading...' });

    native.bucket.set('parakeet.zip', { archive: SPEECH });
    await startModelDownload();
    expect(installed()).toEqual({ parakeet: SPEECH.files, qwen: LANGUAGE.files });
    expect(downloadState.downloadsDone).toBe(true);
  });

  it('replaces an earlier install whole, leaving no stale file', async () => {
    native.dirs.add(`${ROOT}/models/qwen`);
    native.files.set(`${ROOT}/models/qwen/stale.bin`, 'old');
    await startModelDownload();
    expect(installed().qwen).toEqual(LANGUAGE.files);
  });

  it.each([
    ['a missing archive', { archive: undefined }, 'request failed with status code 404: Not Found'],
    ['a body cut short', { archive: LANGUAGE, truncateAt: 1000 }, 'error decoding response body: connection reset'],
  ])('stops the run at %s and brings the button back', async (_name, qwen, text) => {
    native.bucket.set('qwen.zip', qwen);
    await startModelDownload();
    expect(installed()).toEqual({ parakeet: SPEECH.files, qwen: {} });
    expect(native.files.has(`${ROOT}/models/qwen.zip`)).toBe(false);
    expect(toast.error).toHaveBeenCalledWith(`Download failed: ${text}`);
    expect(toast.success).not.toHaveBeenCalled();
    expect(downloadState).toMatchObject({ isDownloading: false, downloadsDone: false, downloadStatus: 'Downloading...' });
  });

  it('runs once at a time; a page shown meanwhile shows that run', async () => {
    const first = startModelDownload();
    const second = startModelDownload();
    expect(downloadState.isDownloading).toBe(true);
    attachDownloadPage();
    expect(downloadState.isDownloading).toBe(true);
    await Promise.all([first, second]);
    expect(native.heads).toHaveLength(2);
    expect(downloadState.downloadsDone).toBe(true);
    attachDownloadPage();
    expect(downloadState).toMatchObject({ downloadsDone: false, downloadPercent: 0, etaText: '—' });
  });

  it.each([
    { name: 'no size announced', parakeet: { announced: null }, qwen: { announced: null }, indeterminate: true, last: 0, done: true },
    { name: 'one archive without a size', parakeet: { announced: null }, qwen: {}, indeterminate: true, last: 0, done: true },
    { name: 'a size smaller than the archive', parakeet: { announced: 10 }, qwen: { announced: 10 }, indeterminate: false, last: 100, done: true },
    // The 404's error page announces its own length: that is no archive size.
    { name: 'a HEAD answered 404', parakeet: {}, qwen: { archive: undefined, announced: 9 }, indeterminate: true, last: 0, done: false },
  ])('with $name the bar is indeterminate or clamped', async ({ parakeet, qwen, indeterminate, last, done }) => {
    const seen: [boolean, string][] = [];
    native.uninstall();
    native = installFakeModels({ after: () => seen.push([downloadState.indeterminate, downloadState.etaText]) });
    native.bucket.set('parakeet.zip', { archive: SPEECH, ...parakeet });
    native.bucket.set('qwen.zip', { archive: LANGUAGE, ...qwen });
    await startModelDownload();
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.every(([i]) => i === indeterminate)).toBe(true);
    if (indeterminate) expect(seen.every(([, eta]) => eta === '—')).toBe(true);
    expect(downloadState.downloadPercent).toBe(last);
    expect(downloadState.downloadsDone).toBe(done);
    expect(installed().parakeet).toEqual(SPEECH.files);
  });
});
