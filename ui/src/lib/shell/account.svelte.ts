// What the shell uses of the account, calendar and setup code, in one place.
export {
  checkPerms,
  handleNotificationClick,
  permsStore,
  refreshAccessToken,
  startCalendarPolling,
  userStore,
  type User,
} from '$lib/account';
