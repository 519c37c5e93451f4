// The sign-in callback's flow, apart from its page: exchange the code, show success for two
// seconds, then send the user on. A page that goes away cancels what is still pending.
import { permsStore } from './perms.svelte';
import { errorSummary } from './redact';
import { userStore } from './session.svelte';

export const SUCCESS_VIEW_MS = 2000;
export const MISSING_CODE_TOAST = 'Error during authentication! Retry again.';

export interface CallbackContext {
  navigate(path: string): void;
  modelsExist(): Promise<boolean>;
  /** Shows the success view. */
  succeeded(): void;
  /** False once the page has gone: nothing more may happen. */
  alive(): boolean;
}

function wait(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Where a signed-in user goes next: the model check always runs first. */
export async function handleRedirect(ctx: CallbackContext): Promise<void> {
  console.log('Deciding where to go after sign-in');
  const models = await ctx.modelsExist();
  console.log('Models exist:', models, 'audio permission:', permsStore.audioPermsEnabled, 'microphone permission:', permsStore.micPermsEnabled);
  if (!ctx.alive()) return;
  if (!permsStore.audioPermsEnabled || !permsStore.micPermsEnabled) {
    console.log('→ Redirecting to permission page');
    ctx.navigate('/auth/permission');
  } else if (!models) {
    console.log('→ Redirecting to download page');
    ctx.navigate('/auth/download');
  } else if (userStore.user) {
    console.log('→ Redirecting to dashboard');
    ctx.navigate('/private/dashboard');
  } else {
    console.log('→ Redirecting to auth');
    ctx.navigate('/auth');
  }
}

export async function initiateCallback(code: string, ctx: CallbackContext): Promise<void> {
  console.log('Starting the code exchange');
  try {
    const ok = await userStore.handleCallback(code);
    console.log('Code exchange result:', ok);
    if (!ctx.alive()) return;
    if (!ok) {
      console.log('✗ Callback failed, redirecting to auth');
      ctx.navigate('/auth');
      return;
    }
    console.log('✓ Callback successful, showing success screen');
    ctx.succeeded();
    await wait(SUCCESS_VIEW_MS);
    if (!ctx.alive()) return;
    await handleRedirect(ctx);
  } catch (e) {
    console.error('✗ Error in initiateCallback:', errorSummary(e, [code]));
    if (ctx.alive()) ctx.navigate('/auth');
  }
}

export type GuardOutcome = 'exchange' | 'missing-code' | 'signed-in' | 'skip';

/**
 * The callback guard. The first look decides: a code and nobody signed in starts the
 * exchange; no code, or a user already signed in, leaves at once instead of waiting forever.
 * Later looks (the user appearing after the exchange) start nothing.
 */
export function callbackGuard(code: string | null, signedIn: boolean, firstLook: boolean): GuardOutcome {
  console.log('Callback guard:', { hasCode: !!code, hasUser: signedIn });
  if (code && !signedIn && firstLook) {
    console.log('→ Calling initiateCallback()');
    return 'exchange';
  }
  console.log('✗ Skipping initiateCallback - code or user missing/exists');
  if (!firstLook) return 'skip';
  return signedIn ? 'signed-in' : 'missing-code';
}
