// The page's local-storage keys. A storage that throws (unavailable, denied, full) reads as
// empty and forgets writes, so no key can keep the page from starting.
export const STORAGE_KEYS = {
  appearance: "velmo.appearance",
  tab: "velmo-desktop.tab",
  keyTestModel: (target: string) => `velmo.keyTestModel.${target}`,
} as const;

export interface KeyValueStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export function guardedStorage(storage: () => Storage): KeyValueStore {
  return {
    get(key) {
      try {
        return storage().getItem(key);
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        storage().setItem(key, value);
      } catch {
        // Dropped: the page's state still holds the value for this page's life.
      }
    },
    remove(key) {
      try {
        storage().removeItem(key);
      } catch {
        // as above
      }
    },
  };
}

export const browserStorage: KeyValueStore = guardedStorage(() => window.localStorage);
