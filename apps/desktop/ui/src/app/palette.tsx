// The command palette (Ctrl+K): every screen, every project and the shell's
// actions, reachable from the keyboard.
import { Command } from "cmdk";
import * as D from "@radix-ui/react-dialog";
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";
import { api, keys } from "../api/client";
import { takeEarlyPaletteKey } from "./boot";
import { screens } from "./screens";
import { useProjects, useSelection } from "./current";

export function CommandPalette() {
  const [open, setOpen] = useState(false);
  const navigate = useNavigate();
  const qc = useQueryClient();
  const { data: projects } = useProjects();
  const { select } = useSelection();

  useEffect(() => {
    if (takeEarlyPaletteKey()) setOpen(true);
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k") {
        e.preventDefault();
        setOpen((o) => !o);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const run = (fn: () => void) => {
    setOpen(false);
    fn();
  };

  const item = "flex cursor-default items-center gap-2 rounded px-2.5 py-1.5 text-sm data-[selected=true]:bg-raised";
  const group = "px-1 py-1 text-[12px] text-muted [&_[cmdk-group-heading]]:px-1.5 [&_[cmdk-group-heading]]:py-1";

  return (
    <Command.Dialog
      open={open}
      onOpenChange={setOpen}
      label="Command palette"
      overlayClassName="fixed inset-0 z-40 bg-black/40"
      contentClassName="fixed left-1/2 top-[15vh] z-50 w-[92vw] max-w-xl -translate-x-1/2 overflow-hidden rounded-lg border border-line bg-panel shadow-xl"
    >
      <D.Title className="sr-only">Command palette</D.Title>
      <D.Description className="sr-only">Type to find a screen, a project or an action.</D.Description>
      <Command.Input
        placeholder="Go to a screen, a project or an action…"
        className="h-11 w-full border-b border-line bg-transparent px-4 text-sm outline-none"
      />
      <Command.List className="max-h-80 overflow-y-auto p-1">
        <Command.Empty className="px-4 py-6 text-center text-sm text-muted">Nothing matches.</Command.Empty>
        <Command.Group heading="Actions" className={group}>
          <Command.Item className={item} onSelect={() => run(() => navigate("/projects?add=1"))}>
            Add a project…
          </Command.Item>
          <Command.Item className={item} onSelect={() => run(() => navigate("/team?tab=memory"))}>
            Open the team's memory
          </Command.Item>
          <Command.Item
            className={item}
            onSelect={() =>
              run(() => {
                void api.refreshProviders().then((d) => qc.setQueryData(keys.providers, d)).catch(() => {});
              })
            }
          >
            Look for agents again
          </Command.Item>
        </Command.Group>
        <Command.Group heading="Screens" className={group}>
          <Command.Item className={item} onSelect={() => run(() => navigate("/projects"))}>
            Projects
          </Command.Item>
          <Command.Item className={item} onSelect={() => run(() => navigate("/repository"))}>
            Repository
          </Command.Item>
          {screens.map((s) => (
            <Command.Item key={s.id} className={item} onSelect={() => run(() => navigate(`/${s.id}`))}>
              <s.icon aria-hidden className="h-4 w-4 text-muted" />
              {s.title}
            </Command.Item>
          ))}
        </Command.Group>
        {projects?.length ? (
          <Command.Group heading="Projects" className={group}>
            {projects.map((p) => (
              <Command.Item
                key={p.id}
                value={`project ${p.name} ${p.path}`}
                className={item}
                onSelect={() =>
                  run(() => {
                    select(p.id);
                    navigate(`/projects/${encodeURIComponent(p.id)}`);
                  })
                }
              >
                {p.name}
              </Command.Item>
            ))}
          </Command.Group>
        ) : null}
      </Command.List>
    </Command.Dialog>
  );
}
