import * as T from "@radix-ui/react-tabs";
import type { ReactNode } from "react";

export interface Tab {
  value: string;
  label: string;
  content: ReactNode;
}

export function Tabs({ tabs, value, onValueChange, label }: {
  tabs: Tab[];
  value?: string;
  onValueChange?: (v: string) => void;
  label: string;
}) {
  return (
    <T.Root value={value} defaultValue={tabs[0]?.value} onValueChange={onValueChange}>
      <T.List aria-label={label} className="flex gap-1 border-b border-line">
        {tabs.map((t) => (
          <T.Trigger
            key={t.value}
            value={t.value}
            className="-mb-px border-b-2 border-transparent px-3 py-2 text-sm text-muted data-[state=active]:border-accent data-[state=active]:text-fg"
          >
            {t.label}
          </T.Trigger>
        ))}
      </T.List>
      {tabs.map((t) => (
        <T.Content key={t.value} value={t.value} className="pt-4 outline-none">
          {t.content}
        </T.Content>
      ))}
    </T.Root>
  );
}
