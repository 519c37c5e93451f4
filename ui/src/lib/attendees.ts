/**
 * The meeting's attendee list, when the note was made from a calendar meeting whose record
 * lists attendees (an empty list counts); null otherwise, also for unreadable JSON.
 */
export function noteAttendees(jsonData: string | null | undefined): unknown[] | null {
  if (!jsonData) return null;
  try {
    const attendees = JSON.parse(jsonData)?.eventData?.attendees;
    return Array.isArray(attendees) ? attendees : null;
  } catch {
    return null;
  }
}
