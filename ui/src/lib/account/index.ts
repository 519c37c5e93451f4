// The account module: sign-in, provider tokens, calendar polling, reminders, capture rights.
export { userStore, openUrl, authClient, type User } from './session.svelte';
export { refreshAccessToken, storeProviderTokens, STORAGE_KEYS, OAUTH_SCOPES } from './tokens';
export { startCalendarPolling, stopCalendarPolling } from './calendar';
export type { CalendarEvent } from './calendarEvent';
export { handleNotificationClick, clearReminderTimers, scheduleReminders } from './reminders';
export { permsStore, checkPerms, requestMicPerm, requestAudioCapturePerm } from './perms.svelte';
