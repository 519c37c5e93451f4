// The words a person reads for each way opening the microphone fails.
import { describe, expect, it } from 'vitest';
import { MIC_FAILED_PREFIX, MICROPHONE_BUSY, MICROPHONE_REFUSED, micFailureText, NO_MICROPHONE } from './micErrors';

class OverconstrainedError extends Error {
  name = 'OverconstrainedError';
  constraint = '';
}

describe('micFailureText', () => {
  it.each([
    ['no device at all (WebKit: "Invalid constraint")', new OverconstrainedError('Invalid constraint'), NO_MICROPHONE],
    ['no device found', new DOMException('Requested device not found', 'NotFoundError'), NO_MICROPHONE],
    ['a device held by another program', new DOMException('Could not start audio source', 'NotReadableError'), MICROPHONE_BUSY],
    ['a device that failed to start', new DOMException('Starting audio failed', 'AbortError'), MICROPHONE_BUSY],
    ['a refusal', new DOMException('Permission denied', 'NotAllowedError'), MICROPHONE_REFUSED],
    ['an insecure page', new DOMException('Not allowed', 'SecurityError'), MICROPHONE_REFUSED],
    ['an unknown kind keeps its own text', new DOMException('Something odd', 'UnknownError'), MIC_FAILED_PREFIX + 'Something odd'],
    ['a plain string', 'gone', MIC_FAILED_PREFIX + 'gone'],
    ['an inherited name is no kind', Object.create({ name: 'toString' }), MIC_FAILED_PREFIX + '[object Object]'],
  ])('%s', (_, error, said) => {
    const text = micFailureText(error);
    expect(text).toBe(said);
    expect(text).not.toContain('Invalid constraint');
  });
});
