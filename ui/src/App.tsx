import { useSyncExternalStore } from "react";
import type { PageController } from "./page/controller";
import { popupCandidate } from "./page/derived";
import { BrowserWaitButtons, LoginScreen, Sidebar } from "./views/Account";
import { ClaudePage, CodexPage } from "./views/AgentPages";
import { AnnouncementPopup, AnnouncementsDialog } from "./views/Announcements";
import { LogoutDialog, MaintenanceDialog, SwitchBackDialog, UpdateDialog } from "./views/Dialogs";
import { KeyPicker, KeyTestDialog } from "./views/KeyPicker";
import { Notice } from "./views/Notice";
import { OverviewPage } from "./views/OverviewPage";
import { PageContext } from "./views/hooks";

export function App({ page }: { page: PageController }) {
  const state = useSyncExternalStore(page.subscribe, page.getState);
  const signedOut = state.ready && state.overview.accountSignedOut;

  let main = null;
  if (signedOut) {
    main = <LoginScreen />;
  } else if (state.ready) {
    main = (
      <>
        <Sidebar />
        {/* Each page has a scrolling area of its own, so a page opens at its top. */}
        <section className="page" key={state.page}>
          {state.page === "codex" ? (
            <CodexPage />
          ) : state.page === "claude" ? (
            <ClaudePage />
          ) : (
            <OverviewPage />
          )}
          <Notice />
          {state.picker.open ? null : <BrowserWaitButtons />}
        </section>
      </>
    );
  }

  const a = state.announcements;
  const popup =
    !signedOut &&
    !a.dialogOpen &&
    !state.picker.open &&
    !state.logoutOpen &&
    !state.switchBackTarget &&
    !state.maintenanceOpen &&
    !state.keyTest &&
    !(state.updateDialogOpen && state.update)
      ? popupCandidate(a.list, a.dismissed)
      : null;

  return (
    <PageContext.Provider value={page}>
      <main className={signedOut ? "app-shell signed-out" : "app-shell"}>
        {main}
        <KeyPicker />
        <LogoutDialog />
        <SwitchBackDialog />
        <MaintenanceDialog />
        <KeyTestDialog />
        <AnnouncementsDialog />
        {popup ? <AnnouncementPopup key={popup.id} announcement={popup} /> : null}
        <UpdateDialog />
      </main>
    </PageContext.Provider>
  );
}
