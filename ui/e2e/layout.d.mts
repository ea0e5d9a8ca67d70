// The layout rules of layout.mjs, which the real window's test (plain Node) shares.
export interface LayoutOptions {
  // The screen has just been opened: its scrolling areas start at their top.
  opened?: boolean;
}
export function layoutFaults(options?: LayoutOptions): string[];
