// Hub announcements: loading, reading, the list dialog and the popup.
import { errorText } from "../native/bridge";
import type { Announcement } from "../native/types";
import type { Announcements } from "./state";
import type { PageStore } from "./store";

function patch(page: PageStore, change: (a: Announcements) => Partial<Announcements>): void {
  page.set((s) => ({ announcements: { ...s.announcements, ...change(s.announcements) } }));
}

export function isUnread(announcement: Announcement): boolean {
  return !announcement.readAt;
}

export async function loadAnnouncements(page: PageStore): Promise<void> {
  try {
    const list = await page.api.listAnnouncements();
    patch(page, () => ({ list, error: "" }));
  } catch (error) {
    patch(page, () => ({ error: `暂时读不到公告：${errorText(error)}` }));
  } finally {
    patch(page, () => ({ loaded: true }));
  }
}

// Read on the page at once; the hub hears of it in the background, and a failure there is
// corrected by the next load.
export function markRead(page: PageStore, announcement: Announcement): void {
  if (!isUnread(announcement)) return;
  const readAt = new Date(page.now()).toISOString();
  patch(page, (a) => ({
    list: a.list.map((item) => (item.id === announcement.id ? { ...item, readAt } : item)),
  }));
  page.api.markAnnouncementRead(announcement.id).catch(() => {});
}

export function markAllRead(page: PageStore): void {
  for (const announcement of page.getState().announcements.list) markRead(page, announcement);
}

export function openAnnouncements(page: PageStore): void {
  patch(page, () => ({ dialogOpen: true }));
  if (page.getState().overview.hubSessionAvailable) void loadAnnouncements(page);
}

export function closeAnnouncements(page: PageStore): void {
  patch(page, () => ({ dialogOpen: false }));
}

export function toggleAnnouncement(page: PageStore, announcement: Announcement): void {
  patch(page, (a) => ({ expanded: a.expanded === announcement.id ? null : announcement.id }));
  markRead(page, announcement);
}

export function dismissPopup(page: PageStore, announcement: Announcement): void {
  patch(page, (a) => ({ dismissed: [...a.dismissed, announcement.id] }));
  markRead(page, announcement);
}

// Only web links leave the page, and only through the native side, which checks them again.
export function openAnnouncementLink(page: PageStore, href: string): void {
  if (!/^https?:\/\//i.test(href)) return;
  page.api.openAnnouncementLink(href).catch((error) => page.set({ error: errorText(error) }));
}
