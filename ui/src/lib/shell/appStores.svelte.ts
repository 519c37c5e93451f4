// Open flags of the signed-in frame's dialog and panels. They live for the whole page load,
// outlive any one frame, and are written directly by whoever opens or closes.
export const settingsDialogOpen = $state({ value: false });
export const workspacePanelOpen = $state({ value: false });
export const notificationsPanelOpen = $state({ value: false });
// How far above the window's bottom edge the toasts stand beyond their usual 24 px: a page
// with a bar of controls there (the note page's Stop Recording) keeps them clear of it.
export const toastLift = $state({ px: 0 });
