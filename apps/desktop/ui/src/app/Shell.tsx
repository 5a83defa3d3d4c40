// The frame: the sidebar (projects and the twelve screens), the main area
// where the routes draw, and the status bar.
import { Command, FolderPlus } from "lucide-react";
import { Suspense } from "react";
import { NavLink, Outlet, useNavigate } from "react-router-dom";
import { cx } from "../ui/cx";
import { useProjects, useSelection } from "./current";
import { screens } from "./screens";
import { StatusBar } from "./status";

const navItem = ({ isActive }: { isActive: boolean }) =>
  cx(
    "flex h-8 items-center gap-2 rounded-md px-2.5 text-[13px]",
    isActive ? "bg-raised font-medium text-fg" : "text-muted hover:bg-raised hover:text-fg",
  );

export function hueColor(hue: number | undefined): string {
  return `hsl(${((hue ?? 210) % 360 + 360) % 360} 55% 50%)`;
}

function Sidebar() {
  const { data: projects } = useProjects();
  const { id: selected, select } = useSelection();
  const navigate = useNavigate();
  const folders = (projects ?? []).filter((p) => p.kind !== "drafts");
  return (
    <nav aria-label="Main" className="flex w-60 shrink-0 flex-col gap-4 overflow-y-auto border-r border-line bg-panel px-3 py-4">
      <div className="px-2.5 text-[15px] font-semibold tracking-tight">Halvorek</div>
      <section aria-labelledby="nav-projects" className="flex flex-col gap-0.5">
        <div className="flex items-center justify-between px-2.5 pb-1">
          <NavLink id="nav-projects" to="/projects" end className="text-[12px] font-medium uppercase tracking-wide text-muted hover:text-fg">
            Projects
          </NavLink>
          <button
            type="button"
            aria-label="Add a project"
            onClick={() => navigate("/projects?add=1")}
            className="rounded p-1 text-muted hover:bg-raised hover:text-fg"
          >
            <FolderPlus aria-hidden className="h-4 w-4" />
          </button>
        </div>
        {projects && folders.length === 0 ? <p className="px-2.5 text-[13px] text-muted">No projects yet.</p> : null}
        {folders.map((p) => (
          <NavLink
            key={p.id}
            to={`/projects/${encodeURIComponent(p.id)}`}
            onClick={() => select(p.id)}
            className={(s) => cx(navItem(s), p.id === selected && !s.isActive && "text-fg")}
          >
            <span aria-hidden className="h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: hueColor(p.hue) }} />
            <span className="truncate">{p.name}</span>
            {p.missing ? <span className="ml-auto text-[11px] text-danger">missing</span> : null}
          </NavLink>
        ))}
      </section>
      <section aria-label="Screens" className="flex flex-col gap-0.5">
        <div className="px-2.5 pb-1 text-[12px] font-medium uppercase tracking-wide text-muted">Screens</div>
        {screens.map((s) => (
          <NavLink key={s.id} to={`/${s.id}`} className={navItem}>
            <s.icon aria-hidden className="h-4 w-4" />
            {s.title}
          </NavLink>
        ))}
      </section>
      <div className="mt-auto px-2.5 text-[11px] text-muted">
        <Command aria-hidden className="mr-1 inline h-3 w-3" />
        Ctrl+K for commands
      </div>
    </nav>
  );
}

export function Shell() {
  return (
    <div className="flex h-full flex-col">
      <div className="flex min-h-0 flex-1">
        <Sidebar />
        <main className="min-w-0 flex-1 overflow-y-auto">
          <Suspense fallback={<div className="p-8 text-sm text-muted">Loading…</div>}>
            <Outlet />
          </Suspense>
        </main>
      </div>
      <StatusBar />
    </div>
  );
}
