// The bell, the announcements dialog, the popup and the rendered bodies.
import { useMemo, type MouseEvent } from "react";
import { languageTag, useLanguage } from "../i18n";
import {
  closeAnnouncements,
  dismissPopup,
  isUnread,
  markAllRead,
  openAnnouncementLink,
  openAnnouncements,
  toggleAnnouncement,
} from "../page/announcements";
import { announcementDate, unreadCount } from "../page/derived";
import { renderAnnouncementBody } from "../page/markdown";
import type { Announcement } from "../native/types";
import { usePage, usePageState } from "./hooks";
import { BellIcon, Modal } from "./parts";

export function Bell() {
  const page = usePage();
  const state = usePageState();
  const { t } = useLanguage();
  const unread = unreadCount(state.announcements.list);
  const label = unread > 0 ? t("公告，{count} 条未读", { count: unread }) : t("公告");
  return (
    <button
      type="button"
      className={unread > 0 ? "bell-button unread" : "bell-button"}
      aria-label={label}
      title={label}
      onClick={() => openAnnouncements(page)}
    >
      <BellIcon />
      {unread > 0 ? <span className="bell-dot" /> : null}
    </button>
  );
}

// Hub Markdown, sanitised. A click on a link never follows it: web links go to the native
// opener, anything else does nothing; forms cannot submit.
function AnnouncementBody({ content }: { content: string }) {
  const page = usePage();
  const { t } = useLanguage();
  const imageText = t("查看图片");
  const html = useMemo(() => renderAnnouncementBody(content, imageText), [content, imageText]);
  const onLink = (event: MouseEvent<HTMLDivElement>) => {
    const target = event.target as Element | null;
    const link = target?.closest?.("a");
    if (!link || !event.currentTarget.contains(link)) return;
    event.preventDefault();
    if (event.type === "click") openAnnouncementLink(page, link.getAttribute("href") ?? "");
  };
  return (
    <div
      className="announcement-body"
      dangerouslySetInnerHTML={{ __html: html }}
      onClick={onLink}
      onAuxClick={onLink}
      onSubmit={(event) => event.preventDefault()}
    />
  );
}

function AnnouncementItem({ announcement, expanded }: { announcement: Announcement; expanded: boolean }) {
  const page = usePage();
  const { lang, t } = useLanguage();
  const unread = isUnread(announcement);
  return (
    <article className={unread ? "announcement unread" : "announcement"}>
      <button
        type="button"
        className="announcement-head"
        aria-expanded={expanded}
        onClick={() => toggleAnnouncement(page, announcement)}
      >
        <i aria-label={unread ? t("未读") : undefined} />
        <strong>{announcement.title}</strong>
        <small>{announcementDate(announcement.createdAt, languageTag(lang))}</small>
      </button>
      {expanded ? <AnnouncementBody content={announcement.content} /> : null}
    </article>
  );
}

export function AnnouncementsDialog() {
  const page = usePage();
  const state = usePageState();
  const { t, translateMessage } = useLanguage();
  const a = state.announcements;
  if (!a.dialogOpen) return null;
  const unread = unreadCount(a.list);
  return (
    <Modal className="announcements-modal" label={t("公告")} onBackdrop={() => closeAnnouncements(page)}>
      <div className="announcements-head">
        <h2>{t("公告")}</h2>
        {unread > 0 ? <small>{t("{count} 条未读", { count: unread })}</small> : null}
        {unread > 0 ? (
          <button type="button" onClick={() => markAllRead(page)}>
            {t("全部已读")}
          </button>
        ) : null}
        <button
          type="button"
          className="icon-button"
          aria-label={t("关闭")}
          title={t("关闭")}
          onClick={() => closeAnnouncements(page)}
        >
          ✕
        </button>
      </div>
      {a.error ? <div className="notice error">{translateMessage(a.error)}</div> : null}
      {!a.loaded ? (
        <div className="announcement-empty">{t("正在读取公告…")}</div>
      ) : a.list.length === 0 ? (
        <div className="announcement-empty">{t("暂时没有公告。")}</div>
      ) : (
        <div className="announcement-list">
          {a.list.map((announcement) => (
            <AnnouncementItem
              key={announcement.id}
              announcement={announcement}
              expanded={a.expanded === announcement.id}
            />
          ))}
        </div>
      )}
    </Modal>
  );
}

export function AnnouncementPopup({ announcement }: { announcement: Announcement }) {
  const page = usePage();
  const { lang, t } = useLanguage();
  return (
    <Modal className="announcement-modal" label={announcement.title}>
      <div className="update-heading">
        <span className="update-badge">{t("公告")}</span>
        <h2>{announcement.title}</h2>
        <small>{announcementDate(announcement.createdAt, languageTag(lang))}</small>
      </div>
      <AnnouncementBody content={announcement.content} />
      <div className="modal-actions">
        <button type="button" className="primary" onClick={() => dismissPopup(page, announcement)}>
          {t("知道了")}
        </button>
      </div>
    </Modal>
  );
}
