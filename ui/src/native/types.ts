// The records, enumerations, commands and events that cross between the page and the native
// side are described once, by the native tables (generated.ts, which tools/page_api writes);
// the page names them through this module. What follows them here is the page's own.
import type { Events, FoundUpdate, ShellEvents } from "./generated";

export * from "./generated";

// Every event the page hears: the application's and the shell's own.
export type PageEvents = Events & ShellEvents;

// An application update the self-updater found, without the handle the page API keeps.
export type UpdateRecord = Omit<FoundUpdate, "rid">;

// What the page's updater reports once the package is downloaded and verified.
export type UpdateStep = "verified" | "stopping_service" | "installing";
