// Open flags of the signed-in frame's dialog and panels. They live for the whole page load,
// outlive any one frame, and are written directly by whoever opens or closes.
export const settingsDialogOpen = $state({ value: false });
export const workspacePanelOpen = $state({ value: false });
export const notificationsPanelOpen = $state({ value: false });
