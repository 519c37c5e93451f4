// Public settings as the native side would hand them to the page; all on 127.0.0.1 addresses
// that the fake fetch answers.
export const TEST_SETTINGS = {
  auth_url: 'http://127.0.0.1:9/auth-project',
  auth_public_key: 'public-anon-key',
  sign_in_redirect_url: 'http://127.0.0.1:9/auth-success',
  terms_url: 'http://127.0.0.1:9/terms-of-use',
  privacy_url: 'http://127.0.0.1:9/privacy-policy',
  calendar_token_url: 'http://127.0.0.1:9/token',
  calendar_events_url: 'http://127.0.0.1:9/calendar/v3/calendars/primary/events',
  google_client_id: 'client-id-1',
  google_client_secret: 'client-secret-of-35-characters-long',
  meeting_link_hosts: ['meet.google.com', 'zoom.us', 'teams.microsoft.com', 'webex.com', 'gotomeeting.com'],
  model_bucket_url: 'http://127.0.0.1:9/bucket',
};
