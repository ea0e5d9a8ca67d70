// The sidebar, the account area with its menu, the signed-out screen and the browser-wait
// buttons.
import { useCallback, useRef, useState, type ReactNode } from "react";
import { AgentLogo } from "../AgentLogo";
import { LanguagePicker, languageTag, useLanguage } from "../i18n";
import {
  cancelSignIn,
  openLogoutDialog,
  setAppearance,
  loadProfile,
  startSignIn,
} from "../page/account";
import {
  accountDetail,
  accountLetter,
  balanceText,
  claudeCodeFound,
  codexReady,
  isOnline,
  reloginNeeded,
  signInBusy,
} from "../page/derived";
import type { Appearance, PageName } from "../page/state";
import { Bell } from "./Announcements";
import { useOutsidePress, usePage, usePageState } from "./hooks";
import { BrandMark } from "./parts";

function NavItem(props: {
  page: PageName;
  icon: ReactNode;
  label: string;
  good: boolean | null;
  tag?: string;
}) {
  const page = usePage();
  const state = usePageState();
  const selected = state.page === props.page;
  return (
    <button
      type="button"
      className={selected ? "nav-item selected" : "nav-item"}
      aria-current={selected ? "page" : undefined}
      onClick={() => page.choosePage(props.page)}
    >
      {props.icon}
      <span>{props.label}</span>
      {props.tag ? <em className="nav-tag">{props.tag}</em> : null}
      <i className={props.good === null ? "none" : props.good ? "ok" : "warn"} />
    </button>
  );
}

export function Sidebar() {
  const state = usePageState();
  const { t } = useLanguage();
  return (
    <aside className="sidebar">
      <nav aria-label={t("页面")}>
        <NavItem
          page="overview"
          icon={
            <span className="nav-icon overview">
              <BrandMark alt="" />
            </span>
          }
          label={t("概览")}
          good={isOnline(state.overview)}
          tag={state.update ? t("有新版本") : undefined}
        />
        <div className="nav-label">Agent</div>
        <NavItem
          page="codex"
          icon={
            <span className="nav-icon">
              <AgentLogo agent="codex" />
            </span>
          }
          label="Codex"
          good={codexReady(state)}
        />
        <NavItem
          page="claude"
          icon={
            <span className="nav-icon">
              <AgentLogo agent="claude" />
            </span>
          }
          label="Claude"
          good={state.claudeCode === null ? null : claudeCodeFound(state)}
        />
      </nav>
      <AccountArea />
    </aside>
  );
}

const kAppearances: { choice: Appearance; label: string }[] = [
  { choice: "system", label: "跟随系统" },
  { choice: "light", label: "浅色" },
  { choice: "dark", label: "深色" },
];

