// Display pieces shared by the screens.
import { useId, type ReactNode } from "react";

export type Good = boolean | null;

function stateClass(good: Good): string {
  return good === null ? "none" : good ? "ok" : "warn";
}

export function SectionTitle({ title, actions }: { title: string; actions?: ReactNode }) {
  return (
    <div className="section-title">
      <h2>{title}</h2>
      {actions ? <div className="section-actions">{actions}</div> : null}
    </div>
  );
}

export function Row(props: {
  icon?: ReactNode;
  title: string;
  good: Good;
  detail: ReactNode;
  sub?: ReactNode;
  actions?: ReactNode;
  onOpen?: () => void;
}) {
  const content = (
    <>
      {props.icon}
      <strong className="row-title">{props.title}</strong>
      <i className={stateClass(props.good)} />
      <span className="row-detail">
        {props.detail}
        {props.sub ? <small>{props.sub}</small> : null}
      </span>
      {props.actions ? <span className="row-actions">{props.actions}</span> : null}
      {props.onOpen ? <span className="chevron">›</span> : null}
    </>
  );
  if (props.onOpen) {
    return (
      <button type="button" className="row row-link" onClick={props.onOpen}>
        {content}
      </button>
    );
  }
  return <div className="row">{content}</div>;
}

export function Pill({ good, children }: { good: boolean; children: ReactNode }) {
  return (
    <span className="pill">
      <i className={good ? "ok" : "warn"} />
      {children}
    </span>
  );
}

export function Modal(props: {
  className?: string;
  role?: "dialog" | "alertdialog";
  label: string;
  onBackdrop?: () => void;
  children: ReactNode;
}) {
  const onBackdrop = props.onBackdrop;
  return (
    <div
      className="modal-backdrop"
      onClick={
        onBackdrop
          ? (event) => {
              if (event.target === event.currentTarget) onBackdrop();
            }
          : undefined
      }
    >
      <section
        className={props.className ? `modal ${props.className}` : "modal"}
        role={props.role ?? "dialog"}
        aria-modal="true"
        aria-label={props.label}
      >
        {props.children}
      </section>
    </div>
  );
}

// The still launch mark, once in the light appearance's colours and once in the dark one's; the
// style sheet shows the one that fits.
const kMarkColours = {
  light: { ink: "#151514", gold: ["#f2c552", "#ddaa35", "#f0be48"] },
  dark: { ink: "#f8f7f3", gold: ["#f7d36c", "#e3b447", "#f4ca5c"] },
};

function Mark({ theme, alt }: { theme: "light" | "dark"; alt: string }) {
  const colours = kMarkColours[theme];
  const gradient = `mark-gold-${theme}-${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  const fill = `url(#${gradient})`;
  return (
    <svg
      className={`mark-${theme}`}
      viewBox="0 0 220 220"
      role={alt ? "img" : undefined}
      aria-label={alt || undefined}
      aria-hidden={alt ? undefined : "true"}
    >
      <title>Velmo Desktop</title>
      <desc>Velmo</desc>
      <defs>
        <linearGradient id={gradient} gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="220" y2="220">
          <stop offset="0" stopColor={colours.gold[0]} />
          <stop offset="0.52" stopColor={colours.gold[1]} />
          <stop offset="1" stopColor={colours.gold[2]} />
        </linearGradient>
      </defs>
      <path fill={fill} d="M110 12 L146 48 L132 62 L110 40 L88 62 L74 48 Z" />
      <path fill={fill} d="M110 208 L146 172 L132 158 L110 180 L88 158 L74 172 Z" />
      <path fill={colours.ink} d="M12 110 L48 146 L62 132 L40 110 L62 88 L48 74 Z" />
      <path fill={colours.ink} d="M208 110 L172 146 L158 132 L180 110 L158 88 L172 74 Z" />
      <rect
        fill={colours.ink}
        x="62"
        y="95.858"
        width="96"
        height="28.284"
        rx="3"
        transform="rotate(-45 110 110)"
      />
    </svg>
  );
}

export function BrandMark({ alt }: { alt: string }) {
  return (
    <>
      <Mark theme="light" alt={alt} />
      <Mark theme="dark" alt={alt} />
    </>
  );
}

export function BellIcon() {
  return (
    <svg className="bell-icon" viewBox="0 0 20 20" aria-hidden="true">
      <path
        fill="none"
        stroke="currentColor"
        strokeWidth="1.5"
        strokeLinejoin="round"
        d="M5 14.5V9a5 5 0 0 1 10 0v5.5l1.5 1.5h-13zM8.2 16.8a1.9 1.9 0 0 0 3.6 0"
      />
    </svg>
  );
}

export function EyeIcon({ struck }: { struck: boolean }) {
  return (
    <svg className="eye-icon" viewBox="0 0 20 20" aria-hidden="true">
      <path
        fill="none"
        stroke="currentColor"
        strokeWidth="1.5"
        d="M1.8 10s3-5.5 8.2-5.5 8.2 5.5 8.2 5.5-3 5.5-8.2 5.5S1.8 10 1.8 10z"
      />
      <circle cx="10" cy="10" r="2.4" fill="none" stroke="currentColor" strokeWidth="1.5" />
      {struck ? <path stroke="currentColor" strokeWidth="1.5" d="M3.5 16.5l13-13" /> : null}
    </svg>
  );
}

export function ChevronIcon({ open }: { open: boolean }) {
  return (
    <svg className={open ? "chevron-icon open" : "chevron-icon"} viewBox="0 0 12 12" aria-hidden="true">
      <path fill="none" stroke="currentColor" strokeWidth="1.5" d="M2.5 4.5L6 8l3.5-3.5" />
    </svg>
  );
}
