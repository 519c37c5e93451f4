import { describe, expect, it } from 'vitest';
import { cn } from './utils';

describe('cn: the caller of a kit component wins on the same property', () => {
  it.each([
    ['rounded-full', 'rounded-mt', 'rounded-mt'],
    ['rounded-mt', 'rounded-lg', 'rounded-lg'],
    ['bg-primary hover:bg-primary/90', 'hover:bg-background', 'bg-primary hover:bg-background'],
    ['text-foreground', 'text-accent', 'text-accent'],
    ['h-9 px-4', 'h-[42px] px-3', 'h-[42px] px-3'],
    ['w-(--sidebar-width) bg-sidebar', 'w-20', 'bg-sidebar w-20'],
    ['border-transparent', 'border-sidebar-border', 'border-sidebar-border'],
  ])('%s + %s', (kit, caller, merged) => {
    expect(cn(kit, caller)).toBe(merged);
  });

  it('keeps classes that set different properties', () => {
    expect(cn('rounded-mt text-icon', 'bg-avatar', false, undefined)).toBe('rounded-mt text-icon bg-avatar');
  });
});