function AccountArea() {
  const page = usePage();
  const state = usePageState();
  const { lang, t, translateMessage } = useLanguage();
  const [open, setOpen] = useState(false);
  const close = useCallback(() => setOpen(false), []);
  const area = useRef<HTMLDivElement>(null);

  useOutsidePress(area, open, close);

  const { overview, profile } = state;
  const name = profile?.name ? profile.name : t("Velmo 账户");
  const detail = translateMessage(accountDetail(state));
  const itemsDisabled = state.cancelling || state.signInText !== "";

  // Opening reloads the profile; the menu shows the last one until the new one arrives.
  const toggle = () => {
    if (!open && overview.hubSessionAvailable) void loadProfile(page);
    setOpen(!open);
  };

  return (
    <div
      className="account"
      ref={area}
      onKeyDown={(event) => {
        if (event.key === "Escape") setOpen(false);
      }}
    >
      <div className="account-row">
        <button
          type="button"
          className="account-button"
          aria-haspopup="menu"
          aria-expanded={open}
          onClick={toggle}
        >
          <span className="avatar">
            {profile?.avatar ? <img src={profile.avatar} alt="" /> : accountLetter(profile?.name)}
          </span>
          <i className={overview.accountConnected ? "ok" : "warn"} />
          <span className="account-text">
            <strong title={profile?.name || undefined}>{name}</strong>
            <small>{detail}</small>
          </span>
        </button>
        <Bell />
      </div>
      {open ? (
        <div className="account-menu" role="menu" aria-label={t("账户")}>
          <div className="account-menu-head">
            <strong>{name}</strong>
            <small>{detail}</small>
          </div>
          <div className="account-menu-row">
            <span>{t("余额")}</span>
            <strong>{balanceText(state, t, languageTag(lang))}</strong>
          </div>
          <div className="account-menu-row">
            <span>{t("外观")}</span>
            <div className="segmented" role="radiogroup" aria-label={t("外观")}>
              {kAppearances.map(({ choice, label }) => (
                <button
                  type="button"
                  key={choice}
                  role="radio"
                  aria-checked={state.appearance === choice}
                  className={state.appearance === choice ? "selected" : undefined}
                  onClick={() => setAppearance(page, choice)}
                >
                  {t(label)}
                </button>
              ))}
            </div>
          </div>
          <div className="account-menu-row language-row">
            <span>{t("语言")}</span>
            <LanguagePicker />
          </div>
          <hr />
          {reloginNeeded(overview) ? (
            <button
              type="button"
              role="menuitem"
              disabled={itemsDisabled}
              onClick={() => {
                setOpen(false);
                void startSignIn(page);
              }}
            >
              {t("重新登录")}
            </button>
          ) : null}
          <button
            type="button"
            role="menuitem"
            className="danger-text"
            disabled={itemsDisabled}
            onClick={() => {
              setOpen(false);
              openLogoutDialog(page);
            }}
          >
            {t("退出登录")}
          </button>
        </div>
      ) : null}
    </div>
  );
}

export function BrowserWaitButtons() {
  const page = usePage();
  const state = usePageState();
  const { t } = useLanguage();
  if (!state.waitingForBrowser) return null;
  return (
    <div className="browser-login-actions">
      <button
        type="button"
        className="primary"
        disabled={state.cancelling}
        onClick={() => void cancelSignIn(page, true)}
      >
        {t("重新打开登录网页")}
      </button>
      <button
        type="button"
        className="link"
        disabled={state.cancelling}
        onClick={() => void cancelSignIn(page, false)}
      >
        {t("取消登录")}
      </button>
    </div>
  );
}

// The sign-in button of the screens that offer one when no hub session is stored.
export function SignInButton({ className, label }: { className?: string; label?: string }) {
  const page = usePage();
  const state = usePageState();
  const { t } = useLanguage();
  const busy = signInBusy(state);
  return (
    <button
      type="button"
      className={className}
      disabled={busy}
      onClick={() => void startSignIn(page)}
    >
      {busy ? t("登录处理中…") : (label ?? t("登录 Velmo"))}
    </button>
  );
}

export function LoginScreen() {
  const page = usePage();
  const state = usePageState();
  const { t, translateMessage } = useLanguage();
  const hub = state.overview.hubSessionAvailable;
  return (
    <section className="login-screen">
      <BrandMark alt="Velmo Desktop" />
      <h1>Velmo Desktop</h1>
      <LanguagePicker />
      {state.waitingForBrowser ? (
        <BrowserWaitButtons />
      ) : (
        <SignInButton className="primary" label={hub ? t("继续连接") : t("登录 Velmo")} />
      )}
      {hub && !state.signInText && !state.cancelling ? (
        <button type="button" className="link" onClick={() => openLogoutDialog(page)}>
          {t("换一个账户")}
        </button>
      ) : null}
      {state.error || state.signInText ? (
        <div className={state.error ? "notice error" : "notice"} role="status">
          {translateMessage(state.error || state.signInText)}
        </div>
      ) : null}
    </section>
  );
}
